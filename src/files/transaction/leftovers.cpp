// What the engine removes of its own making: work directories once their
// entry is finished, empty retention folders, and at start-up the work
// directories that no unfinished transaction names. Nothing here follows a
// link: every removal goes through descriptors opened without following
// links, and a link found anywhere is unlinked itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/rollback_reads.h"
#include "files/transaction/write_lock.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/transaction_impl.h"

namespace tvl::transaction {

namespace pf = safe_fs::platform;

namespace detail {

namespace {

AppError os_error_at(int err, std::string_view call, const fs::path& path) {
  return with_path(AppError::io_errno(err, error::op(call, path)), path);
}

bool gone(const AppError& e) {
  const auto* io = e.io_error();
  return io && (io->code == std::errc::no_such_file_or_directory || io->code == std::errc::not_a_directory);
}

// The names inside the directory at `path` that `keep` accepts, read through
// a descriptor opened without links; a missing directory has none.
Result<std::vector<safe_fs::DirEntry>> entries_of(const fs::path& path) {
  auto dir = pf::directory(path, safe_fs::OnMissing::Fail);
  if (!dir) {
    if (gone(dir.error())) return std::vector<safe_fs::DirEntry>{};
    return fail(with_path(dir.error(), path));
  }
  std::vector<safe_fs::DirEntry> out;
  auto reader = pf::DirReader::open(dir->get());
  if (!reader) return fail(with_path(reader.error(), path));
  while (auto item = reader->next()) {
    if (!*item) return fail(with_path(item->error(), path));
    out.push_back(std::move(**item));
  }
  return out;
}

// Backup copies left half written by a crash: the partial file a backup is
// copied into on another volume before it is renamed into place.
bool is_partial_copy(std::string_view name) { return name.find(".partial_") != std::string_view::npos; }

Result<void> remove_partial_copies(const fs::path& dir) {
  for (const auto& e : TVL_TRY(entries_of(dir)))
    if (e.type == safe_fs::EntryType::Regular && is_partial_copy(e.name))
      TVL_TRY(remove_owned(dir / e.name, Owned::File, std::nullopt));
  return {};
}

}  // namespace

AppError with_path(const AppError& e, const fs::path& path) {
  const auto* io = e.io_error();
  if (!io || !io->message.empty() || io->inner) return e;
  // A copy, so the kind of error and what failed stay as they were.
  auto named = *io;
  named.message = fmt::format("{}: {}", io->text(), paths::display_path(path));
  return AppError::io(std::move(named));
}

fs::path work_dir_of(const JournalEntry& record) {
  fs::path w = record.undo;
  w += ".work";
  return w;
}

Result<bool> remove_owned(const fs::path& path, Owned type, const std::optional<safe_fs::FileIdentity>& expected) {
  auto parent = pf::parent(path, safe_fs::OnMissing::Fail);
  if (!parent) {
    if (gone(parent.error())) return false;
    return fail(with_path(parent.error(), path));
  }
  return remove_owned_at(parent->dir.get(), parent->name, path, type, expected);
}

Result<bool> remove_owned_at(int dir, const std::string& entry, const fs::path& path, Owned type,
                             const std::optional<safe_fs::FileIdentity>& expected) {
  const char* name = entry.c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error_at(errno, "fstatat", path));
  }
  if (S_ISDIR(st.st_mode)) {
    if (type == Owned::File) return false;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Replaced since it was looked at: whatever is there now stays.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      return fail(os_error_at(errno, "openat", path));
    }
    safe_fs::Fd opened(fd);
    if (expected) {
      const auto now = TVL_TRY(pf::identity_of(opened.get()));
      if (!now || *now != *expected) return false;
    }
    if (auto emptied = safe_fs::remove_tree_contents(opened.get()); !emptied)
      return fail(with_path(emptied.error(), path));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(os_error_at(errno, "unlinkat", path));
    return true;
  }
  if (type == Owned::Directory || !S_ISREG(st.st_mode)) return false;
  if (expected) {
    const auto now = TVL_TRY(pf::identity_at(dir, entry));
    if (!now || *now != *expected) return false;
  }
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail(os_error_at(errno, "unlinkat", path));
  return true;
}

void remove_if_empty(const fs::path& path) {
  auto parent = pf::parent(path, safe_fs::OnMissing::Fail);
  if (!parent) return;
  // Refused for anything but an empty directory, links included.
  (void)::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);
}

