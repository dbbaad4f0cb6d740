#include "mods/imports/imports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "base/error/texts.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "mods/imports/import_points.h"
#include "mods/mod_library/received.h"
#include "platform/logging/logging.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::imports {

std::mutex IMPORT_LOCK;

namespace import_points {
namespace {
thread_local Hook current_hook;
}
ScopedHook::ScopedHook(Hook hook) : previous_(std::exchange(current_hook, std::move(hook))) {}
ScopedHook::~ScopedHook() { current_hook = std::move(previous_); }
void reach(std::string_view point) {
  if (current_hook) current_hook(point);
}
}  // namespace import_points

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "imports";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kExtensions[] = {".jar", ".zip", ".mrpack", ".7z", ".rar", ".tar.gz", ".tgz"};
// What the review says beside the plan, by catalog key: what the staging did
// (a note) and what the hash does not prove (a warning).
constexpr std::string_view kWarnings[] = {"note.import_snapshot", "warning.import_sha256"};

AppError changed() { return AppError::conflict("Import source changed while reading; retained scratch is not approved"); }
AppError denied() { return AppError::denied("Import staging path was redirected"); }
AppError links() { return AppError::denied("Import paths cannot contain symbolic links"); }

// lstat without following a final link: the metadata, none when nothing is
// there, or the Io error.
Result<std::optional<struct stat>> lstat_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail(AppError::io_errno(errno, error::op("lstat", path)));
}

Result<void> regular(std::uint32_t mode, std::uint64_t size, std::uint64_t links_count) {
  if (S_ISLNK(mode)) return fail(links());
  if (!S_ISREG(mode))
    return fail(AppError::denied("Import source must be an ordinary archive file, never a directory or special file"));
  if (size > kMaxImportBytes) return fail(AppError::invalid("Import archive exceeds the 4 GiB limit"));
  if (links_count != 1) return fail(AppError::denied("Hard-linked archives are not accepted for import"));
  return {};
}

Result<Stamp> stamp(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail(AppError::io_errno(errno, error::op_fd("statx", fd, "import source")));
  TVL_TRY(regular(sx.stx_mode, sx.stx_size, sx.stx_nlink));
  if (!(sx.stx_mask & STATX_MTIME)) return fail(AppError::io(std::make_error_code(std::errc::not_supported)));
  Stamp s;
  s.device = safe_fs::volume_of(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = sx.stx_ino;
  s.links = sx.stx_nlink;
  s.status_change = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  s.mode = sx.stx_mode;
  if (sx.stx_mask & STATX_BTIME) s.birth = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  s.size = sx.stx_size;
  s.modification = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  return s;
}

// The picked file, or a folder on its way, that this user may not read or
// enter: named, so the user knows which permission to give.
AppError unreadable(const fs::path& picked) {
  const std::string shown = paths::display_path(picked);
  return AppError::denied(fmt::format("无法读取文件: {}，当前用户没有读取它或进入其所在文件夹的权限", shown))
      .keyed("import.unreadable", {{"path", shown}});
}

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

Result<safe_fs::Fd> open_source(const fs::path& canonical) {
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(links());
    if (permission_refused(errno)) return fail(unreadable(canonical));
    return fail(AppError::io_errno(errno, error::op("open", canonical)));
  }
  return safe_fs::Fd(fd);
}

Result<fs::path> selected_path(const transaction::FileEngine& engine, const fs::path& path) {
  const auto traversing = [&] {
    for (const auto& part : path)
      if (part == "..") return true;
    return false;
  };
  if (!path.is_absolute() || traversing())
    return fail(AppError::denied("Import requires an absolute, non-traversing selected path"));

  std::vector<fs::path> parts(path.begin(), path.end());
  // Trailing separators give an empty last component; they add nothing.
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  fs::path prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (permission_refused(errno)) return fail(unreadable(path));
      return fail(AppError::io_errno(errno, error::op("lstat", prefix)));
    }
    if (S_ISLNK(st.st_mode)) return fail(links());
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
      return fail(AppError::denied("Import path ancestors must be ordinary directories"));
  }

  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::io(ec, error::op("canonicalize", path)));
  const auto& layout = engine.paths();
  const bool internal = paths::starts_with(canonical, layout.root()) ||
                        (layout.control_root() && paths::starts_with(canonical, *layout.control_root()));
  if (internal) return fail(AppError::denied("Manager database, secrets and internal files cannot be imported"));

  const auto st = TVL_TRY(lstat_at(canonical));
  if (!st) return fail(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                    error::op("lstat", canonical)));
  TVL_TRY(regular(st->st_mode, static_cast<std::uint64_t>(st->st_size), st->st_nlink));
  return canonical;
}

