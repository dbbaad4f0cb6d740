#pragma once
// tvl::download engine — the one way a file comes from the network into the
// downloads area: `DownloadManager::transfer` checks the request, runs up to
// `max_attempts` attempts (request and redirects, resume of a partial file,
// streaming, verification, commit) and returns a verified DownloadArtifact.
//
// Layout on disk, inside the canonical "downloads" directory of the data
// folder: one directory per download id; in it, per partial file,
// "<partial id>.part", its sidecar "<partial id>.json" (a PartialMeta), a
// quarantine marker "<partial id>.rejected" holding the reason when the
// bytes must never be used, and the committed file
// "<partial id>-<file name>". Nothing here deletes a quarantined partial or a
// sidecar; a download's directory keeps them.
//
// Safety: every address (the first one and each redirect) passes the rule
// of its kind and is resolved and pinned right before its request; the
// directory and the open file are checked again before every chunk and
// before the commit; only verified bytes are moved to their final name, and
// that move never replaces anything. Only errors of kind Other are retried.
//
// Model: no coroutines. `transfer` blocks the calling thread for the whole
// download (call it from a worker or a dedicated thread, never from the UI
// thread); every wait in it watches the token, which is looked at first. The
// commit and the clean-up of a discarded partial run on the Env's runtime's
// blocking pool. Progress reports are made synchronously on the calling
// thread, in order.
//
// Locks: the manager's own lock, then the process-wide global download lock
// (one download streams, verifies or commits at a time); both are held from
// before the first attempt until `transfer` returns and both waits are
// cancellable.
//
// Seam: nothing starts downloads yet. The IPC command `download_mod` and the
// download tasks (which file the artifact into the catalog and forward the
// reports as "download://progress" events) are the callers to come; they
// build one manager per download with `DownloadOptions{}` and the process's
// Env and `download_dns::Network::system`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/download/records.h"
#include "mods/download_dns/download_dns.h"
#include "mods/sources/records.h"
#include "mods/web_download/web_download.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}
namespace tvl::storage {
class AppPaths;
}
namespace tvl::runtime {
class Semaphore;
}

namespace tvl::download {

struct DownloadOptions {
  std::chrono::milliseconds retry_delay{500};  // after attempt n: × 2^(n−1)
  std::chrono::milliseconds read_timeout{1'800'000};
  std::uint64_t max_bytes = UINT64_MAX;
  std::uint32_t max_attempts = 3;  // 1 to 10
};

enum class TransferKind { Source, WebLink, McpReceipt };

struct TransferRequest {
  std::optional<std::uint64_t> expected_size;
  std::string url;
  std::string filename;
  sources::FileHashes hashes;
  std::vector<std::string> warnings;  // open the artifact's warnings
  std::uint64_t max_bytes = UINT64_MAX;
  TransferKind kind = TransferKind::Source;
  // Only consulted for WebLink and McpReceipt.
  sources::web_download::ArchiveKind archive = sources::web_download::ArchiveKind::Zip;
};

// One report per call, on the transfer's thread, in order; must not block
// for long. Empty: no reports.
using ProgressFn = std::function<void(const DownloadProgress&)>;

// An open partial download.
struct Partial {
  PartialMeta meta;
  std::filesystem::path path;  // "<id>.part" in the download's directory
  safe_fs::Fd file;            // read-write, positioned at its end
  std::uint64_t length = 0;
};

// The directory name of a request: a fresh UUID (32 hex digits) for
// McpReceipt; otherwise the hex SHA-256 of the compact JSON array [url,
// filename, expected_size, hashes], prefixed with "web-download\0" for
// WebLink.
std::string download_id(const TransferRequest& request);

class DownloadManager {
 public:
  // The canonical "downloads" directory of `paths`, which must be a real
  // directory directly inside the data root. Invalid "下载重试次数或大小限制无效",
  // Denied "下载目录不得是符号链接" or "下载目录超出 AppPaths", or Io. `env`
  // (clock, free space, runtime) must outlive the manager; `network` is the
  // resolver seam (`download_dns::Network::system` in production).
  static Result<DownloadManager> with_options(const storage::AppPaths& paths, DownloadOptions options,
                                              const env::Env& env, sources::http::download_dns::Network network);

  const std::filesystem::path& root() const { return root_; }
  const DownloadOptions& options() const { return options_; }

  // `dir` is a real directory directly inside the unchanged root.
  Result<void> guard_dir(const std::filesystem::path& dir) const;

  Result<DownloadArtifact> download_mod(const sources::ResolvedMod& file, const ProgressFn& progress,
                                        const runtime::CancellationToken& token) const;
  Result<DownloadArtifact> download_mcp_archive(std::optional<std::uint64_t> size, std::string_view url,
                                                std::string_view filename, const ProgressFn& progress,
                                                const runtime::CancellationToken& token) const;
  // A public web archive link (already checked by WebDownload::parse): a
  // WebLink transfer of `url` saved as `filename`, its first bytes checked
  // against `archive`, `warnings` carried into the artifact.
  Result<DownloadArtifact> download_web(std::string_view url, std::string_view filename,
                                        sources::web_download::ArchiveKind archive, std::vector<std::string> warnings,
                                        const ProgressFn& progress, const runtime::CancellationToken& token) const;
  Result<DownloadArtifact> transfer(const TransferRequest& request, const ProgressFn& progress,
                                    const runtime::CancellationToken& token) const;

  // Writes the quarantine marker "<partial id>.rejected" with the reason;
  // an existing marker fails (Io).
  Result<void> reject(const std::filesystem::path& dir, std::string_view partial_id, std::string_view reason) const;
  // Moves the ".part" file aside and deletes it, but only while it is still
  // the partial's own file; failures are only logged.
  void discard_partial(const std::filesystem::path& dir, Partial partial) const;

 private:
  struct Attempt;  // one attempt's state and steps (transfer.cpp)

  // The first half of guard_dir: the root is still the real directory the
  // manager was made with.
  Result<void> guard_root() const;
  DownloadManager(std::filesystem::path root, DownloadOptions options, const env::Env& env,
                  sources::http::download_dns::Network network);

  std::filesystem::path root_;
  DownloadOptions options_;
  std::shared_ptr<runtime::Semaphore> lock_;
  const env::Env* env_;
  sources::http::download_dns::Network network_;
};

}  // namespace tvl::download
