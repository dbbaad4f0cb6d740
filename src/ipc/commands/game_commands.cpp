// Game commands: the user roots of a game, the discovery scan and the two
// roads of registration, the local and the online identification of a
// folder, and the game records behind the games list and the details page.
//
// Every folder comes in only through the registration operations, which
// check it under their own locks; the commands add no check of their own
// beyond the one rule of the catalog road. Each runs its work as one
// closure on the blocking pool, except the identity search (which runs in
// the command's own task and holds no lock while the web search runs) and
// the catalog fetch between the two blocking steps of the catalog road.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/native_message.h"
#include "base/utf8/utf8.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/records.h"
#include "games/game_actions/registration.h"
#include "games/game_actions/update.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "games/games/registration.h"
#include "games/games/scan.h"
#include "games/games_scan_pages/games_scan_pages.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"
#include "mods/game_identity/confirm.h"
#include "mods/game_identity/preview.h"
#include "mods/game_identity/search.h"
#include "mods/install/records.h"
#include "mods/web_search/search.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_catalog/catalog.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/manager_catalog/preview.h"
#include "publishing/plugin_workflow/desktop/catalog_deploy.h"
#include "store/storage/storage.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// Whose paged scan sessions the desktop continues: the agent's sessions
// carry other owners, so neither side can continue the other's.
constexpr std::string_view kScanOwner = "desktop";
constexpr std::string_view kGameRegistered = "game_registered";
constexpr std::string_view kCloudAdapterRule = "只有未选本地适配包的扫描结果才能自动安装云端适配包";

// A registration's answer. "game_registered" is reported once the game is
// registered and its answer written, before it is sent, so that a call that
// fails at any step (writing the answer included) reports nothing; a process
// without analytics reports nothing either.
void answer_registered(Call& c, Result<games::Game> game) {
  if (!game) return c.reject_error(game.error());
  auto text = json::to_text(*game);
  if (!text) return c.reject_frame({text.error().detail()});
  if (auto analytics = c.state<Analytics>("analytics")) (*analytics)->track(kGameRegistered);
  c.resolve_json(std::move(*text));
}

// The catalog the process was configured with; the built-in one when
// start-up published none.
manager_catalog::CatalogOptions catalog_options(const Call& c) {
  if (auto options = c.state<manager_catalog::CatalogOptions>("catalog")) return **options;
  return {};
}

// The launch-path edit of update_game: every call rewrites the launch
// program, so an absent, empty or blank path clears it and any other text
// is handed on exactly as sent.
game_actions::LaunchPathEdit launch_path_edit(const std::optional<std::string>& launch_path) {
  if (!launch_path || utf8::trim_white_space(*launch_path).empty())
    return {game_actions::LaunchPathEdit::Clear{}};
  return {game_actions::LaunchPathEdit::Set{*launch_path}};
}

void register_game_locally(Call& c, const std::shared_ptr<AppServices>& state, const fs::path& directory,
                           const std::optional<std::string>& adapter_slug, bool from_discovery) {
  auto game = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::Game> {
    return game_actions::registration::register_local_from_desktop(TVL_TRY(file_engine(*s)), directory,
                                                                   adapter_slug, from_discovery);
  });
  answer_registered(c, std::move(game));
}

// The catalog road: the folder and name are settled first, then the release
// is fetched and checked with no lock held, then exactly the previewed texts
// are installed and the game bound to them.
void register_game_from_catalog(Call& c, const std::shared_ptr<AppServices>& state, const fs::path& directory,
                                const manager_catalog::CatalogReleaseSelection& selection,
                                const std::optional<std::string>& discovery_name) {
  auto registration =
      blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::CatalogGameRegistration> {
        return games::CatalogGameRegistration::create(TVL_TRY(file_engine(*s)).paths(), directory, discovery_name);
      });
  if (!registration) return c.reject_error(registration.error());
  auto engine = file_engine(*state);
  if (!engine) return c.reject_error(engine.error());
  auto preview = manager_catalog::preview(manager_catalog::CatalogClient(catalog_options(c), c.quit_token()), *engine,
                                          selection.pluginId, selection.releaseId);
  if (!preview) return c.reject_error(preview.error());
  auto game = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::Game> {
    return plugin_workflow::desktop::register_catalog_game(TVL_TRY(file_engine(*s)), preview->release(),
                                                           std::move(*registration));
  });
  answer_registered(c, std::move(game));
}

