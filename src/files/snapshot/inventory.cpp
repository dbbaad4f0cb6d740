// The inventory of a game root: what it holds, file by file, and the proof
// that it held still while it was read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/snapshot/snapshot.h"
#include "files/snapshot/snapshot_impl.h"
#include "files/transaction/placed.h"
#include "platform/runtime/shared_work.h"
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
  return AppError::conflict(fmt::format("生成快照计划时路径已变化: {}", paths::display_path(path)))
      .keyed("snapshot.path_changed", {{"path", paths::display_path(path)}});
}

Fingerprint empty_directory_fingerprint() { return Fingerprint{"dir", 0, util::sha256_bytes({})}; }

Result<DirectoryState> directory_state(const storage::AppPaths& paths, const fs::path& directory) {
  TVL_TRY(paths.stable_directory(directory));
  auto identity = TVL_TRY(safe_fs::platform::identity(directory));
  if (!identity) return fail(changed(directory));
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return fail(AppError::io_errno(errno, error::op("lstat", directory), paths::display_path(directory)).about(directory));
  return DirectoryState{std::move(*identity), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

namespace {

// The digests of files read whole, by path, with the stamp the file showed
// from its opening to the end of the reading. A game root and a snapshot's
// stored copies are read again at every snapshot and restore, and mostly
// nothing in them changed: a file that still shows its stamp has not been
// written since, and its digest needs no reading. A digest is kept only when
// the file's last change lay kSettledSeconds before the reading. What a plan
// carries is checked against the file's bytes again when it is applied, and
// each copy by its own digest.
using DigestMemo = detail::StampMemo<std::string, std::size_t{1} << 17>;

DigestMemo& digest_memo() {
  static DigestMemo memo;
  return memo;
}

// A file whose stamp the memo's rule holds, in the form the engine takes a
// planner's reading in: a later status that still matches it shows the
// bytes the digest was made of.
transaction::HeldReading held_as(const struct stat& st) {
  return transaction::HeldReading{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::int64_t now_seconds(const InventoryProbe& probe) {
  if (probe.now_seconds) return probe.now_seconds();
  // The kernel's own clock stamps the file times compared with it.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fingerprint of the regular file `name` in the open directory `dir`
// (`path` names it): opened without following links, proven after the read
// (or in place of it, see DigestMemo) to be the one-link file the directory
// holds under that name, and valid only when its length and modification
// time held still. With Recheck::Path that proof resolves the path again
// instead (the caller holds no directory that stays where it was). With
// `held`, what the reading saw of the file where the memo's rule holds it
// (the digest is the memo's, or would be kept there); none otherwise.
enum class Recheck : std::uint8_t { Directory, Path };
Result<Fingerprint> fingerprint_in(int dir, const std::string& name, const fs::path& path,
                                   const InventoryProbe& probe, Recheck recheck = Recheck::Directory,
                                   std::optional<transaction::HeldReading>* held = nullptr) {
  if (held) held->reset();
  struct stat first {};
  // `first` is the open file's own fstat, as the proofs read it.
  auto file = TVL_TRY(safe_fs::platform::open_regular_at(dir, name, path, &first));
  const auto expected = static_cast<std::uint64_t>(first.st_size);
  const detail::FileStamp opened = safe_fs::FileStamp::of(first);
  const auto prove = [&](const struct stat& now) -> Result<void> {
    if (recheck == Recheck::Path) return safe_fs::platform::verify_regular_at(file.get(), path);
    return safe_fs::platform::verify_regular_in(dir, name, now, path);
  };
  auto known = digest_memo().find(path, opened);
  // A copy the apply made: its stamp since it was placed shows its bytes.
  if (!known) known = transaction::placed_digest(path, opened);
  if (known) {
    // Not read: the name is proven to hold the file whose stamp was taken.
    TVL_TRY(prove(first));
    if (held) *held = held_as(first);
    return Fingerprint{"file", expected, std::move(*known)};
  }

  util::Sha256 hash;
  // Never larger than the file: a small file's buffer comes from the heap
  // as it is, not zeroed pages mapped for it and given back after.
  const std::size_t room =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, util::kHashBufferBytes));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(room);
  std::uint64_t hashed = 0;
  while (hashed < expected) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, expected - hashed));
    const ssize_t n = ::read(file.get(), buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path), paths::display_path(path)).about(path));
    }
    if (n == 0) break;  // shorter than it was when opened
    hash.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
    if (probe.after_chunk) probe.after_chunk(path, hashed);
  }

  struct stat second {};
  if (::fstat(file.get(), &second) != 0)
    return fail(AppError::io_errno(errno, error::op("fstat", path), paths::display_path(path)).about(path));
  TVL_TRY(prove(second));
  const bool same = hashed == expected && static_cast<std::uint64_t>(second.st_size) == expected &&
                    first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
  if (!same) return fail(changed(path));
  Fingerprint out{"file", expected, hash.finish_hex()};
  if (opened.matches(second) && opened.changed.tv_sec + detail::kSettledSeconds < now_seconds(probe)) {
    digest_memo().keep(path, opened, out.sha256);
    if (held) *held = held_as(first);
  }
  return out;
}

