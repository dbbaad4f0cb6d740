// The changes applied after a change not fully undone that stand in the way
// of finishing it (detail::refuse_if_held_by_later).
//
// Later means applied later, never planned later: a plan made before the
// change and applied after it put its files over what the change left, and
// one made after it but applied before it is beneath it. The engine writes
// a plan's entry rows once, when its apply begins under the write lock, with
// ids that only ever grow (AUTOINCREMENT), and afterwards only updates their
// states: the rows with ids above the first row of the change are exactly
// those of the changes applied after it, and the first id of each orders
// them by when they were applied.
//
// A later change holds a path only while an object it put there stands
// there now, by identity: one whose files were taken away since (an
// uninstall moved them into the trash, its own rollback moved them back
// out, the user deleted them) holds nothing, and finishing the rollback
// then cannot take one of its files for the change's own. A later change
// whose object was moved away by a still later one that holds the path
// stands in the way too, once that one is rolled back: the refusal names
// them all, newest first, the order in which each rollback is accepted.

#include "files/transaction/later_changes.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction::detail {

namespace {

namespace pf = safe_fs::platform;

// A path's text as the places are compared: plan paths are mostly plain
// already, each its own normal form.
std::string later_place(const fs::path& p) {
  return paths::is_plain_absolute(p.native()) ? p.native() : p.lexically_normal().native();
}

// A later change that touched one of the paths.
struct LaterChange {
  std::string id;
  std::string summary;
  std::optional<std::string> summary_message;
  std::string created_at;
  std::int64_t applied = 0;  // its first entry row: the order of applying
  std::vector<JournalEntry> records;
  std::optional<fs::path> held;  // where an object it placed stands now
};

// The paths of the undo and the folders above them.
class Places {
 public:
  explicit Places(std::span<const fs::path> touched) {
    for (const auto& p : touched) {
      const std::string text = later_place(p);
      touched_.insert(text);
      for (fs::path up = fs::path(text).parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
        above_.insert(up.native());
    }
  }
  // The path of the undo that `theirs` is, lies in, or holds, as the
  // refusal names it; none when it touches none.
  std::optional<fs::path> touching(const fs::path& theirs) const {
    const std::string p = later_place(theirs);
    if (touched_.contains(p) || above_.contains(p)) return fs::path(p);
    for (fs::path up = fs::path(p).parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
      if (touched_.contains(up.native())) return up;
    return std::nullopt;
  }

 private:
  std::set<std::string> touched_, above_;
};

bool in_progress(const JournalEntry& record) {
  return record.state != JournalState::Pending && record.state != JournalState::Undone;
}

// When a change was planned, as History shows it: the RFC 3339 time cut to
// the second.
std::string shown_time(std::string_view at) {
  if (at.size() >= 19 && at[10] == 'T') return fmt::format("{} {} UTC", at.substr(0, 10), at.substr(11, 8));
  return std::string(at);
}

// Where an object `change` placed in a root stands now at a path of the
// undo; none when every one is gone from there. An object whose place
// cannot be read counts as standing: nothing proves it gone.
std::optional<fs::path> standing(const fs::path& data_root, const Places& places, const LaterChange& change) {
  for (const auto& record : change.records) {
    if (!in_progress(record) || !record.renames) continue;
    for (const auto& r : *record.renames) {
      if (paths::starts_with(r.to, data_root)) continue;
      const auto at = places.touching(r.to);
      if (!at) continue;
      const auto now = pf::identity(r.to);
      if (!now || (*now && **now == r.identity)) return at;
    }
  }
  return std::nullopt;
}

// Whether `mover` moved an object `placer` had put at a path of the undo
// away from there: rolling `mover` back puts it there again.
bool moved_away_from(const Places& places, const LaterChange& mover, const LaterChange& placer) {
  for (const auto& record : mover.records) {
    if (!in_progress(record) || !record.renames) continue;
    for (const auto& r : *record.renames) {
      if (!places.touching(r.from)) continue;
      for (const auto& theirs : placer.records) {
        if (!in_progress(theirs) || !theirs.renames) continue;
        for (const auto& q : *theirs.renames)
          if (q.identity == r.identity && later_place(q.to) == later_place(r.from)) return true;
      }
    }
  }
  return false;
}

AppError held_by(const std::vector<const LaterChange*>& order) {
  const LaterChange& first = *order.front();
  const std::string path = paths::display_path(*first.held);
  const std::string when = shown_time(first.created_at);
  if (order.size() == 1)
    return AppError::conflict(fmt::format("不能完成此更改的回滚：之后应用的更改「{}」（{}）占用了 {}。请先在历史中回滚那项更改，再完成此回滚",
                                          first.summary, when, path))
        // The summary in its keyed form too, for the window's language.
        .keyed("transaction.finish_held_by_later", {{"change", first.summary},
                                                    {"changeMessage", first.summary_message.value_or("")},
                                                    {"changeId", first.id},
                                                    {"when", when},
                                                    {"path", path}});
  const LaterChange& then = *order[1];
  const std::string then_when = shown_time(then.created_at);
  const std::string count = std::to_string(order.size());
  return AppError::conflict(
             fmt::format("不能完成此更改的回滚：之后应用的 {} 项更改占用了 {}。请在历史中从最新的开始依次回滚：先回滚「{}」（{}），再回滚「{}」（{}）；"
                         "然后再次完成此回滚，其余须先回滚的更改会在那时列出",
                         count, path, first.summary, when, then.summary, then_when))
      .keyed("transaction.finish_held_by_later_chain", {{"count", count},
                                                        {"path", path},
                                                        {"change", first.summary},
                                                        {"changeMessage", first.summary_message.value_or("")},
                                                        {"changeId", first.id},
                                                        {"when", when},
                                                        {"then", then.summary},
                                                        {"thenMessage", then.summary_message.value_or("")},
                                                        {"thenId", then.id},
                                                        {"thenWhen", then_when}});
}

}  // namespace

Result<void> refuse_if_held_by_later(const FileEngine& engine, const std::string& id,
                                     std::span<const fs::path> touched) {
  if (touched.empty()) return {};
  const Places places(touched);
  const fs::path& data_root = engine.paths().root();
  // The changes applied after this one whose entries touch a path of its
  // undo, oldest first, each once.
  std::vector<LaterChange> later;
  {
    using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::string, std::int64_t,
                           std::optional<std::string>, std::string>;
    auto conn = engine.db().conn();
    const auto rows = TVL_TRY(conn->query_all<Row>(
        "SELECT t.id, t.summary, json_extract(t.plan_json,'$.summary_message'), t.created_at, "
        "(SELECT min(f.id) FROM file_transaction_entries f WHERE f.transaction_id=t.id), e.src, e.dst "
        "FROM file_transaction_entries e JOIN file_transactions t ON t.id=e.transaction_id "
        "WHERE e.id>(SELECT min(m.id) FROM file_transaction_entries m WHERE m.transaction_id=?1) "
        "AND e.transaction_id<>?1 "
        "AND t.status IN ('committed','applying','rolling_back','recovery_failed','partly_rolled_back') "
        "ORDER BY e.id",
        id));
    std::set<std::string> seen;
    for (const auto& [their_id, summary, summary_message, created_at, applied, src, dst] : rows) {
      if (seen.contains(their_id)) continue;
      if (!places.touching(fs::path(dst)) && !(src && places.touching(fs::path(*src)))) continue;
      seen.insert(their_id);
      later.push_back({their_id, summary, summary_message, created_at, applied, {}, std::nullopt});
    }
  }
  if (later.empty()) return {};
  for (auto& change : later) {
    const RollbackRow row = TVL_TRY(engine.rollback_row(change.id));
    auto conn = engine.db().conn();
    change.records = TVL_TRY(FileEngine::decode_journal(*conn, change.id, row.journal_json));
  }
  for (auto& change : later) change.held = standing(data_root, places, change);
  // The ones that hold a path now, and the ones whose objects come back
  // when a newer one in the way is rolled back.
  std::set<const LaterChange*> in_way;
  std::vector<const LaterChange*> pending;
  for (const auto& change : later)
    if (change.held && in_way.insert(&change).second) pending.push_back(&change);
  while (!pending.empty()) {
    const LaterChange* mover = pending.back();
    pending.pop_back();
    for (auto& placer : later) {
      if (placer.applied >= mover->applied || in_way.contains(&placer)) continue;
      if (!moved_away_from(places, *mover, placer)) continue;
      // Where it stands once the newer one is gone.
      if (!placer.held)
        for (const auto& record : placer.records)
          if (in_progress(record) && record.renames)
            for (const auto& q : *record.renames)
              if (!placer.held && !paths::starts_with(q.to, data_root)) placer.held = places.touching(q.to);
      in_way.insert(&placer);
      pending.push_back(&placer);
    }
  }
  if (in_way.empty()) return {};
  std::vector<const LaterChange*> order(in_way.begin(), in_way.end());
  std::ranges::sort(order, [](const LaterChange* a, const LaterChange* b) { return a->applied > b->applied; });
  return fail(held_by(order));
}

}  // namespace tvl::transaction::detail
