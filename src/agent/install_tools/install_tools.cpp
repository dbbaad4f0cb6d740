// The install tools: the frame (token, workspace check, one blocking job,
// commit of a reviewed plan), the uninstall action check, each tool's
// preparation and handler, and registration.

#include "agent/install_tools/install_tools.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "base/paths/paths.h"
#include "files/transaction/states.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "games/skills/reconcile.h"
#include "mods/install/managed_installs.h"
#include "mods/install/records.h"
#include "mods/install/request.h"
#include "mods/install/staging.h"
#include "mods/install_file_evidence/evidence.h"
#include "mods/install_inspection/uninstall.h"
#include "mods/install_library/match.h"
#include "mods/install_library/plan.h"
#include "mods/install_library/request.h"
#include "mods/install_planning/planning.h"
#include "mods/mod_library/listing.h"
#include "mods/mod_library/records.h"
#include "mods/mod_management/managed_list.h"
#include "mods/mod_organization/tags.h"
#include "store/app_locale/app_locale.h"
#include "store/db/db.h"

namespace tvl::agent::install_tools {
namespace {

namespace fs = std::filesystem;
using json::Value;
using sources::resolutions::ResolutionScope;
using tools::object;
using tools::sorted;

// Drives registration and is what install_tool_names() hands out as a span, so it must keep static
// storage. A name added here needs an entry in shape() and, unless its preparation returns a file
// plan, a branch in handle(). Otherwise execution ends in the not-found answer at the end of
// handle().
constexpr std::string_view kNames[] = {"list_mod_library", "match_mod_install", "install_library_mod",
                                       "bind_mod_library_entry", "forget_uninstalled_mod", "plan_install",
                                       "install_mod", "list_installs", "inspect_install",
                                       "uninstall_mod", "rollback_transaction"};

constexpr std::string_view kRecheck = "当前安装记录需要重新核对：";
constexpr std::string_view kCommitAdvice =
    "涉及已安装文件时，先用 list_installs 和 inspect_install 核对归属与建议操作。预览过期时，重新匹配并提交新安装计划。"
    "保留冲突文件，勿用 plan_file_ops 或 trash_paths 绕过。";

// False for a missing key, for null and for any other type alike. Pair it with has_key() where
// absent and present but not text must be told apart.
bool is_string_at(const Value& arguments, std::string_view key) {
  const auto* value = arguments.find(key);
  return value != nullptr && value->is_string();
}
// True even when the value is null. The distinction counts in subject(): with {"game_id": null}
// the key exists, so no game is filled in, and text() later refuses the null instead of having it
// silently replaced.
bool has_key(const Value& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  return std::ranges::any_of(arguments.members(), [&](const json::Member& m) { return m.key == key; });
}

// Writes a record as JSON with its keys sorted. Keys set on the result afterwards are out of
// order, so callers that add some sort once more.
template <typename T>
Result<Value> sorted_json(const T& value) {
  return sorted(TVL_TRY(json::to_value(value)));
}

// The managed list's view of the install records, with inspection.
const install::ManagedInstalls& managed_installs() {
  // Built on first use and shared by every later call. C++ makes the initialisation of a local
  // static thread-safe, which matters because the blocking jobs may reach it at the same time.
  static const install::ManagedInstalls installs(&install::inspection_verdict);
  return installs;
}

// Success means the game may be used in this scope. The resolved workspace entry itself is
// dropped, since a refusal by resolve() is all that is needed here.
Result<void> workspace_admits(const ResolutionScope& scope, const db::Db& db, std::string_view game_id) {
  // A workspace selection is looked up by conversation ID, so scopes of other kinds have nothing
  // to compare with and pass.
  if (scope.kind != ResolutionScope::Kind::Conversation) return {};
  const auto selection = TVL_TRY(workspace::selection(db, scope.id));
  TVL_TRY(workspace::resolve(selection, std::string(game_id)));
  return {};
}

// What the frame and the action check look at: the game the workspace
// check admits, and the arguments the action check reads, which for
// uninstall_mod without "game_id" and rollback_transaction with only a
// "transaction_id" name the install the call is really about.
struct Subject {
  // Empty when the arguments name no game. The frame then skips the workspace check and leaves the
  // complaint about the arguments to the tool's own reading.
  std::optional<std::string> target;
  // A copy of the arguments, possibly with IDs filled in from the records. It feeds the action
  // check, while the tools go on reading their own IDs from the original arguments.
  Value checked;
};

Result<std::string> install_game(const db::Db& db, std::string_view install_id) {
  return TVL_TRY(install::get_install(db, install_id)).game_id;
}

// Works out which game a rollback touches, from the strongest evidence to the weakest: the install
// record, then the game the caller names, then the records of the transaction. With an install ID,
// the record's game is the target even if the caller wrote a different game_id. The workspace
// check thus looks at the game the install belongs to.
Result<Subject> rollback_subject(const db::Db& db, const Value& arguments) {
  if (is_string_at(arguments, "install_id"))
    return Subject{TVL_TRY(install_game(db, arguments.find("install_id")->as_string())), arguments};
  // One of the keys is present but there is no usable install ID. The arguments stay as they are,
  // and check_uninstall_action() asks for the missing one: {"transaction_id": "t1", "game_id":
  // "g1"} gives target g1 and is then refused for lack of install_id.
  if (has_key(arguments, "game_id") || has_key(arguments, "install_id")) {
    std::optional<std::string> game;
    if (is_string_at(arguments, "game_id")) game = arguments.find("game_id")->as_string();
    return Subject{std::move(game), arguments};
  }
  // With nothing to look up, the missing transaction ID is reported later by text() in
  // prepare_own().
  if (!is_string_at(arguments, "transaction_id")) return Subject{std::nullopt, arguments};
  const auto& transaction_id = arguments.find("transaction_id")->as_string();
  std::optional<std::string> linked;
  std::optional<std::string> own_game;
  {
    // The block ends the life of the connection before install_game() goes back to the database
    // below.
    auto conn = db.conn();
    linked = TVL_TRY(conn->query_optional<std::string>(
        "SELECT install_id FROM install_transactions WHERE transaction_id=?1", transaction_id));
    if (!linked) {
      // Two levels of optional: the outer one is empty when the transaction does not exist, the
      // inner one when its game_id is NULL. Both leave own_game empty, so neither names a game for
      // the workspace check.
      auto row = TVL_TRY(conn->query_optional<std::optional<std::string>>(
          "SELECT game_id FROM file_transactions WHERE id=?1", transaction_id));
      if (row) own_game = *row;
    }
  }
  // A file transaction that belongs to no install. Without game_id and install_id in the
  // arguments, check_uninstall_action() returns success at once, as there is no install to
  // inspect.
  if (!linked) return Subject{std::move(own_game), arguments};
  auto game = TVL_TRY(install_game(db, *linked));
  // A linked transaction is treated as if the caller had named its install. {"transaction_id":
  // "t1"} linked to install i1 of game g1 becomes an argument set with all three IDs, so the
  // inspection runs and cannot be skipped by leaving the install out.
  Value checked = arguments;
  checked.set("game_id", game);
  checked.set("install_id", *linked);
  return Subject{std::move(game), std::move(checked)};
}

// The readers also take a record written as the array of its values, which
// has no member to look at: its game is the one the tool's own reader reads,
// so that this form cannot pass by the workspace check. A form the reader
// refuses names no game; the tool's own reading reports it.
std::optional<std::string> game_read(std::string_view name, const Value& holder) {
  // Works for each of the request types below because all of them carry a game_id. The error of a
  // failed read is dropped here.
  const auto game = [](auto read) -> std::optional<std::string> {
    if (!read) return std::nullopt;
    return std::move(read->game_id);
  };
  if (name == "install_library_mod") return game(json::from_value<install::library::LibraryInstallRequest>(holder));
  if (name == "install_mod" || name == "plan_install") return game(json::from_value<install::InstallRequest>(holder));
  if (name == "inspect_install") return game(json::from_value<InspectInstallArgs>(holder));
  return std::nullopt;
}

// Decides, before a tool prepares anything, which game the call concerns and which arguments the
// action check will see. prepare() calls it for all tools; rollback() and commit() call it again
// so that they judge by the records as they are at execution.
Result<Subject> subject(std::string_view name, const db::Db& db, const Value& arguments) {
  if (name == "uninstall_mod") {
    const auto install_id = TVL_TRY(text(arguments, "install_id"));
    auto game = TVL_TRY(install_game(db, install_id));
    Value checked = arguments;
    // A game ID the caller did send is kept, even when it differs from the record. For an install
    // of g1 sent with game_id g2, the target is g1 but the checked arguments say g2, and
    // check_uninstall_action() then refuses the mismatch.
    if (!has_key(arguments, "game_id")) checked.set("game_id", game);
    return Subject{std::move(game), std::move(checked)};
  }
  if (name == "rollback_transaction") return rollback_subject(db, arguments);
  // No target (absent or not text): the tool's own reading reports it.
  const bool requested = name == "install_library_mod" || name == "plan_install" || name == "install_mod";
  // Three tools wrap their arguments in "request" and spell the key gameId; the others have
  // game_id at the top level.
  const Value* holder = requested ? arguments.find("request") : &arguments;
  const std::string_view key = requested ? "gameId" : "game_id";
  // Tested before the key lookup, because an array has no named member and would otherwise count
  // as naming no game.
  if (holder != nullptr && holder->is_array()) return Subject{game_read(name, *holder), arguments};
  if (holder == nullptr || !is_string_at(*holder, key)) return Subject{std::nullopt, arguments};
  return Subject{holder->find(key)->as_string(), arguments};
}

// rollback_transaction from an agent conversation may undo the in-app
// agent's own reviewed file plans, which need the external-path authority.
transaction::FileEngine engine_for(std::string_view name, const tools::ToolContext& context) {
  // The choice is made from the tool name and the context alone. prepare() and execute() both
  // reach it through make_call(), so a rollback is checked and carried out with the same
  // authority.
  if (name == "rollback_transaction" && context.is_agent()) return context.engine.with_local_agent_authority(true);
  return context.engine;
}

// Builds the whole definition to read one field, which keeps shape() the only place where an
// effect is set.
tools::Effect effect_of(std::string_view name) { return InstallTool::describe(name).effect; }

// The request's own keys. The agent's request ignores any other key, while
// the record's reader (shared with the desktop's command) refuses them.
constexpr std::string_view kRequestKeys[] = {"gameId",       "artifactPath", "filename",       "name",
                                             "modType",      "version",      "expectedSha256", "folderName",
                                             "mappings",     "fomodSelection", "source",       "sourceModId",
                                             "replaceInstallId"};

// Three forms come in. A missing request is read as null so that the reader produces its usual
// error, a value that is not an object goes to the reader untouched, and an object is cut down to
// the known keys first. {"gameId": "g1", "note": "x"} reaches the reader as {"gameId": "g1"}.
Result<install::InstallRequest> install_request(const Value& arguments) {
  const auto* request = arguments.find("request");
  if (request == nullptr) return json::from_value<install::InstallRequest>(Value());
  if (!request->is_object()) return json::from_value<install::InstallRequest>(*request);
  // Members are appended as they come, so their order, and a key that occurs twice, reach the
  // reader unchanged.
  auto known = Value::object();
  for (const auto& m : request->members())
    if (std::ranges::find(kRequestKeys, m.key) != std::end(kRequestKeys)) known.members().push_back(m);
  return json::from_value<install::InstallRequest>(known);
}

// Shared by the plan_install tool and by the preparation of install_mod, so both show the result
// of the same planning. The request is read first, so its errors come before those of the
// organization.
Result<install::InstallPreview> plan_install(const transaction::FileEngine& engine, const Value& arguments,
                                             const runtime::CancellationToken& cancel) {
  const auto request = TVL_TRY(install_request(arguments));
  const auto organization = TVL_TRY(suggestion(arguments));
  return install::plan_install_with_organization(engine, request, organization, cancel);
}

// Asks for the exact text "automatic". Anything else, including a missing request or selection,
// counts as not automatic and gives the fuller report in commit().
bool automatic_fomod(const Value& arguments) {
  const auto* request = arguments.find("request");
  if (request == nullptr) return false;
  const auto* selection = request->find("fomodSelection");
  return selection != nullptr && selection->is_string() && selection->as_string() == "automatic";
}

// The refusal of an action the inspection does not recommend, with its reasons.
AppError recheck(const install::InstallReconciliation& reconciliation) {
  // Joined into one line and also passed as a separate argument of the keyed message, so a
  // translated text can place the reasons itself. With no reasons, the message is the prefix
  // alone.
  std::string reasons;
  for (std::size_t i = 0; i < reconciliation.reasons.size(); ++i) {
    if (i > 0) reasons += "；";
    reasons += reconciliation.reasons[i];
  }
  return AppError::conflict(fmt::format("{}{}", kRecheck, reasons))
      .keyed("agent.install_recheck", {{"reasons", reasons}});
}

// Everything one blocking job needs, held by value because the job's lambda owns it after
// prepare() or execute() has handed it over. The functions below unpack it by structured bindings,
// so adding or reordering fields means changing each of those lists in step.
struct Call {
  std::string name;
  Value arguments;
  ResolutionScope scope;
  transaction::FileEngine engine;
  runtime::CancellationToken cancel;
  std::shared_ptr<const InstallServices> services;
};

// Where an install copies each file from, as the library's own review
// names it: the archive's file name and the member's path inside it
// ("BetterSky.7z" and "BetterSky/sky.dat"), in place of the folder in the
// data folder the members were unpacked into (a library entry's payload
// cache, an install's staging folder); the archive alone where it is copied
// whole. `member_of` gives a source's member path, null for the archive
// itself, or nothing for a source of neither, which is left to be shown as
// the path it is. One item per copy, in the plan's order.
Value archive_sources(const transaction::FilePlan& plan, const std::string& archive,
                      const std::function<std::optional<Value>(const fs::path&)>& member_of) {
  auto out = Value::array();
  for (const auto& e : plan.entries) {
    const fs::path& source = e.operation.src;
    // Entries without a source path copy nothing from the archive and get no item.
    if (source.empty()) continue;
    // Two kinds of nothing meet here. An empty optional drops the item; an optional holding a null
    // Value keeps it, with "member" null for an archive copied whole.
    auto member = member_of(source);
    if (!member) continue;
    out.push_back(object({{"archive", archive}, {"member", std::move(*member)}, {"source", paths::display_path(source)}}));
  }
  return out;
}

// The member path of `source` inside `folder`, when it lies below it.
std::optional<Value> member_below(const fs::path& folder, const fs::path& source) {
  // The folder itself is excluded, since its relative path would be "." and not a member. For
  // folder C:/cache/ab and source C:/cache/ab/BetterSky/sky.dat the result is "BetterSky/sky.dat",
  // with forward slashes on every platform.
  if (!paths::starts_with(source, folder) || paths::same_path(source, folder)) return std::nullopt;
  return Value(source.lexically_relative(folder).generic_string());
}

// Needs the finished plan, whose sources it translates back into archive members. The IDs come
// separately because the request has been moved into the planning by then.
Result<Value> library_sources(const transaction::FileEngine& engine, std::string_view game_id,
                              std::string_view artifact_id, const transaction::FilePlan& plan) {
  const auto entries = TVL_TRY(mod_library::list_for_game(engine.db(), game_id));
  const auto entry = std::ranges::find(entries, artifact_id, &mod_library::LibraryEntry::id);
  // An entry that is not in the list for this game gives an empty array. The list only explains
  // the preview, so its absence does not fail the preparation.
  if (entry == entries.end()) return Value::array();
  const auto where = TVL_TRY(mod_library::locations(engine.paths(), *entry));
  // The folder of unpacked members carries the archive's hash as its name, so a source below it
  // belongs to this very archive.
  const fs::path cache = where.payload / entry->sha256;
  return archive_sources(plan, entry->filename, [&](const fs::path& source) -> std::optional<Value> {
    if (auto member = member_below(cache, source)) return member;
    // The source is the stored archive itself: a null member, meaning the whole file. Any other
    // path falls through and is left out of the list.
    if (paths::same_path(source, where.archive)) return Value();
    return std::nullopt;
  });
}

// A download's install: its members come out of the install's staging
// folder, a single file is the downloaded file itself.
Value download_sources(const transaction::FileEngine& engine, const install::InstallRequest& request,
                       const transaction::FilePlan& plan) {
  // Without a filename in the request, the last part of the path is used: D:/dl/BetterSky.7z gives
  // "BetterSky.7z".
  const std::string archive =
      request.filename.empty() ? fs::path(request.artifact_path).filename().string() : request.filename;
  return archive_sources(plan, archive, [&](const fs::path& source) -> std::optional<Value> {
    // A path inside a staging folder is settled here either way: the folder itself has no member
    // path and is dropped, and the test against the download below is not reached.
    if (const auto staging = install::staging_dir_of(engine.paths(), source)) return member_below(*staging, source);
    // The empty path is ruled out before the comparison, so a request without an artifact path
    // matches no source.
    if (!request.artifact_path.empty() && paths::same_path(source, fs::path(request.artifact_path))) return Value();
    return std::nullopt;
  });
}

// The engine answers the rollback of a change rolled back already as done,
// without work; the agent is told so instead, as the window is. A change not
// fully undone is the engine's own refusal while its cause stays.
Result<void> refuse_rolled_back(const transaction::FileEngine& engine, const std::string& transaction_id) {
  // Read without TVL_TRY because the error is inspected below. Just two outcomes are turned into
  // refusals, already rolled back and not found; any other failure passes and is left to the
  // engine call the caller makes next.
  const auto state = engine.transaction_state(transaction_id);
  if (state && state->status == transaction::TransactionStatus::RolledBack)
    return std::unexpected(AppError::conflict("此更改已回滚，无需再次回滚"));
  // A change removed since it was listed: not found, as the window is told.
  if (!state && state.error().is(error::Kind::NotFound))
    return std::unexpected(AppError::not_found("没有这项更改的记录，不能回滚").keyed("transaction.rollback_unknown", {}));
  return {};
}

// An install over files of the game's own is never uninstalled (that would
// leave the game without the originals); the model is told the rollback
// that restores them instead, by its transaction, as the window offers it.
Result<void> refuse_uninstall_over_originals(const transaction::FileEngine& engine, const Value& arguments) {
  const auto install_id = TVL_TRY(text(arguments, "install_id"));
  auto install = install::get_install(engine.db(), install_id);
  // An unknown install, or one of another game, is the checks' own refusal.
  if (!install || !install->undo.rollback || install->undo.uninstall || !install->undo.note) return {};
  // A call for another game must not learn the transaction of this install from the message. It
  // goes on to the action check, which answers that the record does not belong to the game.
  if (has_key(arguments, "game_id") && TVL_TRY(text(arguments, "game_id")) != install->game_id) return {};
  const auto transaction_id = TVL_TRY(install::committed_install_transaction(engine.db(), install_id));
  // Without a committed transaction there is no rollback to point to, so the ordinary check gives
  // the answer.
  if (!transaction_id) return {};
  return std::unexpected(
      AppError::conflict(fmt::format("此安装覆盖了游戏原有的文件，不能卸载；请改用 rollback_transaction 回滚其安装事务以恢复原文件"
                                     "（transaction_id {}，game_id {}，install_id {}）",
                                     *transaction_id, install->game_id, install_id))
          .keyed("install.uninstall_roll_back_instead", {{"transaction", *transaction_id}}));
}

// Runs inside the blocking job, after the workspace check. What it puts in .plan steers execution:
// with a plan execute() goes to commit(), without one to handle(). Both library and download
// installs and the uninstall return a plan; the rollback does not, because it undoes an existing
// transaction instead of applying a new plan.
Result<tools::PreparedTool> prepare_own(const Call& call, const Subject& subject) {
  const auto& [name, arguments, scope, engine, cancel, services] = call;
  const auto effect = effect_of(name);
  if (name == "install_library_mod") {
    const auto* request = arguments.find("request");
    auto read = TVL_TRY(json::from_value<install::library::LibraryInstallRequest>(request != nullptr ? *request : Value()));
    // Copied out first, because the request is moved into the planning call and library_sources()
    // needs both IDs after it.
    const std::string game_id = read.game_id;
    const std::string artifact_id = read.artifact_id;
    const auto organization = TVL_TRY(suggestion(arguments));
    auto preview =
        TVL_TRY(install::library::plan_library_install_with_organization(engine, std::move(read), organization, cancel));
    auto shown = TVL_TRY(sorted_json(preview));
    // Has to run before preview.plan is moved into the result below. Adding the key breaks the
    // sorted order, hence the second sort.
    shown.set("archiveSources", TVL_TRY(library_sources(engine, game_id, artifact_id, preview.plan)));
    shown = sorted(std::move(shown));
    return tools::PreparedTool{.plan = std::move(preview.plan), .preview = std::move(shown), .effect = effect};
  }
  if (name == "install_mod") {
    auto preview = TVL_TRY(plan_install(engine, arguments, cancel));
    auto shown = TVL_TRY(sorted_json(preview));
    // The request is read a second time because plan_install() returns the preview and not the
    // request it was made from.
    shown.set("archiveSources", download_sources(engine, TVL_TRY(install_request(arguments)), preview.plan));
    shown = sorted(std::move(shown));
    return tools::PreparedTool{.plan = std::move(preview.plan), .preview = std::move(shown), .effect = effect};
  }
  // Checks that the game exists and that the entry is among those listed for it. The gameId and
  // artifactId shown here are what handle() later compares with the arguments, so they must stay
  // in the preview under these names.
  if (name == "bind_mod_library_entry") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    const auto artifact_id = TVL_TRY(text(arguments, "artifact_id"));
    const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
    const auto entries = TVL_TRY(mod_library::list_for_game(engine.db(), game_id));
    const auto entry = std::ranges::find(entries, artifact_id, &mod_library::LibraryEntry::id);
    if (entry == entries.end()) return std::unexpected(AppError::not_found("此游戏没有对应的库条目"));
    return tools::PreparedTool{.plan = std::nullopt,
                               .preview = object({{"gameId", game.id},
                                                  {"gameName", game.name},
                                                  {"gameRoot", game.root_path.string()},
                                                  {"artifactId", entry->id},
                                                  {"filename", entry->filename}}),
                               .effect = effect};
  }
  if (name == "forget_uninstalled_mod") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    const auto install_id = TVL_TRY(text(arguments, "install_id"));
    const auto record = TVL_TRY(mod_management::preview_record_removal(engine, managed_installs(), game_id, install_id));
    // A record still marked "enabled" can be removed when its files are gone, and the user is
    // shown that as a different action from dropping the record of an install already undone.
    const auto action =
        tools::preview_text(record.status == "enabled" ? "preview.forget_missing_files" : "preview.forget_record");
    // The status is more than display: handle() takes it from this preview and passes it to the
    // removal, tying the removal to the state that was shown.
    return tools::PreparedTool{.plan = std::nullopt,
                               .preview = object({{"action", action.text},
                                                  {"actionMessage", action.keyed},
                                                  {"gameId", game_id},
                                                  {"installId", install_id},
                                                  {"name", record.name},
                                                  {"status", record.status}}),
                               .effect = effect};
  }
  if (name == "uninstall_mod") {
    // Comes before the action check, whose general refusal would otherwise win and leave the model
    // without the transaction to roll back.
    TVL_TRY(refuse_uninstall_over_originals(engine, subject.checked));
    // Uses the checked arguments, in which game_id has been filled in. With the raw arguments, a
    // call without game_id would return from the check before any inspection.
    TVL_TRY(check_uninstall_action(engine, subject.checked, false));
    const auto install_id = TVL_TRY(text(arguments, "install_id"));
    auto plan = TVL_TRY(install::plan_uninstall(engine, install_id));
    auto shown = TVL_TRY(sorted_json(plan));
    return tools::PreparedTool{.plan = std::move(plan), .preview = std::move(shown), .effect = effect};
  }
  if (name == "rollback_transaction") {
    TVL_TRY(check_uninstall_action(engine, subject.checked, true));
    const auto transaction_id = TVL_TRY(text(arguments, "transaction_id"));
    TVL_TRY(refuse_rolled_back(engine, transaction_id));
    // The original plan is shown so the user can see what will be undone. It goes into the preview
    // and not into .plan, or execute() would apply it again through commit().
    auto plan = TVL_TRY(engine.get_plan(transaction_id));
    return tools::PreparedTool{.plan = std::nullopt,
                               .preview = object({{"action", "rollback"}, {"originalPlan", TVL_TRY(sorted_json(plan))}}),
                               .effect = effect};
  }
  // The read-only tools end here: both library lookups, plan_install, list_installs and
  // inspect_install. Their arguments serve as the preview, and the work itself waits for handle().
  return tools::PreparedTool{.plan = std::nullopt, .preview = arguments, .effect = effect};
}