Result<void> unchanged(const transaction::FileEngine& engine, const fs::path& picked, const fs::path& canonical,
                       int source, const Stamp& expected) {
  const auto again = TVL_TRY(selected_path(engine, picked));
  if (!paths::same_path(again, canonical)) return fail(changed());
  if (TVL_TRY(stamp(source)) != expected) return fail(changed());
  const auto fresh = TVL_TRY(open_source(canonical));
  if (TVL_TRY(stamp(fresh.get())) != expected) return fail(changed());
  return {};
}

Result<void> managed_path(const transaction::FileEngine& engine, const fs::path& path) {
  const auto& layout = engine.paths();
  TVL_TRY(layout.stable_directory(layout.root()));
  if (!paths::starts_with(path, layout.staging()))
    return fail(AppError::denied("Import output must remain in manager staging"));
  const auto relative = path.lexically_relative(layout.root());
  if (relative.empty() || *relative.begin() == "..") return fail(AppError::denied("Invalid staging path"));
  fs::path prefix = layout.root();
  for (const auto& part : relative) {
    prefix /= part;
    const auto st = TVL_TRY(lstat_at(prefix));
    if (!st) break;  // the rest is not created yet
    if (S_ISLNK(st->st_mode)) return fail(links());
  }
  const fs::path staging[] = {layout.staging()};
  const auto resolved = TVL_TRY(paths::ensure_within(path, staging));
  if (!paths::same_path(resolved, path)) return fail(denied());
  return {};
}

Result<void> absent(const fs::path& path) {
  if (TVL_TRY(lstat_at(path))) return fail(AppError::conflict("Import never takes over an existing artifact or namespace"));
  return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  while (true) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(AppError::io_errno(errno, error::op_fd("read", fd, "import source")));
  }
}

// Streams the source from its current offset through a limit of size + 1
// bytes, so that a source that grew is caught without reading it to its
// end. `each` sees every chunk.
Result<std::string> stream(int source, std::uint64_t size, const std::function<Result<void>(std::span<const std::uint8_t>)>& each) {
  std::vector<std::uint8_t> buffer(kChunk);
  util::Sha256 hash;
  std::uint64_t total = 0;
  const std::uint64_t limit = size + 1;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - total));
    const auto n = TVL_TRY(read_some(source, std::span(buffer.data(), want)));
    if (n == 0) break;
    total += n;
    if (total > size) return fail(changed());
    const std::span<const std::uint8_t> chunk(buffer.data(), n);
    if (each) TVL_TRY(each(chunk));
    hash.update(chunk);
  }
  if (total != size) return fail(changed());
  return hash.finish_hex();
}

Result<safe_fs::Fd> create_scratch(const fs::path& path) {
  auto parent = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  const int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  if (fd < 0) return fail(AppError::io_errno(errno, error::op("openat", path)));
  return safe_fs::Fd(fd);
}

// The name checks of step one: one portable UTF-8 name of an archive type.
Result<std::string> import_filename(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !utf8::is_valid(name)) return fail(AppError::invalid("Import filename must be valid UTF-8"));
  if (name.size() > 180 || name.starts_with('.') || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return fail(AppError::invalid("Import requires a single portable filename"));
  TVL_TRY(plugins::validate_relative_path(name, plugins::DotPath::Refused));
  TVL_TRY(paths::safe_join("filename-check", name));
  const auto lower = utf8::ascii_lower(name);
  bool archive = false;
  for (auto ext : kExtensions) archive = archive || lower.ends_with(ext);
  if (!archive) return fail(AppError::unsupported("Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported"));
  return name;
}