// A directory of the walk, open, with the state recorded for it.
struct Walked {
  DirectoryState state;
  safe_fs::Fd fd;
};

// The root, or a directory below it whose parent is held open, by path: its
// state first, then opened and proven to be the object that state names.
// This is also the road of any directory the descriptor road finds odd, so
// that a link or a vanished directory is reported as a path walk reports it.
Result<Walked> open_by_path(const storage::AppPaths& paths, const fs::path& dir, const InventoryProbe& probe) {
  DirectoryState state = TVL_TRY(directory_state(paths, dir));
  if (probe.after_state) probe.after_state(dir);
  auto fd = TVL_TRY(safe_fs::platform::directory(dir, safe_fs::OnMissing::Fail));
  const auto now = TVL_TRY(safe_fs::platform::identity_at(fd.get(), "."));
  if (!now || *now != state.identity) return fail(safe_fs::wrong_identity(dir));
  return Walked{std::move(state), std::move(fd)};
}

// A directory below the root through its open parent, without following a
// link; its state read from the open directory, and the name proven again,
// after the state was taken, to still be that directory.
Result<Walked> open_below(const storage::AppPaths& paths, const fs::path& dir, int parent, const std::string& name,
                          const InventoryProbe& probe) {
  const int raw = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return open_by_path(paths, dir, probe);
  safe_fs::Fd fd(raw);
  struct stat st {};
  auto identity = TVL_TRY(safe_fs::platform::identity_of(fd.get()));
  if (!identity || ::fstat(fd.get(), &st) != 0) return open_by_path(paths, dir, probe);
  DirectoryState state{std::move(*identity), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  if (probe.after_state) probe.after_state(dir);
  const auto now = TVL_TRY(safe_fs::platform::identity_at(parent, name));
  if (!now || *now != state.identity) return fail(safe_fs::wrong_identity(dir));
  return Walked{std::move(state), std::move(fd)};
}

// A regular file a directory's listing found, and once hashed its
// fingerprint.
struct Listed {
  fs::path relative;
  std::string name;
  fs::path path;
  std::optional<Result<Fingerprint>> fingerprint;
  std::optional<transaction::HeldReading> held;
};

// From this many files in one directory they are hashed on a few threads:
// the reads and the hashing are what a large tree's inventory spends its
// time on, and every file is proven on its own descriptor.
constexpr std::size_t kSharedHashFiles = 16;
constexpr std::size_t kHashThreads = 4;

// Hashes every listed file of the open directory `dir` into its slot.
void hash_listed(int dir, std::vector<Listed>& files, const InventoryProbe& probe) {
  const std::size_t threads = std::min(runtime::hardware_threads(), kHashThreads);
  if (files.size() < kSharedHashFiles || threads < 2) {
    for (auto& file : files)
      file.fingerprint.emplace(fingerprint_in(dir, file.name, file.path, probe, Recheck::Directory, &file.held));
    return;
  }
  std::atomic<std::size_t> next{0};
  runtime::run_shared(threads, [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
      files[i].fingerprint.emplace(
          fingerprint_in(dir, files[i].name, files[i].path, probe, Recheck::Directory, &files[i].held));
  });
}

}  // namespace

Result<Fingerprint> regular_fingerprint(const fs::path& path, const InventoryProbe& probe) {
  auto p = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  return fingerprint_in(p.dir.get(), p.name, path, probe, Recheck::Path);
}

Result<Fingerprint> regular_fingerprint(safe_fs::platform::DirCache& dirs, const fs::path& path,
                                        const InventoryProbe& probe, std::optional<transaction::HeldReading>* held) {
  if (held) held->reset();
  const auto p = TVL_TRY(dirs.parent(path));
  return fingerprint_in(p.dir, p.name, path, probe, Recheck::Directory, held);
}