// Adds the first failed reconciliation to a report of committed work.
Value with_warning(Value report, const Result<void>& reconciled) {
  if (!reconciled) report.set("reconcileWarning", reconciled.error().display());
  return sorted(report);
}

// Repeats the checks of the preparation, since files and records may have changed between approval
// and execution. Once the rollback has succeeded, a failing reconciliation no longer turns the
// answer into an error; it is added as a warning to "rolled_back".
Result<Value> rollback(const Call& call) {
  const auto& [name, arguments, scope, engine, cancel, services] = call;
  {
    // The re-check and the rollback see the same files: no plan is applied
    // or rolled back in between.
    auto guard = transaction::write_lock();
    // Lets a cancellation end the inspection, which here runs while the write lock is held. The
    // token is borrowed from the call, which outlives this block.
    const install::InspectionLimits limits{.token = &cancel};
    // Worked out again under the lock, so the link from transaction to install is the current one
    // and not the one seen at preparation.
    const auto checked = TVL_TRY(subject(name, engine.db(), arguments));
    TVL_TRY(check_uninstall_action(engine, checked.checked, true, &limits));
    const auto transaction_id = TVL_TRY(text(arguments, "transaction_id"));
    TVL_TRY(refuse_rolled_back(engine, transaction_id));
    TVL_TRY(engine.rollback_with_authority(transaction_id, transaction::Authority::Plain));
  }
  // The lock has been released by now. The steps form a chain in which each one runs if those
  // before it succeeded, so the first failure is kept and the later steps are skipped. The
  // services' step is optional and may be unset.
  Result<void> reconciled = install::reconcile(engine.db());
  if (reconciled && services->reconcile_deployments) reconciled = services->reconcile_deployments(engine);
  if (reconciled) {
    auto skills = skills::reconcile_deployments(engine);
    // The value of this step is not needed, so its error alone is carried over into the
    // Result<void>.
    if (!skills) reconciled = std::unexpected(std::move(skills).error());
  }
  return with_warning(object({{"status", "rolled_back"}}), reconciled);
}

