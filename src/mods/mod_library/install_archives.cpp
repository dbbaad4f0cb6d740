/*
 * Decides whether a library archive may be installed for a game, starting from an entry id or from
 * a path. `for_install_path` turns a path below the library's folder into an entry id and passes
 * it to `verify_for_install`, which checks the scope under the database connection and then the
 * file without it. A path below the downloads folder gets the scope check alone. `require_scope`
 * is the rule both routes share.
 */
#include "mods/mod_library/install_archives.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "games/games/games.h"
#include "mods/artifacts/catalog.h"
#include "mods/mod_library/library_impl.h"
#include "mods/mod_library/verify.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

AppError aliased() { return AppError::denied("不接受经链接或别名引用的模组库归档"); }

}  // namespace

// Takes the caller's connection, so the rule is tested against the same database view as the entry
// just read.
Result<void> require_scope(db::Connection& conn, std::string_view game_id, const LibraryEntry& entry,
                           std::string_view entry_game_key) {
  const auto game = TVL_TRY(games::get_game_from(conn, game_id));
  TVL_TRY(detail::require_archive_visible(conn, game_id, entry.id));
  // An unbound entry is matched by name key alone, which is ambiguous when two registered games
  // share the key. The install is then refused for both until the entry is bound.
  if (!entry.game_id) {
    if (game_key(game.name) != entry_game_key) return fail(AppError::denied("归档与此游戏名称不匹配"));
    for (const auto& other : TVL_TRY(conn.query_all<std::string>("SELECT name FROM games WHERE id != ?1", game_id)))
      if (game_key(other) == entry_game_key)
        return fail(AppError::conflict("存在同名的游戏登记，请先明确绑定模组归档"));
    return {};
  }
  if (*entry.game_id != game_id) return fail(AppError::denied("归档属于另一已登记游戏"));
  return {};
}

namespace {

// The ids are read from `out.entry`, because `entry` has been moved from by then.
VerifiedLibraryEntry located(LibraryEntry entry, Locations where) {
  VerifiedLibraryEntry out{std::move(entry), std::move(where.archive), std::move(where.payload), std::nullopt};
  if (out.entry.project_id && out.entry.version_id)
    out.origin = artifacts::DownloadOrigin{out.entry.id, out.entry.source_id, *out.entry.project_id,
                                           *out.entry.version_id};
  return out;
}

}  // namespace

Result<VerifiedLibraryEntry> verify_for_install(const transaction::FileEngine& engine, std::string_view game_id,
                                                std::string_view entry_id, HeldArchive* held,
                                                const EntryAlongside* alongside) {
  ReadyEntry ready;
  {
    // The connection is given back at the end of this block; the hashing below can take long and
    // must not hold up other users of the database.
    auto conn = engine.db().conn();
    ready = TVL_TRY(read_ready(*conn, entry_id));
    TVL_TRY(require_scope(*conn, game_id, ready.entry, ready.game_key));
  }
  // The callback refers to `ready` and copies its entry, so the entry is moved out only after
  // `verified_locations` has returned. An empty function counts as none given.
  ReadAlongside reading;
  if (alongside && *alongside)
    reading = [&](const Locations& unproven) { (*alongside)(located(ready.entry, unproven)); };
  auto where = TVL_TRY(verified_locations(engine.paths(), ready.entry, ready.sha512, held, reading ? &reading : nullptr));
  return located(std::move(ready.entry), std::move(where));
}

Result<std::optional<VerifiedLibraryEntry>> for_install_path(const transaction::FileEngine& engine,
                                                             std::string_view game_id,
                                                             const std::filesystem::path& path) {
  using Answer = std::optional<VerifiedLibraryEntry>;
  const auto& layout = engine.paths();
  const auto mods = layout.mods();
  // Both spellings are needed: the path as given shows what the caller named, the canonical one
  // where it leads.
  const auto canonical = TVL_TRY(paths::canonicalize_lenient(path));

  if (paths::starts_with(path, mods)) {
    // Refuses a path that leaves the folder through a link, differs from its canonical form or
    // contains "..", so "Mods/a/../b" fails even though it resolves inside "Mods".
    if (!paths::starts_with(canonical, mods) || !paths::same_path(canonical, path) ||
        std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; }))
      return fail(aliased());
    // Relative to the storage root, not to "Mods", since stored paths begin with "Mods/".
    const auto relative = path.lexically_relative(layout.root());
    // fault: the path was proven to lie below the library's folder above
    if (relative.empty() || *relative.begin() == "..") return fail(AppError::denied("模组库路径不在活动存储根中"));
    // Rebuilds the path in the stored form, joined by "/" and without "." parts, because the query
    // compares text exactly.
    std::string text;
    for (const auto& part : relative) {
      if (part == ".") continue;
      if (!utf8::is_valid(part.native())) return fail(AppError::denied("模组库归档路径编码无效"));
      if (!text.empty()) text += '/';
      text += part.native();
    }
    std::optional<std::string> id;
    {
      auto conn = engine.db().conn();
      id = TVL_TRY(conn->query_optional<std::string>(
          "SELECT id FROM mod_library_entries WHERE archive_relative_path=?1 AND state='ready'", text));
    }
    // A payload folder, a stray file or the archive of a pending entry ends here as an error, not
    // as "not a library archive".
    if (!id) return fail(AppError::denied("路径不对应已准备好的模组库归档"));
    return Answer(TVL_TRY(verify_for_install(engine, game_id, *id)));
  }
  // The given path lies outside the library but resolves into it, as through a link.
  if (paths::starts_with(canonical, mods)) return fail(aliased());

  if (paths::starts_with(canonical, layout.downloads())) {
    auto record = TVL_TRY(artifacts::for_path(engine, canonical));
    if (!record) return Answer{};
    auto conn = engine.db().conn();
    auto st = TVL_TRY(conn->prepare(
        fmt::format("SELECT {},game_name_key FROM mod_library_entries WHERE id=?1", kEntryColumns)));
    TVL_TRY(st.bind(1, record->artifact.id));
    // No state is tested, so a pending entry of the same id also has to be in scope. Without an
    // entry the file is installed as it is.
    if (!TVL_TRY(st.step())) return Answer{};
    const auto entry = TVL_TRY(read_entry(st));
    const auto key = TVL_TRY(st.get<std::string>(17));
    TVL_TRY(require_scope(*conn, game_id, entry, key));
  }
  return Answer{};
}

}  // namespace tvl::mod_library
