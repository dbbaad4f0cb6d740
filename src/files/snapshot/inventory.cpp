// The inventory of a game root: what it holds, file by file, and the proof
// that it held still while it was read.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/snapshot/snapshot.h"
#include "files/snapshot/snapshot_impl.h"
#include "platform/util/util.h"

namespace tvl::snapshot {

namespace detail {

std::optional<fs::path> relative_under(const fs::path& path, const fs::path& root) {
  auto ip = path.begin();
  for (auto ir = root.begin(); ir != root.end(); ++ir) {
    if (ir->empty()) continue;  // a trailing separator
    if (ip == path.end() || *ip != *ir) return std::nullopt;
    ++ip;
  }
  fs::path out;
  for (; ip != path.end(); ++ip)
    if (!ip->empty()) out /= *ip;
  if (out.empty()) return std::nullopt;
  return out;
}

bool under_any(const fs::path& path, std::span<const fs::path> excluded) {
  for (const auto& e : excluded)
    if (paths::starts_with(path, e)) return true;
  return false;
}

}  // namespace detail

AppError changed(const fs::path& path) {
  return AppError::conflict(fmt::format("生成快照计划时路径已变化: {}", paths::display_path(path)));
}

Fingerprint empty_directory_fingerprint() { return Fingerprint{"dir", 0, util::sha256_bytes({})}; }

Result<DirectoryState> directory_state(const storage::AppPaths& paths, const fs::path& directory) {
  TVL_TRY(paths.stable_directory(directory));
  auto identity = TVL_TRY(safe_fs::platform::identity(directory));
  if (!identity) return fail(changed(directory));
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return fail(AppError::io_errno(errno, error::op("lstat", directory), paths::display_path(directory)));
  return DirectoryState{std::move(*identity), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

Result<Fingerprint> regular_fingerprint(const fs::path& path, const InventoryProbe& probe) {
  auto file = TVL_TRY(safe_fs::platform::open_regular(path));
  TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), path));
  struct stat first {};
  if (::fstat(file.get(), &first) != 0)
    return fail(AppError::io_errno(errno, error::op("fstat", path), paths::display_path(path)));
  const auto expected = static_cast<std::uint64_t>(first.st_size);

  util::Sha256 hash;
  std::vector<std::uint8_t> buffer(util::kHashBufferBytes);
  std::uint64_t hashed = 0;
  while (hashed < expected) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected - hashed));
    const ssize_t n = ::read(file.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path), paths::display_path(path)));
    }
    if (n == 0) break;  // shorter than it was when opened
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
    if (probe.after_chunk) probe.after_chunk(path, hashed);
  }

  struct stat second {};
  if (::fstat(file.get(), &second) != 0)
    return fail(AppError::io_errno(errno, error::op("fstat", path), paths::display_path(path)));
  TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), path));
  const bool same = hashed == expected && static_cast<std::uint64_t>(second.st_size) == expected &&
                    first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
  if (!same) return fail(changed(path));
  return Fingerprint{"file", expected, hash.finish_hex()};
}

Result<Inventory> Inventory::read(const storage::AppPaths& paths, const fs::path& root,
                                  std::span<const fs::path> excluded, const InventoryProbe& probe) {
  if (detail::under_any(root, excluded)) return fail(AppError::denied("快照不能扫描事务保留路径"));
  const std::vector<fs::path> allowed{root};
  Inventory out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    DirectoryState state = TVL_TRY(directory_state(paths, dir));
    if (probe.after_state) probe.after_state(dir);
    auto reader = TVL_TRY(safe_fs::platform::directory_entries(dir, state.identity));

    bool empty = true;
    while (auto item = reader.next()) {
      if (!*item) return fail(std::move(*item).error());
      const safe_fs::DirEntry& entry = **item;
      if (entry.name == "." || entry.name == "..") continue;
      const fs::path child = dir / entry.name;
      empty = false;
      if (detail::under_any(child, excluded)) continue;
      // A name holding a separator would make the child's parent another
      // directory than the one being listed.
      if (!paths::same_path(child.parent_path(), dir) || child.filename() != fs::path(entry.name))
        return fail(changed(child));
      // The entry's own type first: a link must be refused as a link, not
      // reported as whatever the guard makes of its target.
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0)
        return fail(AppError::io_errno(errno, error::op("lstat", child), paths::display_path(child)));
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(
            AppError::denied(fmt::format("快照不支持链接或特殊文件: {}", paths::display_path(child))));
      const fs::path resolved = TVL_TRY(paths.guard_file_path(child, allowed, false));
      if (!paths::same_path(resolved, child)) return fail(changed(child));

      if (S_ISREG(st.st_mode)) {
        auto relative = detail::relative_under(child, root);
        if (!relative) return fail(AppError::path_escape(paths::display_path(child)));
        Fingerprint fingerprint = TVL_TRY(regular_fingerprint(child, probe));
        out.files.insert_or_assign(std::move(*relative), std::move(fingerprint));
      } else {
        stack.push_back(child);
      }
    }
    if (empty && !paths::same_path(dir, root)) {
      auto relative = detail::relative_under(dir, root);
      if (!relative) return fail(AppError::path_escape(paths::display_path(dir)));
      out.files.insert_or_assign(std::move(*relative), empty_directory_fingerprint());
    }
    out.directories.emplace_back(dir, std::move(state));
  }
  return out;
}

Result<void> Inventory::confirm_directories(std::span<const std::pair<fs::path, DirectoryState>> directories,
                                            const storage::AppPaths& paths) {
  for (const auto& [dir, recorded] : directories) {
    const DirectoryState now = TVL_TRY(directory_state(paths, dir));
    if (!(now == recorded)) return fail(changed(dir));
  }
  return {};
}

}  // namespace tvl::snapshot