// Executes the calls whose preparation returned no plan. The arguments are read again from the
// call; the two tools that change records also compare them with the approved preview first.
Result<Value> handle(const Call& call, const tools::PreparedTool& prepared) {
  const auto& [name, arguments, scope, engine, cancel, services] = call;
  if (name == "list_mod_library") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    return sorted_json(TVL_TRY(mod_library::list_for_game(engine.db(), game_id)));
  }
  if (name == "match_mod_install") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    const auto artifact_id = TVL_TRY(text(arguments, "artifact_id"));
    const install::library::MatchRequest request{game_id, artifact_id};
    auto report = TVL_TRY(sorted_json(TVL_TRY(install::library::match_library_install_cancellable(engine, request, cancel))));
    // The locale and the game's existing tags go into the match report, where the model can use
    // them to word an organization suggestion that fits what is already there.
    report.set("organizationLocale", app_locale::effective(engine.env(), engine.db()));
    auto tags = Value::array();
    for (const auto& tag : TVL_TRY(mod_organization::list_mod_tags(engine.db(), game_id))) tags.push_back(tag.name);
    report.set("existingTags", std::move(tags));
    return sorted(report);
  }
  if (name == "bind_mod_library_entry") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    const auto artifact_id = TVL_TRY(text(arguments, "artifact_id"));
    // The approval covers one game and one artifact. The types are tested first, so the find()
    // calls that follow in the condition have text to read, and any difference denies the call
    // before the binding starts.
    if (prepared.effect != tools::Effect::Change || !is_string_at(prepared.preview, "gameId") ||
        !is_string_at(prepared.preview, "artifactId") || prepared.preview.find("gameId")->as_string() != game_id ||
        prepared.preview.find("artifactId")->as_string() != artifact_id)
      return std::unexpected(AppError::denied("归属与批准的游戏或文件不符"));
    return sorted_json(TVL_TRY(mod_library::bind_entry(engine, game_id, artifact_id)));
  }
  if (name == "forget_uninstalled_mod") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    const auto install_id = TVL_TRY(text(arguments, "install_id"));
    // The same comparison for the record to be removed. Approval of install i1 does not carry over
    // to a call that names i2.
    if (prepared.effect != tools::Effect::Change || !is_string_at(prepared.preview, "gameId") ||
        !is_string_at(prepared.preview, "installId") || prepared.preview.find("gameId")->as_string() != game_id ||
        prepared.preview.find("installId")->as_string() != install_id)
      return std::unexpected(AppError::denied("目标与批准的记录不符"));
    // Taken from the preview, not read afresh, so the removal receives the status the user
    // approved. A preview without it fails here.
    const auto status = TVL_TRY(text(prepared.preview, "status"));
    TVL_TRY(mod_management::remove_reviewed_record(engine, managed_installs(), game_id, install_id, status));
    return object({{"gameId", game_id}, {"installId", install_id}, {"status", "removed"}});
  }
  // Returns the preview as the result. Nothing is approved or applied, so an install needs its own
  // call of install_mod.
  if (name == "plan_install") return sorted_json(TVL_TRY(plan_install(engine, arguments, cancel)));
  if (name == "list_installs") {
    const auto game_id = TVL_TRY(text(arguments, "game_id"));
    // The page's list (mod_management::visible_installs), taken from the
    // records themselves rather than their written texts.
    TVL_TRY(games::get_game(engine.db(), game_id));
    // Comes before the records are read, so the list shows their state after reconciliation. A
    // failure here fails the call, as no change has been made that would have to be reported.
    TVL_TRY(managed_installs().reconcile(engine));
    auto installs = TVL_TRY(install::read_installs(engine.db(), game_id, false));
    const auto removed = TVL_TRY(mod_management::removed_installs(engine.db(), game_id));
    auto out = Value::array();
    // Whether a removed record stays hidden depends on its ID together with its current status, so
    // both are passed.
    for (const auto& m : installs)
      if (!removed.hides(m.id, m.status)) out.push_back(TVL_TRY(sorted_json(m)));
    return out;
  }
  if (name == "inspect_install") {
    const auto args = TVL_TRY(json::from_value<InspectInstallArgs>(arguments));
    auto inspection = TVL_TRY(install::inspect_install(engine, args.install_id));
    // An install of another game is answered as not found, and the inspection made of it is not
    // returned.
    if (inspection.game_id != args.game_id) return std::unexpected(AppError::not_found("安装记录不属于目标游戏"));
    return sorted_json(inspection);
  }
  if (name == "rollback_transaction") return rollback(call);
  return std::unexpected(AppError::not_found(name));  // fault: callers dispatch only the names this module lists
}

