// The breadth-first folder walk over the scan store. The frontier, the
// listings and the child lists live in the store, not in memory, so a huge
// tree costs disk pages rather than RAM, and a directory reached again (by a
// second root, or with a larger depth budget) is never read from disk twice.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "games/games/scan_impl.h"
#include "base/paths/paths.h"

namespace tvl::games {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxStoredBudget = INT64_MAX;

constexpr std::string_view kEnqueueRoot =
    "INSERT INTO queue(path,level,remaining) VALUES (?1,0,?2)\n"
    "ON CONFLICT(path) DO UPDATE SET remaining=MAX(remaining,excluded.remaining)";
constexpr std::string_view kNextEntry =
    "SELECT id,path,level,remaining FROM queue WHERE pending=1 ORDER BY id LIMIT 1";
constexpr std::string_view kTaken = "UPDATE queue SET pending=0 WHERE id=?1";
constexpr std::string_view kListing = "SELECT hint FROM listings WHERE root=?1";
constexpr std::string_view kStoreListing = "INSERT INTO listings(root,hint) VALUES (?1,?2)";
constexpr std::string_view kStoreChild = "INSERT OR IGNORE INTO children(root,path) VALUES (?1,?2)";
constexpr std::string_view kPromoteHint = "UPDATE probes SET hint=1 WHERE root=?1";
constexpr std::string_view kEnqueueChildren =
    "INSERT INTO queue(path,level,remaining) SELECT path,?2+1,?3-1 FROM children WHERE root=?1\n"
    "ON CONFLICT(path) DO UPDATE SET remaining=excluded.remaining,pending=1\n"
    "WHERE queue.remaining<excluded.remaining";

// Whether a queued path (absolute, without "." or "..", as every queued text
// is) still names a directory through no link at all, which is what its
// canonical form being itself means. One kernel call answers the common case;
// anything else goes through canonical_directory for the exact answer.
bool still_canonical_fast(const std::string& path) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

}  // namespace

Result<void> Scanner::read_into_store(const fs::path& dir, const std::string& text, bool& hint) {
  EntryBudget budget{options_.max_entries, report.entries_checked, report.truncated};
  auto listing = read_walk_directory(dir, budget, cancel_);
  report.entries_checked = budget.entries_checked;
  report.truncated = budget.truncated;
  if (!listing) return std::unexpected(std::move(listing).error());
  for (const auto& w : listing->warnings) {
    if (w.error) warn_error(w.path, *w.error);
    else warn(w.path, error::NativeMessage::make(w.key));
  }
  for (const auto& child : listing->children) {
    auto* st = TVL_TRY(store_->statement(kStoreChild));
    TVL_TRY(st->bind(1, text));
    TVL_TRY(st->bind(2, child));
    TVL_TRY(st->run());
  }
  auto* st = TVL_TRY(store_->statement(kStoreListing));
  TVL_TRY(st->bind(1, text));
  TVL_TRY(st->bind(2, listing->hint));
  TVL_TRY(st->run());
  hint = listing->hint;
  return {};
}

Result<void> Scanner::trees(DiscoveryKind kind, const std::vector<WalkRoot>& roots) {
  const bool user = kind == DiscoveryKind::User;
  const DiscoverySource source{user ? DiscoveryKind::User : DiscoveryKind::Epic};

  TVL_TRY(conn().exec("DELETE FROM queue"));
  for (const auto& root : roots) {
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    auto canon = canonical_directory(root.path);
    if (!canon) {
      if (detail::is_not_found(canon.error())) {
        if (user) warn(root.path, error::NativeMessage::make("scan.selected_directory_missing"));
      } else {
        warn_error(root.path, canon.error());
      }
      continue;
    }
    const auto budget = static_cast<std::int64_t>(std::min<std::uint64_t>(root.depth, kMaxStoredBudget));
    auto* st = TVL_TRY(store_->statement(kEnqueueRoot));
    TVL_TRY(st->bind(1, canon->native()));
    TVL_TRY(st->bind(2, budget));
    TVL_TRY(st->run());
  }

  for (;;) {
    std::int64_t id = 0, level = 0, remaining = 0;
    std::string text;
    {
      auto* st = TVL_TRY(store_->statement(kNextEntry));
      if (!TVL_TRY(st->step())) return {};
      id = TVL_TRY(st->get<std::int64_t>(0));
      text = TVL_TRY(st->get<std::string>(1));
      level = TVL_TRY(st->get<std::int64_t>(2));
      remaining = TVL_TRY(st->get<std::int64_t>(3));
      st->reset();
    }
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    {
      auto* st = TVL_TRY(store_->statement(kTaken));
      TVL_TRY(st->bind(1, id));
      TVL_TRY(st->run());
    }
    const fs::path path(text);
    if (!still_canonical_fast(text)) {
      auto canon = canonical_directory(path);
      if (!canon) {
        warn_error(path, canon.error());
        continue;
      }
      // A component replaced by a link since the path was queued would lead
      // the walk somewhere the user did not point it.
      if (canon->native() != text) {
        warn(path, error::NativeMessage::make("scan.directory_replaced"));
        continue;
      }
    }
    if (TVL_TRY(is_steam_non_game_directory(path))) continue;
    if (!TVL_TRY(record_probe(path, source))) continue;
    if (user ? (level >= 2 && remaining == 0) : remaining == 0) continue;

    bool hint = false;
    {
      auto* st = TVL_TRY(store_->statement(kListing));
      TVL_TRY(st->bind(1, text));
      const bool known = TVL_TRY(st->step());
      if (known) hint = TVL_TRY(st->get<bool>(0));
      st->reset();
      if (!known) TVL_TRY(read_into_store(path, text, hint));
    }
    if (user && level <= 1 && hint) {
      auto* st = TVL_TRY(store_->statement(kPromoteHint));
      TVL_TRY(st->bind(1, text));
      TVL_TRY(st->run());
    }
    if (remaining > 0) {
      auto* st = TVL_TRY(store_->statement(kEnqueueChildren));
      TVL_TRY(st->bind(1, text));
      TVL_TRY(st->bind(2, level));
      TVL_TRY(st->bind(3, remaining));
      TVL_TRY(st->run());
    }
  }
}

}  // namespace tvl::games
