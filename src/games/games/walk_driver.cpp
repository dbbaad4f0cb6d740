// The breadth-first folder walk over the scan store. The frontier, the
// listings and the child lists live in the store, not in memory, so a huge
// tree costs disk pages rather than RAM, and a directory reached again (by a
// second root, or with a larger depth budget) is never read from disk twice.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "games/games/scan_impl.h"
#include "base/paths/paths.h"
#include "platform/safe_fs/no_links.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::games {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxStoredBudget = INT64_MAX;

constexpr std::string_view kEnqueueRoot =
    "INSERT INTO queue(path,level,remaining) VALUES (?1,0,?2)\n"
    "ON CONFLICT(path) DO UPDATE SET remaining=MAX(remaining,excluded.remaining)";
// The frontier is taken in the order of its ids, a batch of rows at a time.
// A row whose budget a later enqueue raised is marked "raised" and taken
// again (see Scanner::trees).
constexpr std::string_view kQueuedFrom =
    "SELECT id,path,level,remaining,raised FROM queue WHERE id>=?1 ORDER BY id LIMIT 64";
constexpr std::string_view kFirstRaised =
    "SELECT id,path,level,remaining,raised FROM queue WHERE raised=1 ORDER BY id LIMIT 1";
constexpr std::string_view kTakenRaised = "UPDATE queue SET raised=0 WHERE id=?1";
constexpr std::string_view kListing = "SELECT hint FROM listings WHERE root=?1";
// The children of one listing are written by one statement per up to
// kChildBatch rows: "INSERT OR IGNORE INTO children(root,path) VALUES
// (?1,?2),(?1,?3),…".
constexpr std::size_t kChildBatch = 64;
constexpr std::string_view kPromoteHint = "UPDATE probes SET hint=1 WHERE root=?1";
constexpr std::string_view kEnqueueChildren =
    "INSERT INTO queue(path,level,remaining) SELECT path,?2+1,?3-1 FROM children WHERE root=?1\n"
    "ON CONFLICT(path) DO UPDATE SET remaining=excluded.remaining,raised=1\n"
    "WHERE queue.remaining<excluded.remaining";

// A queued path (absolute, without "." or "..", as every queued text is)
// opened for listing when it still names a directory through no link at
// all, which is what its canonical form being itself means; -1 otherwise.
// One kernel call answers the common case and gives the descriptor the
// listing then reads; anything else goes through canonical_directory for
// the exact answer.
safe_fs::Fd open_if_canonical(const std::string& path) {
  return std::move(safe_fs::platform::open_no_links(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW).fd);
}

struct Queued {
  std::int64_t id = 0, level = 0, remaining = 0;
  bool raised = false;
  std::string path;
};

// The row a frontier statement stands on, into `out` (whose text keeps its
// allocation from one batch to the next).
Result<void> read_queued(const db::Statement& st, Queued& out) {
  out.id = TVL_TRY(st.get<std::int64_t>(0));
  out.path.assign(TVL_TRY(st.text(1)));
  out.level = TVL_TRY(st.get<std::int64_t>(2));
  out.remaining = TVL_TRY(st.get<std::int64_t>(3));
  out.raised = TVL_TRY(st.get<bool>(4));
  return {};
}

// The text of the child insert of `rows` rows (1 to kChildBatch).
const std::string& child_batch_sql(std::size_t rows) {
  static const std::array<std::string, kChildBatch> texts = [] {
    std::array<std::string, kChildBatch> out;
    for (std::size_t n = 1; n <= kChildBatch; ++n) {
      std::string sql = "INSERT OR IGNORE INTO children(root,path) VALUES ";
      for (std::size_t i = 0; i < n; ++i) sql += fmt::format("{}(?1,?{})", i ? "," : "", i + 2);
      out[n - 1] = std::move(sql);
    }
    return out;
  }();
  return texts[rows - 1];
}

}  // namespace

Result<std::size_t> Scanner::read_into_store(const std::string& text, int opened, bool& hint) {
  EntryBudget budget{options_.max_entries, report.entries_checked, report.truncated};
  auto listing = opened >= 0 ? read_walk_directory(text, opened, budget, cancel_)
                             : read_walk_directory(fs::path(text), budget, cancel_);
  report.entries_checked = budget.entries_checked;
  report.truncated = budget.truncated;
  if (!listing) return std::unexpected(std::move(listing).error());
  for (const auto& w : listing->warnings) {
    if (w.error) warn_error(w.path, *w.error);
    else warn(w.path, error::NativeMessage::make(w.key));
  }
  const auto& children = listing->children;
  for (std::size_t from = 0; from < children.size(); from += kChildBatch) {
    const std::size_t rows = std::min(kChildBatch, children.size() - from);
    auto* st = TVL_TRY(store_->statement(child_batch_sql(rows)));
    // The texts outlive each statement's run, so SQLite need not copy them.
    TVL_TRY(st->bind(1, db::TextRef{text}));
    for (std::size_t i = 0; i < rows; ++i) TVL_TRY(st->bind(static_cast<int>(i + 2), db::TextRef{children[from + i]}));
    TVL_TRY(st->run());
  }
  TVL_TRY(store_->hold_walk_listing(text, listing->hint));
  hint = listing->hint;
  return children.size();
}