struct Staged {
  std::string artifact_id;
  std::string sha256;
  std::uint64_t size = 0;
};

// Steps five to seventeen: under the write lock, the source is validated,
// copied into its scratch file and read again.
Result<Staged> stage_copy(const transaction::FileEngine& engine, const fs::path& picked, const fs::path& scratch,
                          const fs::path& destination) {
  auto lock = transaction::write_lock();
  const auto canonical = TVL_TRY(selected_path(engine, picked));
  auto source = TVL_TRY(open_source(canonical));
  const auto expected = TVL_TRY(stamp(source.get()));
  TVL_TRY(unchanged(engine, picked, canonical, source.get(), expected));

  TVL_TRY(managed_path(engine, scratch));
  TVL_TRY(managed_path(engine, destination));
  TVL_TRY(absent(destination.parent_path()));
  const auto scratch_root = scratch.parent_path().parent_path();
  TVL_TRY(safe_fs::platform::create_dir_all(scratch_root));
  TVL_TRY(managed_path(engine, scratch_root));
  TVL_TRY(safe_fs::platform::create_dir(scratch.parent_path()));
  TVL_TRY(managed_path(engine, scratch));

  auto out = TVL_TRY(create_scratch(scratch));
  const auto first = TVL_TRY(stream(source.get(), expected.size, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    TVL_TRY(util::write_all(out.get(), chunk, "import scratch"));
    import_points::reach(import_points::kAfterCopyChunk);
    return {};
  }));
  TVL_TRY(safe_fs::platform::sync(out.get()));
  TVL_TRY(unchanged(engine, picked, canonical, source.get(), expected));

  if (::lseek(source.get(), 0, SEEK_SET) != 0)
    return fail(AppError::io_errno(errno, error::op_fd("lseek", source.get(), "import source")));
  const auto second = TVL_TRY(stream(source.get(), expected.size, {}));
  TVL_TRY(unchanged(engine, picked, canonical, source.get(), expected));
  if (second != first) return fail(changed());
  TVL_TRY(managed_path(engine, scratch));
  return Staged{{}, first, expected.size};
}

// The reviewed plan copies exactly the scratch file, as staged, to a new
// destination.
bool plan_matches(const transaction::FilePlan& plan, const fs::path& scratch, const fs::path& destination,
                  const Staged& staged) {
  if (plan.entries.size() != 1) return false;
  const auto& e = plan.entries.front();
  return e.operation.op == transaction::Op::Copy && paths::same_path(e.operation.src, scratch) &&
         paths::same_path(e.operation.dst, destination) && !e.before && e.source && e.source->kind == "file" &&
         e.source->size == staged.size && e.source->sha256 == staged.sha256 && e.impact == "add";
}

// So that no reviewable plan is left behind that registration would refuse.
void mark_failed(const transaction::FileEngine& engine, const std::string& id, const AppError& why) {
  auto conn = engine.db().conn();
  auto r = conn->execute(
      "UPDATE file_transactions SET status='failed', finished_at=?2, error=?3 WHERE id=?1 AND status='planned'", id,
      util::timestamp(engine.env()), why.display());
  if (!r) TVL_LOG(logging::Level::Warn, kLog, {{"error", r.error().debug()}}, "未能将导入计划标记为失败");
}

// Removes a file the import left in staging, and its directory once empty;
// nothing is removed through a link. Failures are only logged: the archive
// is in the library by then.
void remove_staged(const transaction::FileEngine& engine, const fs::path& file) {
  const auto log = [](const AppError& e) {
    TVL_LOG(logging::Level::Warn, kLog, {{"error", e.debug()}}, "未能清理导入暂存文件");
  };
  if (auto ok = managed_path(engine, file); !ok) return log(ok.error());
  auto st = lstat_at(file);
  if (!st) return log(st.error());
  if (*st && S_ISREG((*st)->st_mode)) {
    auto parent = safe_fs::platform::parent(file, safe_fs::OnMissing::Fail);
    if (!parent) return log(parent.error());
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0)
      return log(AppError::io_errno(errno, error::op("unlinkat", file)));
  }
  const auto dir = file.parent_path();
  auto grand = safe_fs::platform::parent(dir, safe_fs::OnMissing::Fail);
  if (!grand) return log(grand.error());
  if (::unlinkat(grand->dir.get(), grand->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    log(AppError::io_errno(errno, error::op("unlinkat", dir)));
}

}  // namespace