Result<Inventory> Inventory::read(const storage::AppPaths& paths, const fs::path& root,
                                  std::span<const fs::path> excluded, const InventoryProbe& probe) {
  return read(
      paths, root, [excluded](const fs::path& path) -> Result<bool> { return detail::under_any(path, excluded); },
      probe);
}

Result<Inventory> Inventory::read(const storage::AppPaths& paths, const fs::path& root, const Excluded& excluded,
                                  const InventoryProbe& probe) {
  if (TVL_TRY(excluded(root))) return fail(AppError::denied("快照不能扫描事务保留路径"));
  const std::vector<fs::path> allowed{root};
  Inventory out;
  // Each directory is listed once through its own descriptor, opened below
  // its parent's; a pending directory shares its parent's descriptor with
  // its siblings, so only the directories on the way down stay open.
  struct Pending {
    fs::path dir;
    std::shared_ptr<const safe_fs::Fd> parent;  // none for the root
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{root, nullptr});
  while (!stack.empty()) {
    const Pending pending = std::move(stack.back());
    stack.pop_back();
    const fs::path& dir = pending.dir;
    Walked walked = pending.parent
                        ? TVL_TRY(open_below(paths, dir, pending.parent->get(), dir.filename().native(), probe))
                        : TVL_TRY(open_by_path(paths, dir, probe));
    auto held = std::make_shared<const safe_fs::Fd>(std::move(walked.fd));
    auto reader = TVL_TRY(safe_fs::platform::DirReader::open(held->get()));

    bool empty = true;
    bool guarded = false;
    // The directory's files are hashed once it is listed (side by side when
    // there are many); a refusal met while listing is reported only after
    // the files listed before it, as reading them in turn would have met
    // their failures first.
    std::vector<Listed> files;
    std::optional<AppError> refused;
    const auto refuse = [&](AppError e) { refused.emplace(std::move(e)); };
    while (auto item = reader.next()) {
      if (!*item) {
        refuse(std::move(*item).error());
        break;
      }
      const safe_fs::DirEntry& entry = **item;
      if (entry.name == "." || entry.name == "..") continue;
      const fs::path child = dir / entry.name;
      empty = false;
      auto skip = excluded(child);
      if (!skip) {
        refuse(std::move(skip).error());
        break;
      }
      if (*skip) continue;
      // A name holding a separator would make the child's parent another
      // directory than the one being listed.
      if (!paths::same_path(child.parent_path(), dir) || child.filename() != fs::path(entry.name)) {
        refuse(changed(child));
        break;
      }
      // The entry's own type first: a link must be refused as a link, not
      // reported as whatever the guard makes of its target.
      if (entry.type != safe_fs::EntryType::Regular && entry.type != safe_fs::EntryType::Directory) {
        refuse(AppError::denied(fmt::format("快照不支持链接或特殊文件: {}", paths::display_path(child)))
                   .keyed("snapshot.link_or_special", {{"path", paths::display_path(child)}}));
        break;
      }
      // The whole guard for every directory and the first entry of each (the
      // data folder and the root as they stand now); a file reached through
      // the open directory needs only its names checked.
      if (entry.is_dir() || !guarded) {
        auto resolved = paths.guard_file_path(child, allowed, false);
        if (!resolved) {
          refuse(std::move(resolved).error());
          break;
        }
        if (!paths::same_path(*resolved, child)) {
          refuse(changed(child));
          break;
        }
        guarded = true;
      } else if (auto names = paths.refuse_credential_places(child); !names) {
        refuse(std::move(names).error());
        break;
      }

      if (entry.type == safe_fs::EntryType::Regular) {
        auto relative = detail::relative_under(child, root);
        if (!relative) {
          refuse(AppError::path_escape(paths::display_path(child)));
          break;
        }
        files.push_back(Listed{std::move(*relative), entry.name, child, std::nullopt});
      } else {
        stack.push_back(Pending{child, held});
      }
    }
    hash_listed(held->get(), files, probe);
    for (auto& file : files) {
      if (!*file.fingerprint) return fail(std::move(*file.fingerprint).error());
      if (file.held) out.held.insert_or_assign(file.relative.native(), *file.held);
      out.files.insert_or_assign(std::move(file.relative), std::move(**file.fingerprint));
    }
    if (refused) return fail(std::move(*refused));
    if (empty && !paths::same_path(dir, root)) {
      auto relative = detail::relative_under(dir, root);
      if (!relative) return fail(AppError::path_escape(paths::display_path(dir)));
      out.files.insert_or_assign(std::move(*relative), empty_directory_fingerprint());
    }
    out.directories.emplace_back(dir, std::move(walked.state));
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