// Applies a plan that prepare_own() returned; execute() calls it only when the plan is set, so the
// optional may be dereferenced. The plan is approved first and applied second, and a failure in
// either step ends the call with an error.
Result<Value> commit(const Call& call, const tools::PreparedTool& prepared) {
  const auto& [name, arguments, scope, engine, cancel, services] = call;
  const auto& plan = *prepared.plan;
  // The inspection at preparation may be out of date by now. It is repeated so that an uninstall
  // no longer recommended as safe is refused before the plan is approved. Installs have no such
  // repeat here and rely on the engine's answer to the two calls below.
  if (name == "uninstall_mod") {
    const auto checked = TVL_TRY(subject(name, engine.db(), arguments));
    TVL_TRY(check_uninstall_action(engine, checked.checked, false));
  }
  const bool library = name == "install_library_mod";
  if (auto approved = engine.approve_plan(plan.id); !approved)
    return std::unexpected(library ? library_install_commit_error(std::move(approved).error())
                                   : std::move(approved).error());
  if (auto applied = engine.apply_file_ops(plan.id); !applied)
    return std::unexpected(library ? library_install_commit_error(std::move(applied).error())
                                   : std::move(applied).error());
  // The plan has committed from here on: whatever follows is reported
  // beside "committed", never instead of it.
  const Result<void> reconciled = install::reconcile(engine.db());
  // A short report without the plan or preview. The install ID comes from the preview and is null
  // if the preview has none.
  if (library) {
    const auto* install_id = prepared.preview.find("installId");
    return with_warning(object({{"status", "committed"},
                                {"transactionId", plan.id},
                                {"installId", install_id != nullptr ? *install_id : Value()},
                                {"fileCount", plan.entries.size()}}),
                        reconciled);
  }
  // The count covers copies alone. A plan of 3 copies and 1 other operation is reported here as 3
  // files, while the library report above, which counts all entries, would say 4.
  if (name == "install_mod" && automatic_fomod(arguments)) {
    const auto copies = std::ranges::count_if(
        plan.entries, [](const transaction::PlannedEntry& e) { return e.operation.op == transaction::Op::Copy; });
    return with_warning(object({{"status", "committed"},
                                {"transactionId", plan.id},
                                {"fileCount", static_cast<std::uint64_t>(copies)}}),
                        reconciled);
  }
  return with_warning(
      object({{"plan", TVL_TRY(sorted_json(plan))}, {"status", "committed"}, {"preview", prepared.preview}}), reconciled);
}