void json_write(json::Writer& w, const ImportPreview& p) {
  w.begin_object()
      .field("filename", p.filename)
      .field("sourcePath", p.source_path)
      .field("artifactPath", p.artifact_path)
      .field("sha256", p.sha256)
      .field("size", p.size)
      .field("plan", p.plan)
      .field("warnings", p.warnings);
  if (!p.warning_messages.empty()) w.field("warningMessages", p.warning_messages);
  w.end_object();
}

Result<ImportPreview> plan_import_archive(const transaction::FileEngine& engine, const fs::path& path) {
  std::lock_guard import_lock(IMPORT_LOCK);
  const auto filename = TVL_TRY(import_filename(path));
  const auto artifact_id = util::random_uuid();
  const auto staging = engine.paths().staging();
  const auto scratch = staging / "import-scratch" / artifact_id / filename;
  const auto destination = staging / "imports" / artifact_id / filename;

  auto staged = TVL_TRY(stage_copy(engine, path, scratch, destination));
  staged.artifact_id = artifact_id;

  TVL_TRY(managed_path(engine, scratch));
  TVL_TRY(managed_path(engine, destination));
  TVL_TRY(absent(destination.parent_path()));
  import_points::reach(import_points::kBeforePlan);

  const transaction::FileOp ops[] = {transaction::FileOp::copy(scratch, destination)};
  const auto stored =
      TVL_TRY(engine.plan_file_ops(ops, error::NativeMessage::make("plan.import_archive", {{"filename", filename}})));
  const auto settle = [&]() -> Result<transaction::FilePlan> {
    auto plan = TVL_TRY(engine.require_review(stored.id));
    if (!plan_matches(plan, scratch, destination, staged))
      return fail(AppError::conflict("Import scratch or destination changed before planning"));
    auto conn = engine.db().conn();
    TVL_TRY(conn->execute(
        "INSERT INTO desktop_archive_imports(transaction_id,artifact_id,filename,size,sha256) VALUES (?1,?2,?3,?4,?5)",
        plan.id, staged.artifact_id, filename, static_cast<std::int64_t>(staged.size), staged.sha256));
    return plan;
  };
  auto plan = settle();
  if (!plan) {
    mark_failed(engine, stored.id, plan.error());
    return fail(std::move(plan).error());
  }

  ImportPreview preview;
  preview.filename = filename;
  preview.source_path = path;
  preview.artifact_path = destination;
  preview.sha256 = staged.sha256;
  preview.size = staged.size;
  preview.plan = std::move(*plan);
  for (const auto key : kWarnings) preview.warning_messages.push_back(error::NativeMessage::make(key));
  preview.warnings = error::messages_of(preview.warning_messages);
  return preview;
}

Result<mod_library::LibraryEntry> register_imported_mod(const transaction::FileEngine& engine,
                                                        std::string_view game_id, std::string_view transaction_id) {
  using Row = std::tuple<std::string, std::string, std::int64_t, std::string>;
  std::optional<Row> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT d.artifact_id,d.filename,d.size,d.sha256 FROM desktop_archive_imports d "
        "JOIN file_transactions t ON t.id=d.transaction_id WHERE d.transaction_id=?1 AND t.status='committed'",
        transaction_id));
  }
  if (!row) return fail(AppError::denied("仅能归类由桌面文件选择器导入且已提交的归档"));
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  auto& [artifact_id, filename, size, sha256] = *row;
  const auto staging = engine.paths().staging();
  mod_library::ArchiveDescription archive;
  archive.id = artifact_id;
  archive.source = staging / "imports" / artifact_id / filename;
  archive.filename = filename;
  archive.sha256 = sha256;
  archive.size = size;
  auto entry = TVL_TRY(mod_library::ingest_import(engine, archive, game.name, game_id));
  remove_staged(engine, staging / "import-scratch" / artifact_id / filename);
  remove_staged(engine, archive.source);
  return entry;
}

}  // namespace tvl::imports