Result<void> Scanner::trees(DiscoveryKind kind, const std::vector<WalkRoot>& roots) {
  const bool user = kind == DiscoveryKind::User;
  const DiscoverySource source{user ? DiscoveryKind::User : DiscoveryKind::Epic};

  // Every directory this walk records has the same source.
  const std::string source_text = TVL_TRY(json::to_text(source));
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

  // Rows below `next_id` have been taken. A raised row below it is taken
  // again before any higher id, as a row still waiting would be; a raise
  // can also change a row of the batch read ahead, which is then read again.
  std::int64_t next_id = 0;
  std::vector<Queued> batch;
  std::size_t filled = 0, at = 0;
  Queued raised_row;
  bool raised_waiting = false;
  // Rows an earlier walk that ended in an error still holds keep its source.
  TVL_TRY(store_->flush_walk_rows());
  store_->walk_source = source_text;
  for (;;) {
    const Queued* taken = nullptr;
    if (raised_waiting) {
      auto* st = TVL_TRY(store_->statement(kFirstRaised));
      if (TVL_TRY(st->step()) && TVL_TRY(st->get<std::int64_t>(0)) < next_id) {
        TVL_TRY(read_queued(*st, raised_row));
        taken = &raised_row;
      } else {
        // None is left, or the first one is still ahead and taken in turn.
        raised_waiting = false;
      }
      st->reset();
    }
    if (!taken) {
      if (at == filled) {
        filled = at = 0;
        auto* st = TVL_TRY(store_->statement(kQueuedFrom));
        TVL_TRY(st->bind(1, next_id));
        while (TVL_TRY(st->step())) {
          if (filled == batch.size()) batch.emplace_back();
          TVL_TRY(read_queued(*st, batch[filled++]));
        }
        st->reset();
        if (filled == 0) return store_->flush_walk_rows();
      }
      taken = &batch[at++];
      next_id = taken->id + 1;
    }
    // `taken` stays valid to the end of this turn: the batch is only read
    // again at the top.
    const Queued& dir = *taken;
    const std::int64_t level = dir.level, remaining = dir.remaining;
    const std::string& text = dir.path;
    if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (dir.raised) {
      auto* st = TVL_TRY(store_->statement(kTakenRaised));
      TVL_TRY(st->bind(1, dir.id));
      TVL_TRY(st->run());
    }
    // Path objects are made only where the text alone does not answer.
    safe_fs::Fd opened = open_if_canonical(text);
    if (opened.get() < 0) {
      const fs::path path(text);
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
    if (!detail::outside_steam_common(text) && TVL_TRY(is_steam_non_game_directory(fs::path(text)))) continue;
    const std::uint64_t probes_before = report.directories_checked;
    if (!TVL_TRY(record_probe_text(text, source_text, true))) continue;
    // A listing is stored only for a directory already recorded as a probe,
    // so one recorded just now has none to look up.
    const bool first_probe = report.directories_checked != probes_before;
    if (user ? (level >= 2 && remaining == 0) : remaining == 0) continue;

    bool hint = false;
    // A listing read just now without children leaves nothing to enqueue.
    bool any_children = true;
    {
      bool known = false;
      if (!first_probe) {
        TVL_TRY(store_->flush_walk_rows());
        auto* st = TVL_TRY(store_->statement(kListing));
        TVL_TRY(st->bind(1, db::TextRef{text}));
        known = TVL_TRY(st->step());
        if (known) hint = TVL_TRY(st->get<bool>(0));
        st->reset();
      }
      if (!known) any_children = TVL_TRY(read_into_store(text, opened.get(), hint)) > 0;
    }
    if (user && level <= 1 && hint) {
      auto* st = TVL_TRY(store_->statement(kPromoteHint));
      TVL_TRY(st->bind(1, text));
      TVL_TRY(st->run());
    }
    if (remaining > 0 && any_children) {
      auto* st = TVL_TRY(store_->statement(kEnqueueChildren));
      TVL_TRY(st->bind(1, db::TextRef{text}));
      TVL_TRY(st->bind(2, level));
      TVL_TRY(st->bind(3, remaining));
      TVL_TRY(st->run());
      if (conn().changes() > 0) {
        auto* raised = TVL_TRY(store_->statement(kFirstRaised));
        // The first raised row is taken next when it is behind the walk; it
        // or one after it may be in the batch read ahead, unless it lies
        // past the batch's last row.
        if (TVL_TRY(raised->step())) {
          const std::int64_t first = TVL_TRY(raised->get<std::int64_t>(0));
          if (at == filled || first <= batch[filled - 1].id) {
            raised_waiting = true;
            filled = at = 0;
          }
        }
        raised->reset();
      }
    }
  }
}

}  // namespace tvl::games