// A game as the games list, the details page and its edit read it: the record and,
// when its registered folder no longer passes the check every game action
// runs first (gone, replaced by a link, unreadable), that check's refusal,
// so the page can say so before the user tries an action; a game whose
// folder is gone counts no mod as enabled.
//
// A folder that is there but was made again or put back from a copy (empty,
// or without some mods' files) counts as enabled only the installs whose
// files are all there (install::enabled_without_files, which tells such a
// folder by its identity and looks once per change of it); the others are
// sent as `goneModCount`, which the page words as it words a folder that is
// gone.
struct ListedGame {
  games::Game game;
  std::optional<error::NativeMessage> root_problem;
  std::int64_t gone_mod_count = 0;
  std::optional<games::FolderStamp> stamp;  // the folder as its check read it
};
void json_write(json::Writer& w, const ListedGame& g) {
  w.begin_object();
  games::json_write_members(w, g.game);
  w.field("rootProblem", g.root_problem);
  w.field("goneModCount", g.gone_mod_count);
  w.end_object();
}
ListedGame checked(const storage::AppPaths& paths, games::Game game) {
  std::optional<games::FolderStamp> stamp;
  auto root = game_actions::checked_game_root(paths, game.root_path, stamp);
  std::optional<error::NativeMessage> problem;
  if (!root) problem = root.error().presentation();
  return {std::move(game), std::move(problem), 0, std::move(stamp)};
}
// The counts of games whose folders were checked, against the installs
// whose files are there.
Result<void> count_on_disk(const db::Db& db, std::vector<ListedGame>& games) {
  std::vector<install::GameFolder> there;
  for (const auto& g : games) {
    if (!g.root_problem && g.game.enabled_mod_count > 0) there.push_back({g.game.id, g.game.root_path, g.stamp});
  }
  const auto gone = TVL_TRY(install::enabled_without_files(db, there));
  for (auto& g : games) {
    // The mods of a folder that is gone went with it: none of them is
    // enabled, whatever their records last said. The records stay (the
    // count of installs is what the page says went with the folder), so
    // the folder back where it was brings the stored counts back.
    if (g.root_problem && g.root_problem->key == "game.root_missing") g.game.enabled_mod_count = 0;
    if (auto it = gone.find(g.game.id); it != gone.end()) {
      g.gone_mod_count = std::min(it->second, g.game.enabled_mod_count);
      g.game.enabled_mod_count -= g.gone_mod_count;
    }
  }
  return {};
}
// One game read again after a change of its record.
Result<ListedGame> listed_one(const transaction::FileEngine& engine, games::Game game) {
  std::vector<ListedGame> one;
  one.push_back(checked(engine.paths(), std::move(game)));
  TVL_TRY(count_on_disk(engine.db(), one));
  return std::move(one.front());
}

}  // namespace

