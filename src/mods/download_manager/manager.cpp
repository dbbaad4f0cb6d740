// Making a manager, the directory guard, quarantine markers, the deletion of
// a discarded partial and the two entry points that build transfer requests.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "mods/download_manager/engine_impl.h"
#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::download {
namespace {

AppError not_a_directory() { return AppError::denied("下载目录不得是符号链接"); }

// The metadata of `path` without following it: Io when unreadable, Denied
// when it is not a directory (a link included).
Result<void> real_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(detail::io_error(errno, "lstat", path));
  if (!S_ISDIR(st.st_mode)) return fail(not_a_directory());
  return {};
}

// Resolves each link and ".." through realpath, so the path must exist; a missing one comes back
// as an Io error. Callers compare the result with a stored path to notice that a link has crept in
// above the last component, which lstat on that component alone cannot show.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(detail::io_error(errno, "realpath", path));
  return std::filesystem::path(buffer);
}

// Compared component by component, so "a/b" and "a//b/" are one path.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  // Empty components are skipped on both sides before each comparison, because a trailing slash
  // yields one: "/a/b/" and "/a/b" compare equal. When either side runs out, the paths match only
  // if both did, so "/a" and "/a/b" differ.
  while (true) {
    skip_empty(ia, a.end());
    skip_empty(ib, b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

// Keeps only a pointer to `env`, so the Env must outlive the manager. The one-permit semaphore
// sits behind a shared pointer, so a copied or moved manager still queues on the same lock.
DownloadManager::DownloadManager(std::filesystem::path root, DownloadOptions options, const env::Env& env,
                                 sources::http::download_dns::Network network)
    : root_(std::move(root)),
      options_(options),
      lock_(std::make_shared<runtime::Semaphore>(1)),
      env_(&env),
      network_(std::move(network)) {}

// The "downloads" folder has to exist already, since nothing here creates it. Its resolved parent
// is compared with `paths.root()` as given, so that root must itself be in resolved form. The
// resolved folder becomes `root_`, the fixed value that guard_root() later compares against.
Result<DownloadManager> DownloadManager::with_options(const storage::AppPaths& paths, DownloadOptions options,
                                                      const env::Env& env, sources::http::download_dns::Network network) {
  if (options.max_attempts < 1 || options.max_attempts > 10 || options.max_bytes == 0)
    // fault: the options are the app's own constants
    return fail(AppError::invalid("下载重试次数或大小限制无效"));
  const auto dir = paths.root() / "downloads";
  TVL_TRY(real_directory(dir));
  auto real = TVL_TRY(canonical_path(dir));
  if (!same_components(real.parent_path(), paths.root())) return fail(AppError::denied("下载目录超出 AppPaths"));
  return DownloadManager(std::move(real), options, env, std::move(network));
}

// Proves again, at the moment of use, what with_options() proved at the start: `root_` is a real
// directory and still resolves to itself. A link put in place of any parent folder since then
// changes the resolved path and gives Denied.
Result<void> DownloadManager::guard_root() const {
  TVL_TRY(real_directory(root_));
  auto root_now = TVL_TRY(canonical_path(root_));
  if (!same_components(root_now, root_)) return fail(AppError::denied("下载根目录已变化"));
  return {};
}

// Accepts direct children of the root only: for root/x/y the resolved parent is root/x, which
// differs from `root_`, so the answer is Denied.
Result<void> DownloadManager::guard_dir(const std::filesystem::path& dir) const {
  TVL_TRY(guard_root());
  TVL_TRY(real_directory(dir));
  auto real = TVL_TRY(canonical_path(dir));
  if (!same_components(real.parent_path(), root_)) return fail(AppError::denied("下载缓存越界"));
  return {};
}

// Quarantines by marking: the partial stays where it is, and a sibling "<partial_id>.rejected"
// holds the reason. Attempt::resume() skips any stem that has such a marker, so the bytes are kept
// for inspection but never continued. The marker is synced before returning, ahead of whatever the
// transfer does next.
Result<void> DownloadManager::reject(const std::filesystem::path& dir, std::string_view partial_id,
                                     std::string_view reason) const {
  TVL_TRY(guard_dir(dir));
  const auto marker = dir / (std::string(partial_id) + ".rejected");
  auto parent = TVL_TRY(safe_fs::platform::parent(marker, safe_fs::OnMissing::Fail));
  auto file = TVL_TRY(safe_fs::platform::create_new_at(parent.dir.get(), parent.name));
  TVL_TRY(util::write_all(file.get(), reason, "写入隔离标记失败"));
  TVL_TRY(safe_fs::platform::sync(file.get()));
  return {};
}

// Best effort: a failure is at most logged, so that it never replaces the error or cancellation
// that led here. The caller's handle is taken over and the call waits for the blocking task to
// end.
void DownloadManager::discard_partial(const std::filesystem::path& dir, Partial partial) const {
  if (!guard_dir(dir)) return;  // the partial's handle closes with it
  auto work = [path = partial.path, file = std::move(partial.file)]() mutable -> Result<void> {
    auto before = TVL_TRY(safe_fs::platform::identity(path));
    // Nothing at the path any more, so there is nothing left to delete.
    if (!before) return {};
    TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), path));
    file.reset();
    auto aside = path;
    aside.replace_extension("discard-" + util::random_uuid());
    // The file is first moved to a random name, giving "<id>.discard-<uuid>", and deleted only if
    // the thing that moved has the identity seen before. Unlinking `path` directly could delete a
    // file that took its place after the check; here such a file is left under the new name.
    TVL_TRY(safe_fs::platform::rename(path, aside, before));
    auto moved = TVL_TRY(safe_fs::platform::identity(aside));
    if (!moved || *moved != *before) return {};
    if (::unlink(aside.c_str()) != 0) return fail(detail::io_error(errno, "unlink", aside));
    return {};
  };
  auto done = env_->runtime().spawn_blocking(std::move(work)).get();
  if (!done) TVL_LOG(logging::Level::Warn, detail::kLog, "未能清理未完成下载片段");
}