// Builds the job's own copy of the call. The engine is chosen here, once for each preparation or
// execution.
Call make_call(const std::string& name, const json::Value& arguments, const tools::ToolContext& context,
               std::shared_ptr<const InstallServices> services) {
  return Call{name, arguments, context.scope, engine_for(name, context), context.cancel, std::move(services)};
}

}  // namespace

// A null pointer is replaced by an empty set of services, so later code may follow services_
// without testing it. The single hooks inside can still be unset.
InstallTool::InstallTool(std::string name, std::shared_ptr<const InstallServices> services)
    : name_(std::move(name)), services_(services ? std::move(services) : std::make_shared<const InstallServices>()) {}

std::span<const std::string_view> install_tool_names() { return kNames; }

// The frame around prepare_own(): cancellation first, then one job that finds the game, checks it
// against the workspace and prepares. The workspace check must come before the preparation, which
// already reads and plans for that game.
Result<tools::PreparedTool> InstallTool::prepare(const tools::ToolContext& context, const json::Value& arguments) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto call = make_call(name_, arguments, context, services_);
  // Copied before the lambda takes the call. C++ leaves the order of function arguments open, so
  // call.engine written directly in the call below could be read after the move.
  const auto engine = call.engine;
  return tools::run_blocking<tools::PreparedTool>(engine, [call = std::move(call)]() -> Result<tools::PreparedTool> {
    const auto found = TVL_TRY(subject(call.name, call.engine.db(), call.arguments));
    if (found.target) TVL_TRY(workspace_admits(call.scope, call.engine.db(), *found.target));
    return prepare_own(call, found);
  });
}