void register_game_registration_commands(Dispatcher& d) {
  d.add_async("list_user_roots", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::map<std::string, std::string>> {
             const auto engine = TVL_TRY(file_engine(*s));
             std::map<std::string, std::string> out;
             for (const auto& [root_id, directory] : TVL_TRY(game_roots::registered_user_roots(engine.db(), game_id)))
               out.emplace(root_id, TVL_TRY(games::path_text(directory)));
             return out;
           }));
  });
  d.add_async("register_user_root", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto root_id = TVL_ARG(c, c.text("rootId"));
    auto directory = TVL_ARG(c, c.text("directory"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::string> {
             const auto engine = TVL_TRY(file_engine(*s));
             return games::path_text(
                 TVL_TRY(game_roots::register_user_root(engine.env(), engine, game_id, root_id, fs::path(directory))));
           }));
  });
  d.add_async("register_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto directory = TVL_ARG(c, c.text("directory"));
    auto adapter_slug = TVL_ARG(c, c.optional_text("adapterSlug"));
    auto from_discovery = TVL_ARG(c, c.optional_boolean("fromDiscovery")).value_or(false);
    auto cloud_adapter = TVL_ARG(c, c.optional_typed<manager_catalog::CatalogReleaseSelection>("cloudAdapter"));
    auto discovery_name = TVL_ARG(c, c.optional_text("discoveryName"));
    if (!cloud_adapter) return register_game_locally(c, state, fs::path(directory), adapter_slug, from_discovery);
    // A cloud adapter only for a scan result that no local adapter claimed;
    // refused before anything is read, fetched or written.
    if (!from_discovery || adapter_slug) return c.reject_error(AppError::invalid(std::string(kCloudAdapterRule)));
    register_game_from_catalog(c, state, fs::path(directory), *cloud_adapter, discovery_name);
  });
  d.add_async("scan_games", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto options = TVL_ARG(c, c.typed<games::ScanOptions>("options"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::ScanReport> {
             const auto engine = TVL_TRY(file_engine(*s));
             // fault: the core registers its services before it serves the page
             if (!s->env) return std::unexpected(AppError::unsupported("运行环境未启动"));
             // Stopping a scan goes through the page request's cancel, never
             // through this token.
             const runtime::CancellationToken never;
             return games::scan_games_page(*s->env, engine.db(), options, std::string(kScanOwner), never);
           }));
  });
  d.add_async("ymohzph_uicc_wsnvewzh", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto search_id = TVL_ARG(c, c.text("searchId"));
    auto candidate_index = TVL_ARG(c, c.uint64("candidateIndex"));
    auto name = TVL_ARG(c, c.text("name"));
    auto confirmation = TVL_ARG(c, c.text("confirmation"));
    auto game = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::Game> {
      return game_identity::confirm(TVL_TRY(file_engine(*s)), search_id, static_cast<std::size_t>(candidate_index),
                                    name, confirmation);
    });
    answer_registered(c, std::move(game));
  });
  d.add_async("search_game_identity", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto directory = TVL_ARG(c, c.text("directory"));
    auto expected_fingerprint = TVL_ARG(c, c.text("expectedFingerprint"));
    auto public_query = TVL_ARG(c, c.text("publicQuery"));
    auto confirmation = TVL_ARG(c, c.text("confirmation"));
    auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    // The one browser runtime start-up made for the agent's web search. A
    // process without it has no web search: the module refuses the search
    // after its local checks.
    auto browser = c.state<sources::web_search::BrowserRuntime>("browser");
    // The page never cancels a started search: it runs to its own end,
    // within the web search's own 45 s budget, unless the application quits.
    const runtime::CancellationToken& quit = c.quit_token();
    game_identity::WebSearch web_search;
    if (browser) {
      web_search = [runtime = *browser, &quit](const sources::web_search::WebSearchQuery& query) {
        return sources::web_search::search(*runtime, query, quit);
      };
    }
    answer(c, game_identity::search_with(*engine, directory, expected_fingerprint, public_query, confirmation, quit,
                                         web_search));
  });
  d.add_async("preview_game_identity", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto directory = TVL_ARG(c, c.text("directory"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<game_identity::GameIdentityPreview> {
             return game_identity::preview(TVL_TRY(file_engine(*s)), directory);
           }));
  });
  d.add_async("identify_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto directory = TVL_ARG(c, c.text("directory"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::GameCandidate> {
             return games::identify_game(TVL_TRY(file_engine(*s)).db(), fs::path(directory));
           }));
  });
}

void register_game_record_commands(Dispatcher& d) {
  d.add_async("update_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    auto name = TVL_ARG(c, c.text("name"));
    auto launch_path = TVL_ARG(c, c.optional_text("launchPath"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<ListedGame> {
             const auto edit = launch_path_edit(launch_path);
             const auto trimmed = TVL_TRY(game_actions::validate_name(name));
             const auto engine = TVL_TRY(file_engine(*s));
             // The user's click is the approval: no preview to compare.
             return listed_one(engine, TVL_TRY(game_actions::review::commit_update(engine.db(), engine.paths(), engine.env(),
                                                                                   id, trimmed, edit, std::nullopt)));
           }));
  });
  d.add_async("get_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<ListedGame> {
             const auto engine = TVL_TRY(file_engine(*s));
             // The mod counts follow every transaction committed or rolled
             // back so far.
             TVL_TRY(install::reconcile(engine.db()));
             return listed_one(engine, TVL_TRY(games::get_game(engine.db(), id)));
           }));
  });
  d.add_async("list_games", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<ListedGame>> {
             const auto engine = TVL_TRY(file_engine(*s));
             TVL_TRY(install::reconcile(engine.db()));
             std::vector<ListedGame> out;
             for (auto& game : TVL_TRY(games::list_games(engine.db()))) out.push_back(checked(engine.paths(), std::move(game)));
             TVL_TRY(count_on_disk(engine.db(), out));
             return out;
           }));
  });
}

}  // namespace tvl::commands
