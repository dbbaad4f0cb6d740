/*
 * Holds the checks that stand between an install request and its plan. One function settles which
 * file may serve as payload and another tests planned operations against folder permissions; the
 * other two examine a built plan, for the origin and digest of its copies and for its size against
 * the free space. They share no state and report refusals as errors. Both folder checks climb from
 * a path that may not exist yet towards the root until they find one that does.
 */
#include "mods/install/payload_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "mods/install/request.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"

namespace tvl::install {

namespace {

// Added to each copy's size, so that even empty files count towards the space needed.
constexpr std::uint64_t kPerFileMargin = 4096;

// Compares the text of the paths after folding "." and ".."; links are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

AppError mismatch() { return AppError::conflict("安装预览的源路径或内容与已验证载荷不符"); }

}  // namespace

// The library lookup comes before the containment check, so an archive the library holds is
// answered with its artifact id and the command to use instead of a path error.
Result<std::filesystem::path> artifact(const transaction::FileEngine& engine, const InstallRequest& request) {
  const auto& layout = engine.paths();
  TVL_TRY(layout.stable_directory(layout.root()));
  TVL_TRY(layout.stable_directory(layout.downloads()));
  TVL_TRY(layout.stable_directory(layout.staging()));
  const std::filesystem::path requested(request.artifact_path);
  TVL_TRY(layout.guard_file_path(requested, {}, false));
  if (auto entry = TVL_TRY(mod_library::for_install_path(engine, request.game_id, requested)))
    return std::unexpected(
        invalid("此归档已归入游戏 Mod 库，请使用 install_library_mod 和 artifactId " + entry->entry.id)
            .keyed("install.archive_in_library", {}));
  const std::array<std::filesystem::path, 2> roots{layout.downloads(), layout.staging()};
  auto canonical = TVL_TRY(paths::ensure_within(requested, roots));
  struct stat st {};
  // Looks at the path as requested, not at `canonical`: there a link is already resolved and would
  // pass as its target.
  if (::lstat(requested.c_str(), &st) != 0)
    return std::unexpected(AppError::io_errno(errno, error::op("lstat", requested)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::denied("载荷必须是普通文件，不能是符号链接"));
  const std::string name = canonical.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::unexpected(invalid("载荷文件名无效"));
  // Compared without ASCII case, so "mod.zip.PART" is refused too.
  for (std::string_view suffix : {".part", ".rejected", ".json"})
    if (utf8::ascii_iends_with(name, suffix))
      return std::unexpected(AppError::denied("不能安装下载片段、隔离文件或缓存元数据"));
  return canonical;
}

// The digest compared is the one the plan recorded for its source; no file is read again here.
// Operations other than copies are passed over.
Result<void> validate_payload_sources(const transaction::FilePlan& plan, const std::filesystem::path& payload,
                                      const std::string& payload_sha256, const std::optional<SourceMap>& sources) {
  for (const auto& entry : plan.entries) {
    if (entry.operation.op != transaction::Op::Copy) continue;
    const auto& from = entry.operation.src;
    const std::string* expected = &payload_sha256;
    if (sources) {
      // The map's keys are normalised, so "/s/x/../a" has to be looked up as "/s/a".
      auto it = sources->find(from.lexically_normal());
      if (it == sources->end()) return std::unexpected(mismatch());
      expected = &it->second;
    } else if (!same_path(from, payload)) {
      return std::unexpected(mismatch());
    }
    // A copy for which the plan recorded no source cannot be matched to a digest and is refused as
    // well.
    if (!entry.source || entry.source->sha256 != *expected) return std::unexpected(mismatch());
  }
  return {};
}

Result<void> require_install_space(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                                   const std::filesystem::path& install_root,
                                   const runtime::CancellationToken& token) {
  std::uint64_t needed = 0;
  for (const auto& entry : plan.entries) {
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (entry.operation.op != transaction::Op::Copy || !entry.source) continue;
    const std::uint64_t add = entry.source->size + kPerFileMargin;
    // `add` may already have wrapped, which is defined for unsigned values; the first test catches
    // that before `add` is used. Copies of 10000 and 0 bytes need 14096 + 4096 = 18192.
    if (entry.source->size > UINT64_MAX - kPerFileMargin || needed > UINT64_MAX - add)
      // fault: no set of real files sums past 2^64 bytes
      return std::unexpected(invalid("安装空间预算溢出"));
    needed += add;
  }
  std::optional<std::filesystem::path> probe;
  // The root may not exist before the first install: for "/g/mods/new" the climb may settle on
  // "/g/mods", whose volume is then measured.
  for (auto dir = install_root; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(dir, ec);
    // A missing folder leaves `ec` clear and the climb goes on; a set `ec` means the lookup itself
    // failed.
    if (ec) return std::unexpected(AppError::io(ec, error::op("stat", dir)));
    if (exists) {
      probe = dir;
      break;
    }
    // The parent of "/" is "/" again, so without this the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  if (!probe) return std::unexpected(invalid("无法检查安装卷可用空间"));
  const std::uint64_t available = TVL_TRY(safe_fs::available_data_space(*probe, engine.env()));
  if (needed > available)
    return std::unexpected(invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, available))
                               .keyed("install.no_space", {{"needed", std::to_string(needed)},
                                                           {"available", std::to_string(available)}}));
  return {};
}

// A copy adds an entry to its target's folder and a move takes one out of its source's folder;
// both change the folder itself, so its permissions count, not the file's.
Result<void> require_writable_targets(std::span<const transaction::FileOp> ops, const runtime::CancellationToken& token) {
  namespace fs = std::filesystem;
  // Folders already judged writable; a plan of many files has few folders.
  std::set<fs::path> writable;
  std::vector<fs::path> climbed;
  // If "/g/Mods" exists but "/g/Mods/A" does not, a copy to "/g/Mods/A/x.pak" is judged by
  // "/g/Mods". A refusal returns at once, before any climbed folder is recorded.
  const auto check = [&](fs::path dir) -> Result<void> {
    climbed.clear();
    for (;;) {
      if (writable.contains(dir)) break;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) {
        // Something else where a folder should be is the plan's own refusal.
        if (!S_ISDIR(st.st_mode)) break;
        // Creating or removing an entry takes both write and search permission. AT_EACCESS asks
        // for the effective ids, where the default would ask for the real ones.
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
          // Saved at once, since later calls may overwrite errno.
          const int err = errno;
          if (err != EACCES && err != EPERM && err != EROFS)
            return std::unexpected(AppError::io_errno(err, error::op("faccessat", dir)));
          const std::string shown = paths::display_path(dir);
          return std::unexpected(
              AppError::denied(fmt::format("无法写入文件夹: {}，当前用户没有写入权限或它所在的磁盘只读", shown))
                  .keyed("install.folder_not_writable", {{"path", shown}}));
        }
        writable.insert(dir);
        break;
      }
      // Missing (the apply creates it) or hidden behind a folder this user
      // may not search: the folder above decides.
      if (errno != ENOENT && errno != EACCES && errno != ENOTDIR)
        return std::unexpected(AppError::io_errno(errno, error::op("lstat", dir)));
      // False for "/" and for an empty path, where there is nothing left to climb.
      if (!dir.has_relative_path()) break;
      climbed.push_back(dir);
      dir = dir.parent_path();
    }
    // The missing folders below the stopping point share its outcome, so the next file in them
    // stops at the first lookup. This also runs when the climb ended at something that is no
    // folder: membership means settled, not proven writable.
    for (auto& d : climbed) writable.insert(std::move(d));
    return {};
  };
  for (const auto& op : ops) {
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (op.op == transaction::Op::Copy) TVL_TRY(check(op.dst.parent_path()));
    if (op.op == transaction::Op::Move) TVL_TRY(check(op.src.parent_path()));
  }
  return {};
}

}  // namespace tvl::install
