#pragma once
// tvl::sources::resolutions — the short-lived registry of resolved downloads.
//
// A mod is never downloaded from a URL a caller supplies. A resolve answer's
// file is stored here under a fresh random id (a version-4 UUID in lower-case
// hyphenated form) and the caller gets a `DownloadPreview`, which never holds
// the download URL. A download hands the id back; `take` gives the file out
// once, and only to the scope (desktop, agent conversation, MCP session)
// that published it. An id lives 600 s on the Env's steady clock; at most
// 256 are held, a further publication evicting the one that expires first.
// Expired entries go when any registry operation runs; there is no timer.
//
// Unknown, expired, used and foreign ids all get the same Denied text, so a
// caller learns nothing about ids that are not its own.
//
// Threads: one registry per application, shared by reference; every
// operation takes its one mutex once, for a sweep, a look-up and at most one
// insertion or removal, never across a wait. The free functions are pure.
//
// The IPC commands `resolve_mod` and `download_mod` publish and take with
// the desktop scope; they are added by the command layer, which holds the
// one registry in the agent runtime's shared state.
//
// The forms in which callers hand an id back, and the scrubbing of the
// model's history, are in history.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/sources/records.h"

namespace tvl::env {
class Env;
}

namespace tvl::sources::resolutions {

inline constexpr std::chrono::seconds kLifetime{600};
inline constexpr std::size_t kCapacity = 256;

// Who may use a resolution: a copy of the origin of the call that resolved
// it. The IPC commands use the desktop scope; agent tools pass their tool
// call's origin.
struct ResolutionScope {
  enum class Kind { Desktop, Conversation, McpSession };
  Kind kind = Kind::Desktop;
  std::string id;  // the conversation or session id; empty for the desktop

  static ResolutionScope desktop() { return {}; }
  static ResolutionScope conversation(std::string id) { return {Kind::Conversation, std::move(id)}; }
  static ResolutionScope mcp_session(std::string id) { return {Kind::McpSession, std::move(id)}; }
  bool operator==(const ResolutionScope&) const = default;
};

// What a download of one resolution would fetch; never the URL.
struct DownloadPreview {
  std::string resolution_id;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string filename;
  std::optional<std::uint64_t> size;
  FileHashes hashes;
  std::optional<std::string> homepage_url;  // after `homepage`
  std::vector<std::string> warnings;

  static DownloadPreview make(std::string_view resolution_id, const ResolvedMod& file);
};
void json_write(json::Writer& w, const DownloadPreview& p);

// The answer to a resolve request.
struct ResolutionResult {
  SourceStatus status;
  std::optional<DownloadPreview> download;  // none: nothing was stored
  std::optional<std::string> homepage_url;  // the answer's own, after `homepage`
  std::optional<std::vector<ModDependency>> dependencies;
};
void json_write(json::Writer& w, const ResolutionResult& r);

// The resolution part of an agent's download arguments (read flattened
// beside the game fields): the one required key `resolution_id`.
struct AgentResolutionId {
  std::string resolution_id;
  bool operator==(const AgentResolutionId&) const = default;
};
Result<void> json_read(json::Node in, AgentResolutionId& out);

// The id exactly as a preview shows it (36 characters, lower-case hex and
// hyphens in the UUID places); Invalid "下载只接受 resolve_mod 返回的
// resolution_id" for anything else (upper case, braces, no hyphens, a URN,
// spaces).
Result<std::string> resolution_id(std::string_view text);

// A project page fit to show: an HTTPS URL of a public host without
// credentials or fragment, its query removed, in standard serialization;
// anything else none.
std::optional<std::string> homepage(std::optional<std::string_view> url);

class Resolutions {
 public:
  // `env` gives the steady clock and must outlive the registry.
  explicit Resolutions(const env::Env& env);
  Resolutions(const Resolutions&) = delete;
  Resolutions& operator=(const Resolutions&) = delete;

  // Stores the answer's file, when it has one, for `scope`. The file name
  // must pass download::safe_filename (its error unchanged) and the fields
  // their size limits (Invalid "下载解析信息超过大小限制"); a failure stores
  // nothing.
  Result<ResolutionResult> publish(const ResolutionScope& scope, ResolveResult answer);
  // The stored file, removed; Denied "下载解析 ID 不可用，请从来源重新解析版本".
  Result<ResolvedMod> take(const ResolutionScope& scope, std::string_view id);
  // The stored file's preview; the entry and its expiry stay. Same error.
  Result<DownloadPreview> preview(const ResolutionScope& scope, std::string_view id);

  // Entries held now, expired ones included until the next operation.
  std::size_t size() const;

 private:
  struct Entry {
    ResolvedMod file;
    ResolutionScope scope;
    std::chrono::steady_clock::time_point expires;
  };
  using Map = std::map<std::string, Entry, std::less<>>;
  void sweep(std::chrono::steady_clock::time_point now);
  // Under the lock: the sweep, then the caller's entry.
  Result<Map::iterator> check(const ResolutionScope& scope, std::string_view id);

  const env::Env& env_;
  mutable std::mutex mu_;
  Map entries_;
};

}  // namespace tvl::sources::resolutions