// A cancelled call stops before the job is started. Inside the job, the presence of a plan decides
// between applying it and running the tool's own handler.
Result<json::Value> InstallTool::execute(const tools::ToolContext& context, json::Value arguments,
                                         tools::PreparedTool prepared) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto call = make_call(name_, std::move(arguments), context, services_);
  // Copied out ahead of the move, for the same reason as in prepare().
  const auto engine = call.engine;
  return tools::run_blocking<Value>(
      engine, [call = std::move(call), prepared = std::move(prepared)]() -> Result<Value> {
        if (prepared.plan) return commit(call, prepared);
        return handle(call, prepared);
      });
}

// Echoes the arguments without reading them. Malformed arguments and a game outside the workspace
// are therefore reported by execute().
Result<tools::PreparedTool> CheckModrinthDependencies::prepare(const tools::ToolContext&,
                                                               const json::Value& arguments) const {
  return tools::PreparedTool{.plan = std::nullopt, .preview = arguments, .effect = tools::Effect::ReadOnly};
}

Result<json::Value> CheckModrinthDependencies::execute(const tools::ToolContext& context, json::Value arguments,
                                                       tools::PreparedTool) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto args = TVL_TRY(json::from_value<DependencyCheckArgs>(arguments));
  // Checked before the job starts, and while args still holds the request, which the lambda's
  // capture then moves away.
  TVL_TRY(check_workspace_target(context, args.request.game_id));
  return tools::run_blocking<Value>(context.engine, [engine = context.engine, cancel = context.cancel,
                                                     request = std::move(args.request)]() -> Result<Value> {
    return sorted_json(TVL_TRY(install_dependencies::check_with_cancel(engine.db(), request, cancel)));
  });
}

