// Game registration and rebinding: one planner decides every field of a
// registered row, and thin writers serve the desktop, the reviewed
// registration, the catalog registration and the adapter binding.

#include <chrono>

#include <fmt/core.h>

#include "games/games/games.h"
#include "games/games/registration.h"
#include "games/games/sensitive.h"
#include "games/games/scan.h"
#include "games/games/registration_impl.h"
#include "base/utf8/utf8.h"
#include "platform/env/env.h"
#include "platform/util/util.h"

namespace tvl::games {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Helpers

namespace detail {

// An unknown root is a success holding an empty optional; an error means that the query or the
// reading of the row failed. One step is enough because root_path is unique, which the ON CONFLICT
// clauses of the writers depend on.
Result<std::optional<Game>> game_by_root(db::Connection& conn, std::string_view root_text) {
  auto st = TVL_TRY(conn.prepare(fmt::format("SELECT {} FROM games WHERE root_path=?1", GAME_COLUMNS)));
  TVL_TRY(st.bind(1, root_text));
  if (!TVL_TRY(st.step())) return std::optional<Game>{};
  return std::optional<Game>(TVL_TRY(game_from_row(st)));
}

// The canonical form gives equal values equal text, which rebind_game needs when it compares a
// stored identification with a fresh one.
Result<std::string> metadata_text(const json::Value& metadata) { return json::to_canonical_text(metadata); }

AppError root_changed() { return AppError::conflict("游戏目录已变更，请重新扫描"); }

}  // namespace detail

namespace {

std::string_view platform_text(plugins::Platform p) {
  // The enum value is used as an index, so the list of names must keep the order of the
  // enumerators.
  return plugins::json_variants(plugins::Platform{})[static_cast<std::size_t>(p)];
}

const AdapterMatch* matched(const GameCandidate& candidate, std::string_view slug) {
  for (const auto& m : candidate.matches) {
    // A match without any marker found on disk does not count, even if its slug is right. The
    // returned pointer leads into the candidate and is valid only as long as that is.
    if (m.slug == slug && !m.matched_markers.empty()) return &m;
  }
  return nullptr;
}

AppError no_marker_match() { return AppError::invalid("所选适配包没有任何实际匹配的磁盘标记"); }

const std::string* text_member(const json::Value& v, std::string_view key) {
  // Non-objects, missing keys and values that are not strings all give null, so callers can test
  // metadata of any shape with one check.
  if (!v.is_object()) return nullptr;
  const auto* found = v.find(key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

void remove_member(json::Value& v, std::string_view key) {
  if (!v.is_object()) return;
  auto& members = v.members();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

using detail::is_filesystem_root;

std::vector<DiscoverySource> user_source() { return {DiscoverySource{DiscoveryKind::User}}; }

}  // namespace

// ---------------------------------------------------------------- Roots

Result<RegistrationRoot> check_registration_root(const env::Env& env, const storage::AppPaths& paths,
                                                 const fs::path& directory) {
  // Resolving comes first so that the tests below judge the real location: a link that points to
  // "/" is refused like "/" itself.
  auto root = TVL_TRY(canonical_directory(directory));
  if (is_filesystem_root(root)) return std::unexpected(AppError::invalid("不能将整个文件系统根登记为游戏目录"));
  if (paths.overlaps_storage(root)) {
    return std::unexpected(AppError::denied("不能登记文件系统根或与管理器数据重叠的游戏目录"));
  }
  // A home or system folder never becomes a managed root, whichever road
  // registers it.
  if (auto refusal = sensitive_directory(root, env.user_dirs().home)) {
    return std::unexpected(sensitive_refusal(*refusal, root));
  }
  // The identity is taken by walking from "/" without following links, so
  // it also proves that no component of the canonical path became a link
  // since it was resolved.
  auto id = safe_fs::platform::identity(root);
  // A lookup that fails and one that finds nothing are treated alike, as a directory that changed
  // after it was resolved.
  if (!id || !*id) return std::unexpected(detail::root_changed());
  return RegistrationRoot{std::move(root), **id};
}

Result<void> verify_registration_root(const RegistrationRoot& checked) {
  auto id = safe_fs::platform::identity(checked.root);
  // A different directory put at the same path has another identity, so comparing the path alone
  // would not notice it.
  if (!id || !*id || **id != checked.identity) return std::unexpected(detail::root_changed());
  return {};
}

// ---------------------------------------------------------------- Planning

AdapterChoice AdapterChoice::from_desktop(Folder folder, std::optional<std::string> adapter_slug) {
  // A scanned folder without a slug becomes an empty Discovered, which adds no binding, while any
  // other folder without one becomes Automatic and takes whatever the probe suggests.
  if (folder == Folder::FromScan) return AdapterChoice{Discovered{std::move(adapter_slug)}};
  if (adapter_slug) return AdapterChoice{Explicit{std::move(*adapter_slug)}};
  return AdapterChoice{Automatic{}};
}

Result<void> update_registration_metadata(json::Value& metadata, const json::Value& identification,
                                          std::string_view at) {
  // Only the two members below are replaced, so the metadata must already be an object and
  // everything else in it survives.
  if (!metadata.is_object()) return std::unexpected(AppError::invalid("现有游戏 metadata 必须是 JSON 对象"));
  metadata.set("registration", json::Value::object({{"kind", "explicit"}, {"at", std::string(at)}}));
  metadata.set("lastIdentification", identification);
  return {};
}

Result<RegistrationPlan> plan_registration(const env::Env& env, db::Connection& conn, const fs::path& root,
                                           const std::vector<plugins::GameAdapter>& adapters,
                                           const GameCandidate& candidate, const AdapterChoice& choice,
                                           const std::optional<std::string>& preset_id) {
  // Planning reads the database but writes nothing; the finished row goes to write_registration.
  // The order matters: the slug is chosen first, then proved against the adapters and markers, and
  // only then is an existing row considered.
  const auto& suggested = candidate.suggested_adapter_slug;
  const auto* catalog = std::get_if<AdapterChoice::Catalog>(&choice.value);

  // 1. The adapter slug to bind, if any.
  std::optional<std::string> slug;
  if (std::holds_alternative<AdapterChoice::Automatic>(choice.value)) {
    slug = suggested;
  } else if (const auto* e = std::get_if<AdapterChoice::Explicit>(&choice.value)) {
    slug = e->slug;
  } else if (const auto* d = std::get_if<AdapterChoice::Discovered>(&choice.value)) {
    // The scan may be out of date, so its slug counts only if the fresh probe agrees. With "a"
    // from the scan and "b" suggested now, no slug is chosen and the game is registered without a
    // new binding rather than refused.
    if (d->slug && suggested && *d->slug == *suggested) slug = suggested;
  } else if (catalog) {
    // Here a disagreement is an error, because the caller asked for this one adapter and an
    // unbound game would not serve.
    if (!suggested || *suggested != catalog->slug) {
      return std::unexpected(
          AppError::conflict("游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定"));
    }
    slug = catalog->slug;
  }

  // 2. The bound adapter and its match; never bound on Steam ids alone.
  const plugins::GameAdapter* adapter = nullptr;
  const AdapterMatch* match = nullptr;
  if (slug) {
    TVL_TRY(plugins::validate_slug(*slug));
    // The pointer leads into the caller's vector, which must not change while the plan is being
    // made.
    for (const auto& a : adapters) {
      if (a.slug == *slug) {
        adapter = &a;
        break;
      }
    }
    if (!adapter)
      return std::unexpected(AppError::not_found(fmt::format("未启用的适配包: {}", *slug))
                                 .keyed("game.adapter_not_enabled", {{"slug", *slug}}));
    // From here on adapter and match are either both set or both null. A catalog choice always has
    // both, so the code below uses them without a test.
    match = matched(candidate, *slug);
    if (!match) return std::unexpected(no_marker_match());
  }

  const auto root_text = TVL_TRY(path_text(root));
  const auto now = util::offset_timestamp(env);
  auto existing = TVL_TRY(detail::game_by_root(conn, root_text));

  // A preset id is meant for a new row; a root that is already registered has its own id and
  // cannot take a second one.
  if (preset_id && existing) return std::unexpected(AppError::conflict("该目录已登记，请使用现有游戏记录"));
  if (catalog && existing) {
    // A catalog registration never changes the binding of a game already in
    // the library; the same binding is a no-op.
    if (existing->adapter_slug == catalog->slug && existing->adapter_version &&
        *existing->adapter_version == match->version) {
      // The flag tells persist_registration to skip the write, so even the timestamps stay as they
      // were.
      return RegistrationPlan{std::move(*existing), true};
    }
    return std::unexpected(AppError::conflict("该目录已在游戏库中，不会更改其适配包"));
  }

  // Automatic and Discovered never replace a binding that exists: a game bound to "a" stays so
  // even if the probe now suggests "b". Only an explicit choice moves it.
  const bool keep = (std::holds_alternative<AdapterChoice::Automatic>(choice.value) ||
                     std::holds_alternative<AdapterChoice::Discovered>(choice.value)) &&
                    existing && existing->adapter_slug;

  Game g;
  bool automatic_name = false;
  if (keep) {
    // The whole row is copied, including name and confidence; below, only the root, the timestamps
    // and the identification metadata are refreshed.
    g = *existing;
  } else {
    if (existing) {
      // These fields belong to the game and not to its adapter, so they carry over. What is not
      // copied here is decided again below.
      g.id = existing->id;
      g.cover_path = existing->cover_path;
      g.installed_mod_count = existing->installed_mod_count;
      g.enabled_mod_count = existing->enabled_mod_count;
      g.metadata = existing->metadata;
      g.created_at = existing->created_at;
    } else {
      g.id = preset_id ? *preset_id : util::new_id("game");
      g.metadata = json::Value::object();
      g.created_at = now;
    }
    g.slug = adapter ? adapter->slug : "unknown";
    g.platform = match ? std::string(platform_text(match->platform)) : "unknown";
    if (adapter) {
      g.adapter_slug = adapter->slug;
      g.adapter_version = adapter->version;
      g.steam_app_id = adapter->steam_app_id;
    }
    // A game of a Steam library is one whatever adapter it has: its app id
    // names the launcher on its page and launches it through Steam.
    if (!g.steam_app_id) g.steam_app_id = steam_library_app_id(root);
    g.confidence = match ? match->confidence : 0;

    // Name: a system-assigned name follows the adapter, a user's stays.
    if (existing) {
      const auto* auto_name = text_member(existing->metadata, "automaticName");
      // The name counts as assigned by the system only while it equals the recorded one. With
      // "Foo" in both places the adapter's name takes over; a game renamed to "My Foo" keeps that.
      if (adapter && auto_name && *auto_name == existing->name && adapter->game_name) {
        g.name = *adapter->game_name;
        automatic_name = true;
      } else {
        // The copied metadata keeps its automaticName member, so a name that still matches it can
        // follow an adapter bound later.
        g.name = existing->name;
      }
    } else if (catalog) {
      // The adapter's own game name wins over the catalog's, and either counts as automatic, so
      // refresh_bound_game_names may change it later.
      g.name = adapter->game_name.value_or(catalog->name);
      automatic_name = true;
    } else if (adapter) {
      g.name = adapter->game_name.value_or(adapter->name);
      automatic_name = true;
    } else {
      const auto last = root.filename().native();
      // A folder name that is empty or not UTF-8 cannot be shown, so the full root path stands in
      // for it.
      g.name = !last.empty() && utf8::is_valid(last) ? last : root_text;
      automatic_name = true;
    }
  }
  g.root_path = root_text;
  g.last_scanned_at = now;
  g.updated_at = now;

  // The whole candidate is stored, not just the chosen match, because rebind_game later compares
  // it with a new probe to see whether anything changed.
  auto identification = TVL_TRY(json::to_value(candidate));
  TVL_TRY(update_registration_metadata(g.metadata, identification, now));
  // Name and record are set to the same text here; their equality is what marks the name as
  // automatic later.
  if (automatic_name) g.metadata.set("automaticName", g.name);
  return RegistrationPlan{std::move(g), false};
}

// ---------------------------------------------------------------- Writing

Result<Game> write_registration(db::Connection& conn, const Game& game, RowWrite write) {
  std::string sql =
      "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,confidence,steam_app_id,"
      "last_scanned_at,metadata_json,created_at,updated_at)\n"
      "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
  // A plain insert fails on a root that is already there, while the upsert rewrites that row. The
  // update list leaves out id and created_at, so an existing game keeps both whatever the plan
  // holds.
  if (write == RowWrite::Upsert) {
    sql +=
        " ON CONFLICT(root_path) DO UPDATE SET name=excluded.name,slug=excluded.slug,platform=excluded.platform,"
        "adapter_slug=excluded.adapter_slug,adapter_version=excluded.adapter_version,confidence=excluded.confidence,"
        "steam_app_id=excluded.steam_app_id,last_scanned_at=excluded.last_scanned_at,"
        "metadata_json=excluded.metadata_json,updated_at=excluded.updated_at";
  }
  const auto root_text = TVL_TRY(path_text(game.root_path));
  const auto metadata = TVL_TRY(detail::metadata_text(game.metadata));
  TVL_TRY(conn.execute(sql, game.id, game.name, game.slug, root_text, game.platform, game.adapter_slug,
                       game.adapter_version, game.confidence, game.steam_app_id, game.last_scanned_at, metadata,
                       game.created_at, game.updated_at));
  // Looked up by root and not by the planned id, since after a conflict the row keeps the id it
  // already had. The folder record below must use that one.
  auto stored = TVL_TRY(detail::game_by_root(conn, root_text));
  if (!stored) return std::unexpected(db::no_rows_error());
  // The folder as registered; a folder registered again keeps the identity
  // its readers last saw, so a folder made again in between is still told.
  TVL_TRY(record_game_folder(conn, stored->id, game.root_path));
  return std::move(*stored);
}

Result<Game> persist_registration(const env::Env& env, db::Connection& conn, const fs::path& root,
                                  const std::vector<plugins::GameAdapter>& adapters,
                                  const GameCandidate& candidate, const AdapterChoice& choice) {
  // No preset id is passed, since that would make an existing root an error and this path has to
  // accept one.
  auto plan = TVL_TRY(plan_registration(env, conn, root, adapters, candidate, choice, std::nullopt));
  if (plan.unchanged) return std::move(plan.game);
  return write_registration(conn, plan.game, RowWrite::Upsert);
}

Result<Game> register_game_inner(const env::Env& env, const db::Db& db, const storage::AppPaths& paths,
                                 const fs::path& directory, const AdapterChoice& choice) {
  const auto checked = TVL_TRY(check_registration_root(env, paths, directory));
  std::vector<plugins::GameAdapter> adapters;
  {
    // The inner scope gives the connection back as soon as the adapters are copied out.
    auto conn = db.conn();
    adapters = TVL_TRY(active_adapters_from(*conn));
  }
  // Disk probing runs with the database released.
  const auto candidate = TVL_TRY(identify_at(checked.root, adapters, user_source()));

  auto conn = db.conn();
  // Planning and writing share one transaction, so the existing row the plan was based on and the
  // row written belong together. Any error before the commit returns without committing.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  // The folder may have been swapped for a link while it was probed; the
  // check is a handful of no-follow stat calls, cheap enough under the lock,
  // and leaves no gap before the write.
  TVL_TRY(verify_registration_root(checked));
  auto game = TVL_TRY(persist_registration(env, *conn, checked.root, adapters, candidate, choice));
  TVL_TRY(txn.commit());
  return game;
}

Result<NewRegistration> prepare_new_registration(const env::Env& env, db::Connection& conn,
                                                 const storage::AppPaths& paths, const fs::path& directory,
                                                 const std::optional<std::string>& preset_id) {
  // Writes nothing: the plan, its adapter and the checked root are returned together for
  // write_new_registration, so other work can take place between the two calls.
  auto checked = TVL_TRY(check_registration_root(env, paths, directory));
  auto adapters = TVL_TRY(active_adapters_from(conn));
  const auto candidate = TVL_TRY(identify_at(checked.root, adapters, user_source()));
  // With a preset id, a root that is already registered is refused here, before the caller does
  // anything with the result.
  auto plan = TVL_TRY(plan_registration(env, conn, checked.root, adapters, candidate,
                                        AdapterChoice{AdapterChoice::Automatic{}}, preset_id));
  std::optional<plugins::GameAdapter> adapter;
  if (plan.game.adapter_slug) {
    for (auto& a : adapters) {
      if (a.slug == *plan.game.adapter_slug) {
        // The plan holds its own copies of the adapter's values and the vector is not used again,
        // so the entry can be moved out.
        adapter = std::move(a);
        break;
      }
    }
  }
  return NewRegistration{std::move(plan), std::move(adapter), std::move(checked)};
}

Result<Game> write_new_registration(db::Connection& conn, const NewRegistration& registration) {
  // Time may have passed since the preparation, so the root must still be the same directory.
  TVL_TRY(verify_registration_root(registration.root));
  // Insert, not upsert: if the root was registered in the meantime, its uniqueness makes this fail
  // instead of overwriting that game.
  return write_registration(conn, registration.plan.game, RowWrite::Insert);
}

// ---------------------------------------------------------------- Rebinding

Result<GameAdapterSelection> inspect_game_adapter_selection(const db::Db& db, const fs::path& root,
                                                            std::string_view adapter_slug) {
  // Fetching the adapter first makes an unknown slug fail before the disk is probed.
  auto adapter = TVL_TRY(plugins::adapter_for(db, adapter_slug));
  std::vector<plugins::GameAdapter> adapters;
  {
    auto conn = db.conn();
    adapters = TVL_TRY(active_adapters_from(*conn));
  }
  const auto candidate = TVL_TRY(identify_at(root, adapters, user_source()));
  // An adapter that is not active is never among the matches.
  const auto* m = matched(candidate, adapter_slug);
  // An explicit choice is held to the same rule as in plan_registration: without a marker found on
  // disk there is nothing to bind.
  if (!m) return std::unexpected(no_marker_match());
  auto identification = TVL_TRY(json::to_value(candidate));
  return GameAdapterSelection{std::move(adapter), *m, std::move(identification)};
}

Result<Game> rebind_game(const env::Env& env, db::Connection& conn, const Game& game,
                         const GameAdapterSelection& selection, const std::optional<std::string>& name) {
  const auto& a = selection.adapter;
  const auto& m = selection.adapter_match;
  // The pointer leads into the game passed in, not into the metadata copy edited below, so those
  // edits cannot invalidate it.
  const auto* auto_name = text_member(game.metadata, "automaticName");

  std::optional<std::string> new_name;
  bool drop_automatic = false;
  if (name) {
    if (*name != game.name) new_name = *name;
    // Giving a name makes it the user's even if the text is the same. For an automatic "Foo"
    // confirmed as "Foo", new_name stays empty, but the marker is dropped and the row is still
    // written.
    drop_automatic = game.metadata.is_object() && game.metadata.find("automaticName") != nullptr;
  } else if (auto_name && *auto_name == game.name && a.game_name && *a.game_name != game.name) {
    // Without a name from the user, an automatic one follows the new adapter, under the same
    // condition as in plan_registration.
    new_name = *a.game_name;
  }

  // The stored identification went through canonical text; compare both in
  // that form so that member order does not count.
  bool same_identification = false;
  if (game.metadata.is_object()) {
    if (const auto* stored = game.metadata.find("lastIdentification")) {
      auto lhs = json::to_canonical_text(*stored);
      auto rhs = json::to_canonical_text(selection.identification);
      // If either value cannot be written as canonical text the two count as different, which
      // leads to a full rewrite rather than a skipped one.
      same_identification = lhs && rhs && *lhs == *rhs;
    }
  }
  const auto* kind = game.metadata.is_object() && game.metadata.find("registration")
                         ? text_member(*game.metadata.find("registration"), "kind")
                         : nullptr;
  // The same order of sources as in planning, so a row registered with this adapter compares equal
  // here and is not rewritten for nothing.
  const std::optional<std::string> steam_app_id =
      a.steam_app_id ? a.steam_app_id : steam_library_app_id(game.root_path);
  // Every column the full update would set from the adapter or match must agree already, and the
  // metadata must record an explicit registration with the same identification. One difference is
  // enough for the full update.
  const bool unchanged = game.adapter_slug && *game.adapter_slug == a.slug && game.adapter_version &&
                         *game.adapter_version == a.version && game.slug == a.slug &&
                         game.platform == platform_text(m.platform) && game.confidence == m.confidence &&
                         game.steam_app_id == steam_app_id && kind && *kind == "explicit" && same_identification;

  // Nothing would change, so the game is returned as passed in and updated_at does not move.
  if (unchanged && !new_name && !drop_automatic) return game;

  json::Value metadata = game.metadata;
  // A name from the user removes the marker, while an automatic rename moves it along with the
  // name, so the pair keeps matching.
  if (name) remove_member(metadata, "automaticName");
  else if (new_name && metadata.is_object()) metadata.set("automaticName", *new_name);

  if (unchanged) {
    // Only the name or its marker differs here, so the binding columns, last_scanned_at and the
    // stored identification stay untouched.
    const auto at = util::timestamp(env);
    const auto text = TVL_TRY(detail::metadata_text(metadata));
    TVL_TRY(conn.execute("UPDATE games SET name=COALESCE(?1,name),metadata_json=?2,updated_at=?3 WHERE id=?4",
                         new_name, text, at, game.id));
  } else {
    const auto at = util::offset_timestamp(env);
    TVL_TRY(update_registration_metadata(metadata, selection.identification, at));
    const auto text = TVL_TRY(detail::metadata_text(metadata));
    // ?1 fills both slug and adapter_slug, and ?6 both timestamps, so neither pair can drift
    // apart. An empty new_name binds as NULL, and COALESCE then keeps the current name.
    TVL_TRY(conn.execute(
        "UPDATE games SET slug=?1,platform=?2,adapter_slug=?1,adapter_version=?3,confidence=?4,\n"
        "         steam_app_id=?5,last_scanned_at=?6,metadata_json=?7,updated_at=?6,\n"
        "         name=COALESCE(?9,name) WHERE id=?8",
        a.slug, std::string(platform_text(m.platform)), a.version, m.confidence, steam_app_id, at, text, game.id,
        new_name));
  }
  // Read again by id, so the caller gets the stored row and not a copy patched in memory.
  return get_game_from(conn, game.id);
}

}  // namespace tvl::games