// The only entry point that passes on hashes from the source. The Source kind also selects
// validate_download_url() for each hop and skips the archive header check in finish().
Result<DownloadArtifact> DownloadManager::download_mod(const sources::ResolvedMod& file, const ProgressFn& progress,
                                                       const runtime::CancellationToken& token) const {
  TransferRequest request;
  request.expected_size = file.size;
  request.url = file.download_url;
  request.filename = file.file_name;
  request.hashes = file.hashes;
  request.warnings = file.warnings;
  request.max_bytes = options_.max_bytes;
  request.kind = TransferKind::Source;
  return transfer(request, progress, token);
}

// Neither a size nor hashes are known for a web link, so `max_bytes`, the server's own length and
// the archive header are what the transfer can check.
Result<DownloadArtifact> DownloadManager::download_web(std::string_view url, std::string_view filename,
                                                       sources::web_download::ArchiveKind archive,
                                                       std::vector<std::string> warnings, const ProgressFn& progress,
                                                       const runtime::CancellationToken& token) const {
  TransferRequest request;
  request.url = std::string(url);
  request.filename = std::string(filename);
  request.warnings = std::move(warnings);
  request.max_bytes = options_.max_bytes;
  request.kind = TransferKind::WebLink;
  request.archive = archive;
  return transfer(request, progress, token);
}

// Checks the address and derives the archive kind from the file name before a request is built, so
// a bad one fails without taking a lock or touching the disk. The URL passed on is the parsed
// form, not the caller's text.
Result<DownloadArtifact> DownloadManager::download_mcp_archive(std::optional<std::uint64_t> size, std::string_view url,
                                                               std::string_view filename, const ProgressFn& progress,
                                                               const runtime::CancellationToken& token) const {
  auto checked = TVL_TRY(sources::web_download::validated_endpoint(url));
  auto kind = TVL_TRY(sources::web_download::archive_for_filename(filename));
  TransferRequest request;
  request.expected_size = size;
  request.url = checked.href();
  request.filename = std::string(filename);
  request.warnings = {"MCP 回执下载，仅检查归档头和回执提供的大小；归档内容仍需审查"};
  request.max_bytes = options_.max_bytes;
  request.kind = TransferKind::McpReceipt;
  request.archive = kind;
  return transfer(request, progress, token);
}

// Names the request's folder and serves as the fingerprint in its sidecars. The hash covers URL,
// file name, size and hashes, so an identical request finds its earlier partials, while a change
// in any of these starts in another folder. A receipt download gets a random id and so shares a
// folder with no earlier one.
std::string download_id(const TransferRequest& request) {
  if (request.kind == TransferKind::McpReceipt) return util::uuid_hex();
  std::string text;
  // The prefix keeps a web link apart from a source download with the same four fields; the two
  // follow different checks and must not continue each other's partials.
  if (request.kind == TransferKind::WebLink) text.append("web-download").push_back('\0');
  json::Writer w(text);
  w.begin_array().value(request.url).value(request.filename).value(request.expected_size).value(request.hashes);
  w.end_array();
  // The fields are plain texts and numbers; a name that is not UTF-8 never
  // passes safe_filename, so a failed write only yields an id nothing reuses.
  (void)w.finish();
  return util::sha256_bytes(text);
}

}  // namespace tvl::download