// Reads the arguments and checks the workspace already here, so a bad call fails before execution.
// The parsed values are not kept.
Result<tools::PreparedTool> VerifyInstallFiles::prepare(const tools::ToolContext& context,
                                                        const json::Value& arguments) const {
  const auto args = TVL_TRY(json::from_value<VerifyFileArgs>(arguments));
  TVL_TRY(check_workspace_target(context, args.game_id));
  return tools::PreparedTool{.plan = std::nullopt, .preview = arguments, .effect = tools::Effect::ReadOnly};
}

Result<json::Value> VerifyInstallFiles::execute(const tools::ToolContext& context, json::Value arguments,
                                                tools::PreparedTool) const {
  // Parsed and checked again because execution receives its arguments anew and the prepared call
  // is ignored.
  auto args = TVL_TRY(json::from_value<VerifyFileArgs>(arguments));
  TVL_TRY(check_workspace_target(context, args.game_id));
  return tools::run_blocking<Value>(
      context.engine,
      [engine = context.engine, cancel = context.cancel, args = std::move(args)]() -> Result<Value> {
        return sorted_json(
            TVL_TRY(install_file_evidence::verify_managed_install(engine, args.game_id, args.install_id, cancel)));
      },
      std::string("核验安装文件失败"));
}

Result<void> json_read(json::Node in, VerifyFileArgs& out) {
  json::ObjectReader r(in, "VerifyFileArgs");
  r.required("game_id", out.game_id).required("install_id", out.install_id);
  return r.finish();
}

