#pragma once
// tvl::plugin_workflow content: the identity and the full text of an adapter
// package ("adapter.json" and "SKILL.md"), and the one way the workflow
// reads a package folder from disk.
//
// The hashes run over the texts' bytes exactly as read or received, with no
// normalisation. A `Content` read back from a stored record is not trusted:
// `Content::package` re-computes the hashes before anything uses the texts.
// Both records are read strictly (missing, repeated and other keys refused)
// and written compact in field order.
//
// Locks: none. The readers do blocking file I/O; call them from the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"

namespace tvl::plugin_workflow {

struct PackageHashes {
  std::string adapter_sha256;  // "adapterSha256"
  std::string skill_sha256;    // "skillSha256"

  static PackageHashes of(std::string_view adapter_json, std::string_view skill_markdown);
  bool operator==(const PackageHashes&) const = default;
};
Result<void> json_read(json::Node in, PackageHashes& out);
void json_write(json::Writer& w, const PackageHashes& v);

struct Content {
  std::string adapter_json;    // "adapterJson"
  std::string skill_markdown;  // "skillMarkdown"
  PackageHashes hashes;

  // Both texts with their hashes.
  static Content make(std::string adapter_json, std::string skill_markdown);
  // The parsed, validated package for `slug`, once the stored hashes are the
  // texts' own (else Conflict "持久包记录的 SHA-256 与原文不一致").
  Result<plugins::GamePackage> package(std::string_view slug) const;
  bool operator==(const Content&) const = default;
};
Result<void> json_read(json::Node in, Content& out);
void json_write(json::Writer& w, const Content& v);

// The folder holds exactly "adapter.json" and "SKILL.md": checked path;
// Invalid "包路径不是普通目录" for anything but a real directory; Denied
// "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件" for another name;
// Invalid "声明包必须恰好包含两个文件" for fewer. Io for metadata and listing
// errors.
Result<void> validate_package_directory(const transaction::FileEngine& engine, const std::filesystem::path& directory);

// A text file checked before and after the read, read without links and
// refused when larger than `limit` or changed while read.
Result<std::string> read_text(const transaction::FileEngine& engine, const std::filesystem::path& file,
                              std::optional<std::uint64_t> limit);

// The package folder checked, then its two texts (each with its limit).
Result<Content> read_content_with_limits(const transaction::FileEngine& engine,
                                         const std::filesystem::path& directory,
                                         std::optional<std::uint64_t> adapter_limit = std::nullopt,
                                         std::optional<std::uint64_t> skill_limit = std::nullopt);

}  // namespace tvl::plugin_workflow