Result<void> remove_work_dirs(const storage::AppPaths& layout, std::string_view transaction_id,
                              std::span<const JournalEntry> records) {
  for (const auto& record : records) TVL_TRY(remove_owned(work_dir_of(record), Owned::Directory, std::nullopt));
  return remove_partial_copies(layout.backups() / transaction_id);
}

Result<void> remove_work_dirs(const storage::AppPaths& layout, std::string_view transaction_id,
                              std::span<const JournalEntry> records, RollbackReads& reads) {
  // Most entries' work folders went as each entry finished: each folder
  // that holds them is read once, and only the ones still there are
  // removed (a folder that cannot be read takes the removal of each).
  std::map<fs::path, std::optional<std::set<std::string>>> listed;
  for (const auto& record : records) {
    const fs::path work = work_dir_of(record);
    auto [at, added] = listed.try_emplace(work.parent_path());
    if (added) {
      if (auto entries = entries_of(at->first)) {
        at->second.emplace();
        for (const auto& e : *entries)
          if (e.name.ends_with(".work")) at->second->insert(e.name);
      }
    }
    if (at->second && !at->second->contains(work.filename().native())) continue;
    TVL_TRY(reads.remove(work, Owned::Directory, std::nullopt));
  }
  return remove_partial_copies(layout.backups() / transaction_id);
}

void prune_retention(std::span<const JournalEntry> records) {
  std::set<fs::path> folders;
  // A plan's records mostly keep their copies in one folder: a path whose
  // text up to its last separator is that of the path just taken, each with
  // a name after it, has the same parent, and is not split again.
  const auto same_folder = [](const fs::path& a, const fs::path& b) {
    const std::string& x = a.native();
    const std::string& y = b.native();
    const std::size_t cut = x.rfind('/');
    return cut != std::string::npos && cut + 1 < x.size() && y.size() > cut + 1 && y.rfind('/') == cut &&
           std::string_view(x).substr(0, cut) == std::string_view(y).substr(0, cut);
  };
  const fs::path* last[2] = {nullptr, nullptr};
  const auto take = [&](const fs::path& path, const fs::path*& previous) {
    if (previous && same_folder(*previous, path)) return;
    folders.insert(path.parent_path());
    previous = &path;
  };
  for (const auto& record : records) {
    take(record.undo, last[0]);
    take(record.backup, last[1]);
    if (record.source_park) folders.insert(record.source_park->parent_path());
    if (record.overwrite_park) folders.insert(record.overwrite_park->parent_path());
  }
  for (const auto& folder : folders) {
    remove_if_empty(folder);
    if (folder.parent_path().filename() == ".tvl-retained") remove_if_empty(folder.parent_path());
  }
}

}  // namespace detail

Result<void> FileEngine::sweep_work_dirs() const {
  auto guard = write_lock();
  const auto open_ids = TVL_TRY(interrupted_ids());
  std::set<std::string> unfinished(open_ids.begin(), open_ids.end());
  // An undo that left objects in place keeps everything it parked for the
  // rollback that finishes it.
  {
    auto conn = db().conn();
    for (auto& id : TVL_TRY(conn->query_all<std::string>("SELECT id FROM file_transactions WHERE status=?1",
                                                         to_text(TransactionStatus::PartlyRolledBack))))
      unfinished.insert(std::move(id));
  }
  std::vector<fs::path> places{paths().backups()};
  for (const auto& root : TVL_TRY(roots())) places.push_back(root / ".tvl-retained");
  std::size_t removed = 0;
  for (const auto& place : places) {
    for (const auto& folder : TVL_TRY(detail::entries_of(place))) {
      // Only folders named by a transaction id hold work directories; the
      // snapshots and snapshot restores in "backups" are not touched.
      if (!folder.is_dir() || !folder.name.starts_with("txn_") || unfinished.contains(folder.name)) continue;
      const fs::path dir = place / folder.name;
      for (const auto& e : TVL_TRY(detail::entries_of(dir))) {
        if (e.is_dir() && e.name.ends_with(".work")) {
          removed += TVL_TRY(detail::remove_owned(dir / e.name, detail::Owned::Directory, std::nullopt));
        } else if (e.type == safe_fs::EntryType::Regular && detail::is_partial_copy(e.name)) {
          removed += TVL_TRY(detail::remove_owned(dir / e.name, detail::Owned::File, std::nullopt));
        }
      }
      detail::remove_if_empty(dir);
    }
    if (place.filename() == ".tvl-retained") detail::remove_if_empty(place);
  }
  if (removed > 0) TVL_INFO("tvl::transaction", {{"removed", removed}}, "swept work folders of finished transactions");
  return {};
}

}  // namespace tvl::transaction