Result<void> json_read(json::Node in, InspectInstallArgs& out) {
  json::ObjectReader r(in, "InspectInstallArgs");
  r.required("game_id", out.game_id).required("install_id", out.install_id);
  return r.finish();
}

// The one key is "request"; the game ID and the dependencies are read by the reader of the nested
// type.
Result<void> json_read(json::Node in, DependencyCheckArgs& out) {
  json::ObjectReader r(in, "DependencyCheckArgs");
  r.required("request", out.request);
  return r.finish();
}

// The common reader of a required text argument. A missing key and a value of another type give
// the same error, naming the key. An empty string is accepted here and left to the lookup that
// uses it.
Result<std::string> text(const json::Value& arguments, std::string_view key) {
  const auto* value = arguments.find(key);
  if (value == nullptr || !value->is_string())
    return std::unexpected(AppError::invalid(fmt::format("缺少参数 {}", key))
        .keyed("agent.argument_missing", {{"name", std::string(key)}}));
  return value->as_string();
}

// Errors of other kinds pass through unchanged. For a conflict, the new text is the old detail, a
// line break and the advice, while key and arguments are copied from the original so that the
// translated message stays the same.
AppError library_install_commit_error(AppError error) {
  if (!error.is(error::Kind::Conflict)) return error;
  // The advice is for the model; the window keeps the refusal's own key and words.
  const auto shown = error.presentation();
  return AppError::conflict(fmt::format("{}\n{}", error.detail(), kCommitAdvice))
      .keyed(shown.key, {shown.args.begin(), shown.args.end()});
}

// For the two tools outside InstallTool, which do not go through its frame and must make the
// workspace check themselves.
Result<void> check_workspace_target(const tools::ToolContext& context, std::string_view game_id) {
  return workspace_admits(context.scope, context.engine.db(), game_id);
}

// An absent key means no suggestion. A key that is present is read in full, so an explicit null
// goes to the reader and is not taken as absent.
Result<std::optional<mod_organization::OrganizationSuggestion>> suggestion(const json::Value& arguments) {
  const auto* value = arguments.find("organization");
  if (value == nullptr) return std::nullopt;
  return TVL_TRY(json::from_value<mod_organization::OrganizationSuggestion>(*value));
}

// Inspects the install anew and allows the call if it is what the inspection recommends. Callers
// pass the checked arguments of a Subject, where IDs missing from the call may have been filled
// in.
Result<void> check_uninstall_action(const transaction::FileEngine& engine, const json::Value& arguments, bool rollback,
                                    const install::InspectionLimits* limits) {
  // Skips the check when no install is named. An uninstall is skipped without game_id; a rollback
  // is skipped when both IDs are absent, as for a plain file transaction. A rollback with just one
  // of them continues and fails at the text() call for the other.
  if (!has_key(arguments, "game_id") && (!rollback || !has_key(arguments, "install_id"))) return {};
  const auto game_id = TVL_TRY(text(arguments, "game_id"));
  const auto install_id = TVL_TRY(text(arguments, "install_id"));
  // A null limits pointer selects the overload without limits, which is what the preparations use.
  const auto inspection = TVL_TRY(limits != nullptr ? install::inspect_install(engine, install_id, *limits)
                                                    : install::inspect_install(engine, install_id));
  if (inspection.game_id != game_id) return std::unexpected(AppError::not_found("安装记录不属于目标游戏"));
  const auto& reconciliation = inspection.reconciliation;
  const auto& action = reconciliation.recommended_action;
  if (!rollback) {
    if (action == "safe_uninstall") return {};
    return std::unexpected(recheck(reconciliation));
  }
  if (action == "rollback_install" || action == "rollback_replacement") {
    const auto transaction_id = TVL_TRY(text(arguments, "transaction_id"));
    // The transaction in the call must be the very one the inspection recommends. Another
    // transaction of the same install does not pass.
    const bool named = reconciliation.rollback_transaction_id == transaction_id;
    // Every file must be in the state "owned"; a single file in any other state refuses the
    // rollback. An install with no files passes this test, as all_of is true for an empty range.
    const bool owned = std::ranges::all_of(inspection.files, [](const auto& f) { return f.state == "owned"; });
    // Sharing matters for a replacement alone. If one file also belongs to another install,
    // "rollback_replacement" is refused, while "rollback_install" passes this condition.
    const bool unshared = action != "rollback_replacement" ||
                          std::ranges::none_of(inspection.files, [](const auto& f) { return !f.other_install_ids.empty(); });
    if (named && owned && unshared) return {};
  }
  // Reached by a rollback that failed a condition and by any other recommended action. The refusal
  // carries the reasons of the inspection.
  return std::unexpected(recheck(reconciliation));
}

// Registers the 11 names of kNames and then the two separate tools. The services are copied once
// and shared by all InstallTool objects. The first refused registration ends the function with its
// error, and the tools after it are not registered.
Result<void> register_tools(const tools::ToolRegistry& registry, const InstallServices& services) {
  const auto shared = std::make_shared<const InstallServices>(services);
  for (auto name : kNames) TVL_TRY(registry.register_tool(std::make_shared<InstallTool>(std::string(name), shared)));
  TVL_TRY(registry.register_tool(std::make_shared<CheckModrinthDependencies>()));
  return registry.register_tool(std::make_shared<VerifyInstallFiles>());
}

}  // namespace tvl::agent::install_tools
