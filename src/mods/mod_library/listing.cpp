/*
 * Answers what the downloads page and a game's mod list show, and binds an unbound archive to a
 * registered game. The two lists only read the database, joining library entries with the catalog
 * or with the archives hidden from a game. `bind_entry` is the one that writes: it checks the
 * entry, hashes its file with the connection released, then tests the conditions again in the
 * transaction that sets the game.
 */
#include "mods/mod_library/listing.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "files/transaction/engine.h"
#include "mods/artifacts/catalog.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "mods/mod_library/library_impl.h"
#include "mods/mod_library/verify.h"
#include "base/json/native_message.h"
#include "store/db/db.h"

namespace tvl::mod_library {

// The record's fields and the four added ones share one flat object.
void json_write(json::Writer& w, const FinishedDownload& d) {
  w.begin_object();
  artifacts::write_fields(w, d.record);
  w.field("gameId", d.game_id)
      .field("gameName", d.game_name)
      .field("libraryEntryId", d.library_entry_id)
      .field("problem", d.problem);
  w.end_object();
}

// Starts from the catalog, so each download is listed whether filed or not. Library entries and
// filing marks are gathered into maps by id first, which spares a query per download.
Result<std::vector<FinishedDownload>> list_finished_downloads(const transaction::FileEngine& engine) {
  auto records = TVL_TRY(artifacts::list(engine));
  // A download is filed as the library entry of its own id; its game is the
  // entry's once bound, which the page lists it under and installs it for.
  struct Filed {
    std::optional<std::string> game_id;
    std::string game_name;
  };
  std::map<std::string, Filed> filed;
  {
    auto conn = engine.db().conn();
    // The hidden test compares with the entry's own game. For an unbound entry that id is NULL and
    // the comparison is never true, so no removal hides it here.
    auto st = TVL_TRY(conn->prepare(
        "SELECT e.id,e.game_id,e.game_name FROM mod_library_entries e JOIN download_artifacts a ON a.id=e.id WHERE "
        "e.state='ready' AND NOT EXISTS (SELECT 1 FROM removed_mod_items h WHERE h.kind='archive' AND "
        "h.item_id=e.id AND h.game_id=e.game_id)"));
    while (TVL_TRY(st.step()))
      filed.emplace(TVL_TRY(st.get<std::string>(0)),
                    Filed{TVL_TRY(st.get<std::optional<std::string>>(1)), TVL_TRY(st.get<std::string>(2))});
  }
  // The downloads found not to be what was downloaded (few; by the filing
  // mark's index).
  std::map<std::string, std::string> found;
  {
    auto conn = engine.db().conn();
    auto st = TVL_TRY(conn->prepare(
        "SELECT id,filing_state FROM download_artifacts WHERE filing_state IN ('changed','incomplete')"));
    while (TVL_TRY(st.step())) found.emplace(TVL_TRY(st.get<std::string>(0)), TVL_TRY(st.get<std::string>(1)));
  }
  std::vector<FinishedDownload> out;
  out.reserve(records.size());
  for (auto& record : records) {
    FinishedDownload d;
    if (const auto found = filed.find(record.artifact.id); found != filed.end()) {
      d.library_entry_id = found->first;
      d.game_id = found->second.game_id;
      d.game_name = found->second.game_name;
    }
    // Each field falls back alone. An unbound entry keeps its library game name but takes the game
    // id from the intent; a download that is not filed, or whose entry is hidden, takes both from
    // the intent.
    if (record.native_library_intent) {
      if (!d.game_id) d.game_id = record.native_library_intent->game_id;
      if (!d.game_name) d.game_name = record.native_library_intent->game_name;
    }
    if (const auto bad = found.find(record.artifact.id); bad != found.end())
      d.problem = error::NativeMessage::make(
          bad->second == "incomplete" ? "download.file_incomplete" : "download.file_changed",
          {{"filename", record.artifact.filename}});
    // Moved last, because the lookups, the intent and the message above still read the record.
    d.record = std::move(record);
    out.push_back(std::move(d));
  }
  return out;
}

// Lists entries bound to the game, plus unbound ones with its name key. If two registered games
// share a key, an unbound entry appears under both, though `require_scope` refuses to install it
// until it is bound.
Result<std::vector<LibraryEntry>> list_for_game(const db::Db& db, std::string_view game_id) {
  auto conn = db.conn();
  const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  const auto key = game_key(game.name);
  auto st = TVL_TRY(conn->prepare(fmt::format(
      "SELECT {} FROM mod_library_entries WHERE state='ready' AND NOT EXISTS (SELECT 1 FROM removed_mod_items h "
      "WHERE h.game_id=?1 AND h.kind='archive' AND h.item_id=mod_library_entries.id) AND (game_id=?1 OR "
      "(game_id IS NULL AND game_name_key=?2)) ORDER BY created_at DESC,id",
      kEntryColumns)));
  // Two values serve four placeholders, as ?1 is used three times.
  TVL_TRY(st.bind_all(game_id, key));
  std::vector<LibraryEntry> out;
  while (TVL_TRY(st.step())) out.push_back(TVL_TRY(read_entry(st)));
  return out;
}

Result<LibraryEntry> bind_entry(const transaction::FileEngine& engine, std::string_view game_id,
                                std::string_view entry_id) {
  // Held to the end, hashing included, so that other holders of the write lock cannot move or
  // replace the archive between its check and the update.
  auto lock = transaction::write_lock();
  ReadyEntry ready;
  {
    auto conn = engine.db().conn();
    const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
    ready = TVL_TRY(read_ready(*conn, entry_id));
    TVL_TRY(detail::require_archive_visible(*conn, game_id, entry_id));
    if (!ready.entry.game_id) {
      if (game_key(game.name) != ready.game_key) return fail(AppError::denied("归档与此游戏名称不匹配"));
    } else if (*ready.entry.game_id != game_id) {
      return fail(AppError::denied("归档已绑定到另一已登记游戏"));
    }
  }
  // Runs for an entry already bound to this game too, so success means the file matched its record
  // in either case.
  TVL_TRY(verified_locations(engine.paths(), ready.entry, ready.sha512));
  if (ready.entry.game_id) return std::move(ready.entry);

  // Answer for a state that no longer matches the first check, as opposed to a request that was
  // wrong from the start.
  const auto moved = [] { return fail(AppError::conflict("归档或游戏登记已变化")); };
  auto conn = engine.db().conn();
  auto txn = TVL_TRY(conn->begin());
  // The game is read again since the connection was released during hashing; a rename in that time
  // can change its key.
  const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  if (game_key(game.name) != ready.game_key) return moved();
  // The WHERE clause repeats the conditions, so the row changes only if still ready, under the
  // same key and not bound elsewhere. A count of 0 means one of these no longer holds, and
  // returning before the commit leaves the binding unmade.
  const auto changed_rows = TVL_TRY(conn->execute(
      "UPDATE mod_library_entries SET game_id=?2 WHERE id=?1 AND state='ready' AND game_name_key=?3 AND "
      "(game_id IS NULL OR game_id=?2)",
      entry_id, game_id, ready.game_key));
  if (changed_rows != 1) return moved();
  TVL_TRY(txn.commit());
  // Set after the commit, so the answer carries the binding only once it is stored.
  ready.entry.game_id = std::string(game_id);
  return std::move(ready.entry);
}

}  // namespace tvl::mod_library
