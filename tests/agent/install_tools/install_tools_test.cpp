// The install tools over a real database, archives made by the real 7zz
// and the file engine with its participants in start-up order: the frame's
// checks, the commit of reviewed plans, the uninstall action check that
// keeps an overwriting install from being trashed, rollbacks bounded by the
// conversation's workspace, and committed plans reported as committed.

#include "agent/install_tools/install_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../mods/install_library/library_world.h"
#include "agent/tools/registry.h"
#include "agent/tools/schema.h"
#include "base/paths/paths.h"
#include "engine_fixture.h"
#include "files/trash/trash.h"
#include "golden.h"
#include "json_text.h"
#include "mods/artifacts/catalog.h"
#include "mods/install/managed_installs.h"
#include "mods/install/records.h"
#include "mods/install/staging.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_inspection/inspection.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_replacement/ownership.h"
#include "mods/mod_management/managed_list.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::agent::install_tools {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using json::Value;
using sources::resolutions::ResolutionScope;
using test::IsError;
using test::IsErrorKind;
using test::json_of;

// The refusal for a game outside the conversation's workspace. conv_a holds game_1 and conv_b
// holds game_2, so the tests provoke it by naming the other one's game or a record that belongs to
// it.
constexpr std::string_view kTarget = "请明确提供当前工作区中的目标游戏 ID";
// Opens the refusal that reasons() completes with the findings of the current inspection.
constexpr std::string_view kRecheck = "当前安装记录需要重新核对：";

// The order of the participants is part of what is tested: replacement, library, trash, then
// staging. Trash gets its ownership checks as function pointers from the replacement code, so a
// trash operation can refuse paths that an install owns.
test::EngineSetup startup_order() {
  test::EngineSetup setup;
  trash::OwnershipChecks checks;
  checks.verify_unowned_paths = &install::replacement::verify_unowned_paths;
  checks.validate_trash_restore_ownership = &install::replacement::validate_trash_restore_ownership;
  setup.participants = {install::replacement::make_participant(), install::library::make_participant(),
                        trash::make_participant(checks), install::make_staging_participant()};
  return setup;
}

// Keeps the order in which the members are stored, so a comparison with a list checks the order of
// the keys as well as their presence.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

// Two registered games with the same adapter, conversations whose
// workspaces hold one of them each, and the tools registered as start-up
// registers them.
class InstallTools : public test::EngineFixture {
 protected:
  // The base registers no games, because SetUp inserts two with an adapter of its own. The
  // function startup_order itself is handed over, not its result.
  InstallTools() : EngineFixture({.games = {}, .setup = startup_order}) {}

  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function, so this macro is needed
    // to stop here too.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    // Skipping leaves SetUp before any game or tool is registered; GoogleTest then does not run
    // the test body.
    if (!test::find_real_7zz()) GTEST_SKIP() << "no 7zz";
    auto& sz = test::SevenZipStandIn::instance();
    env_.set_resource_dir(sz.resource_dir());
    sz.use(test::SevenZipStandIn::Real);
    auto adapter = install::library::test_world::library_adapter();
    // The added type and its Manual rule let install_args map files one by one to places under the
    // game root, beside the adapter's own types such as "data" and "fomod".
    adapter.mod_types.push_back({"loose", "Loose", "game", {}, ""});
    adapter.archive_rules.push_back({"loose", plugins::ArchiveLayout::Manual, std::nullopt, {}, ""});
    TVL_ASSERT_OK(test::rows::insert_plugin(
        db(), {.slug = "base", .name = "Base", .enabled = true, .validated = true,
               .adapter_json = TVL_MUST(json::to_text(adapter))}));
    game_ = base_ / "game";
    other_ = base_ / "other";
    // Both games use the same adapter and differ in root and id, so a refusal between them comes
    // from ownership or the workspace, not from a missing mod type.
    for (const auto& [id, name, root] : {std::tuple{"game_1", "Game", game_}, std::tuple{"game_2", "Other", other_}}) {
      fs::create_directories(root / "Data");
      TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = id, .name = name, .slug = "base", .root_path = root,
                                                   .platform = "linux", .adapter_slug = "base",
                                                   .adapter_version = "1.0.0"}));
    }
    // The workspace lists are what bind a conversation to its games. The desktop and MCP contexts
    // carry no such list, so they can name either game.
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_a", .workspace_game_ids_json = R"(["game_1"])"}));
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_b", .workspace_game_ids_json = R"(["game_2"])"}));
    TVL_ASSERT_OK(register_tools(registry_));
  }

  tools::ToolContext context(ResolutionScope scope) const { return {.scope = std::move(scope), .engine = engine()}; }
  tools::ToolContext desktop() const { return context(ResolutionScope::desktop()); }
  tools::ToolContext conv_a() const { return context(ResolutionScope::conversation("conv_a")); }
  tools::ToolContext conv_b() const { return context(ResolutionScope::conversation("conv_b")); }
  tools::ToolContext mcp() const { return context(ResolutionScope::mcp_session("s1")); }

  tools::SharedTool tool(std::string_view name) const { return TVL_MUST(registry_.get(name)); }
  Result<tools::PreparedTool> prepare(std::string_view name, const tools::ToolContext& c, const Value& args) const {
    return tool(name)->prepare(c, args);
  }
  // Runs both halves with the same context and arguments. A refusal in prepare is returned before
  // execute, so a test that must know which half refused calls them separately.
  Result<Value> call(std::string_view name, const tools::ToolContext& c, const Value& args) const {
    auto prepared = TVL_TRY(tool(name)->prepare(c, args));
    return tool(name)->execute(c, args, std::move(prepared));
  }

  // install_mod arguments for a zip of `files` in the downloads folder, each
  // mapped to its own name under the game root.
  Value install_args(const std::map<std::string, std::string>& files, const std::string& tag,
                     const std::string& game = "game_1") {
    // The tag names the zip as well as the mod, so installs in one test need different tags to
    // keep their archives apart.
    const auto payload = layout().downloads() / (tag + ".zip");
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(test::make_zip(base_, files, payload));
    auto mappings = Value::array();
    for (const auto& [path, _] : files) mappings.push_back(tools::object({{"source", path}, {"destination", path}}));
    return tools::object({{"request", tools::object({{"gameId", game},
                                                      {"artifactPath", payload.string()},
                                                      {"filename", payload.filename().string()},
                                                      {"name", "Mod " + tag},
                                                      {"modType", "loose"},
                                                      {"mappings", std::move(mappings)}})}});
  }

  struct Installed {
    std::string install_id;
    std::string transaction_id;
  };
  // Installed through install_mod from the desktop.
  Installed installed(const std::map<std::string, std::string>& files, const std::string& tag,
                      const std::string& game = "game_1") {
    auto result = call("install_mod", desktop(), install_args(files, tag, game));
    TVL_EXPECT_OK(result);
    // On failure both ids stay empty; callers assert on an id before building arguments from it.
    if (!result) return {};
    const auto& preview = *result->find("preview");
    return {preview.find("installId")->as_string(), preview.find("plan")->find("id")->as_string()};
  }

  std::string install_status(const std::string& id) {
    return query<std::string>("SELECT status FROM installs WHERE id=?1", id);
  }
  // Builds the refusal the tools should give from a fresh inspection. With the reasons "a" and "b"
  // the result is kRecheck followed by "a；b"; with none it is the bare prefix. The text follows
  // the state of the files and records at the moment of the call, so take it in the same state as
  // the refused call.
  std::string reasons(const std::string& install_id) {
    auto inspection = TVL_MUST(install::inspect_install(engine(), install_id));
    std::string out(kRecheck);
    for (std::size_t i = 0; i < inspection.reconciliation.reasons.size(); ++i)
      out += (i ? "；" : "") + inspection.reconciliation.reasons[i];
    return out;
  }

  // A library entry of game_1 filed from a real zip.
  mod_library::LibraryEntry library_entry(const std::map<std::string, std::string>& files) {
    const fs::path archive = base_ / "lib-src" / "mod.zip";
    EXPECT_TRUE(test::make_zip(base_, files, archive));
    // Hash and size are taken from the same bytes that are written to the staged copy, so the
    // description agrees with the file that is ingested.
    const std::string content = test::read_file(archive);
    mod_library::ArchiveDescription d;
    d.id = util::random_uuid();
    // The staged copy sits in a folder of its own under staging/imports, named by a random id, so
    // two entries made from the same "mod.zip" do not meet.
    const fs::path dir = layout().staging() / "imports" / util::random_uuid();
    fs::create_directories(dir);
    d.source = dir / "mod.zip";
    test::write_file(d.source, content);
    d.filename = "mod.zip";
    d.sha256 = util::sha256_bytes(content);
    d.size = static_cast<std::int64_t>(content.size());
    auto entry = mod_library::ingest_import(engine(), d, "Game", std::string_view("game_1"));
    TVL_EXPECT_OK(entry);
    // An entry with an empty id stands for failure, and callers assert on the id.
    return entry ? *entry : mod_library::LibraryEntry{};
  }

  // A Modrinth download of `files` (version `version` of project PrX)
  // recorded in the catalog, and install_mod arguments for it that replace
  // `replaces` when given.
  Value modrinth_args(const std::map<std::string, std::string>& files, const std::string& version,
                      const std::optional<std::string>& replaces) {
    download::DownloadArtifact a;
    a.id = util::random_uuid();
    a.filename = "x.zip";
    // The id in front keeps two downloads of "x.zip" apart, as when a test fetches two versions of
    // one project.
    a.path = layout().downloads() / (a.id + "-x.zip");
    EXPECT_TRUE(test::make_zip(base_, files, a.path));
    const std::string content = test::read_file(a.path);
    a.size = content.size();
    a.sha256 = util::sha256_bytes(content);
    // The record ties the file to its project and version. Both versions in the replacement test
    // share the project PrX, and the second names the install it replaces.
    TVL_EXPECT_OK(artifacts::record_with_metadata(engine(), a, {"modrinth", "PrX", version, "X", version}));
    // Reused for its mappings and type. The zip it builds under "unused" is not the one installed,
    // since artifactPath is pointed at the recorded download below.
    auto args = install_args(files, "unused");
    auto& request = *args.find("request");
    request.set("artifactPath", a.path.string());
    request.set("filename", "x.zip");
    request.set("name", "Mod X");
    if (replaces) request.set("replaceInstallId", *replaces);
    return args;
  }

  tools::ToolRegistry registry_;
  fs::path other_;
};

// The golden file covers the full definitions; the table repeats the byte length of each
// description so that a changed character shows even if the golden file changed with it.
TEST_F(InstallTools, DefinitionsMatchTheGoldenFileAndTheirFixedTexts) {
  EXPECT_EQ(registry_.names().size(), 13u);
  test::expect_golden("agent_tools/install_tools.json", test::registry_definitions(registry_));
  // Byte lengths of the fixed descriptions catch a mangled character.
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {"list_mod_library", 172},      {"match_mod_install", 505},  {"install_library_mod", 703},
      {"bind_mod_library_entry", 126}, {"forget_uninstalled_mod", 285}, {"plan_install", 654},
      {"install_mod", 654},           {"list_installs", 352},     {"inspect_install", 376},
      {"uninstall_mod", 176},         {"rollback_transaction", 231}, {"check_modrinth_dependencies", 500},
      {"verify_install_files", 344}};
  for (const auto& [name, bytes] : lengths) {
    SCOPED_TRACE(name);
    const auto d = tool(name)->definition();
    EXPECT_EQ(d.description.size(), bytes);
    // Only these three tools accept an organization, and none of them may require it.
    const bool organized = name == "install_library_mod" || name == "plan_install" || name == "install_mod";
    EXPECT_EQ(d.parameters.find("properties")->find("organization") != nullptr, organized);
    for (const auto& required : d.parameters.find("required")->items()) EXPECT_NE(required.as_string(), "organization");
    // The effect separates tools that alter something from those that read. plan_install counts as
    // ReadOnly although it stores a plan, because it never applies one.
    const bool changes = name == "install_library_mod" || name == "bind_mod_library_entry" ||
                         name == "forget_uninstalled_mod" || name == "install_mod" || name == "uninstall_mod" ||
                         name == "rollback_transaction";
    EXPECT_EQ(d.effect, changes ? tools::Effect::Change : tools::Effect::ReadOnly);
  }
  // A second registration stops at the first name already there.
  EXPECT_THAT(register_tools(registry_), IsError(Kind::Conflict, "工具名冲突: list_mod_library"));
}

// Each row goes through call(), so it may be refused by either half. The order of the checks shows
// in the rows: a request for game_2 from conv_a gets the workspace refusal even when its other
// fields are missing, while the same sort of incomplete request for an allowed game is a Json
// error.
TEST_F(InstallTools, BadArgumentsAndForeignGamesAreRefusedBeforeAnythingIsStored) {
  enum class From { Desktop, ConvA, Mcp };
  struct Case {
    std::string_view tool;
    From from;
    std::string args;
    Kind kind;
    std::string text;  // empty: any message of the kind
  } cases[] = {
      {"list_installs", From::ConvA, R"({"game_id":"game_2"})", Kind::Invalid, std::string(kTarget)},
      {"list_installs", From::ConvA, R"({})", Kind::Invalid, "缺少参数 game_id"},
      {"list_installs", From::ConvA, R"({"game_id":7})", Kind::Invalid, "缺少参数 game_id"},
      {"list_installs", From::Desktop, R"({"game_id":"game_9"})", Kind::NotFound, ""},
      {"list_mod_library", From::Mcp, R"({"game_id":"game_9"})", Kind::NotFound, ""},
      {"install_mod", From::ConvA, R"({"request":{"gameId":"game_2"}})", Kind::Invalid, std::string(kTarget)},
      {"install_mod", From::Mcp, R"({"request":"x"})", Kind::Json, ""},
      // A record written as the array of its values names its game too.
      {"install_mod", From::ConvA, R"({"request":["game_2","a","a","n","loose"]})", Kind::Invalid,
       std::string(kTarget)},
      {"plan_install", From::ConvA, R"({"request":["game_2","a","a","n","loose"]})", Kind::Invalid,
       std::string(kTarget)},
      {"inspect_install", From::ConvA, R"(["game_2","i"])", Kind::Invalid, std::string(kTarget)},
      {"install_mod", From::Mcp, R"({})", Kind::Json, ""},
      {"install_mod", From::Desktop,
       R"({"request":{"gameId":"game_1","artifactPath":"a","filename":"a","name":"n","modType":"fomod","fomodSelection":"manual"}})",
       Kind::Json, ""},
      {"install_mod", From::Desktop,
       R"({"request":{"gameId":"game_1","artifactPath":"a","filename":"a","name":"n","modType":"loose","mappings":[{"source":"a","destination":"b","priority":1}]}})",
       Kind::Json, ""},
      {"install_mod", From::Desktop,
       R"({"request":{"gameId":"game_1","artifactPath":"a","filename":"a","name":"n","modType":"loose"},"organization":null})",
       Kind::Json, ""},
      {"install_mod", From::Desktop,
       R"({"request":{"gameId":"game_1","artifactPath":"a","filename":"a","name":"n","modType":"loose"},"organization":{"displayName":"x"}})",
       Kind::Json, ""},
      {"plan_install", From::ConvA, R"({"request":{"gameId":"game_1","artifactPath":"a","filename":"a","name":"n"}})",
       Kind::Json, ""},
      {"install_library_mod", From::ConvA, R"({"request":"game_1"})", Kind::Json, ""},
      {"install_library_mod", From::ConvA, R"({"request":{"gameId":"game_2","artifactId":"x","mode":"adapter"}})",
       Kind::Invalid, std::string(kTarget)},
      {"uninstall_mod", From::Desktop, R"({"game_id":"game_1"})", Kind::Invalid, "缺少参数 install_id"},
      {"uninstall_mod", From::Desktop, R"({"install_id":"inst_none"})", Kind::NotFound, ""},
      {"rollback_transaction", From::Desktop, R"({"game_id":"game_1"})", Kind::Invalid, "缺少参数 install_id"},
      {"rollback_transaction", From::Desktop, R"({})", Kind::Invalid, "缺少参数 transaction_id"},
      // A change removed since it was listed: not found, in words, from the agent and from outside.
      {"rollback_transaction", From::Desktop, R"({"transaction_id":"txn_none"})", Kind::NotFound,
       "没有这项更改的记录，不能回滚"},
      {"rollback_transaction", From::Mcp, R"({"transaction_id":"txn_none"})", Kind::NotFound,
       "没有这项更改的记录，不能回滚"},
      {"inspect_install", From::Desktop, R"({"game_id":"game_1","install_id":"i","extra":1})", Kind::Json, ""},
      {"inspect_install", From::Desktop, R"({"game_id":"game_1"})", Kind::Json, ""},
      {"forget_uninstalled_mod", From::Desktop, R"({"install_id":"i"})", Kind::Invalid, "缺少参数 game_id"},
      {"bind_mod_library_entry", From::Desktop, R"({"game_id":"game_1","artifact_id":"nope"})", Kind::NotFound,
       "此游戏没有对应的库条目"},
      {"match_mod_install", From::ConvA, R"({"game_id":"game_1"})", Kind::Invalid, "缺少参数 artifact_id"},
      {"verify_install_files", From::ConvA, R"({"game_id":"game_2","install_id":"i"})", Kind::Invalid,
       std::string(kTarget)},
      {"verify_install_files", From::Desktop, R"({"game_id":"game_1","install_id":"i","more":1})", Kind::Json, ""},
      {"verify_install_files", From::Desktop, fmt::format(R"({{"game_id":"game_1","install_id":"{}"}})", std::string(129, 'i')),
       Kind::Invalid, "游戏或安装记录 ID 无效"},
      {"check_modrinth_dependencies", From::Desktop, R"({"request":{"gameId":"game_1"}})", Kind::Json, ""},
      {"check_modrinth_dependencies", From::Desktop, R"({"request":{"gameId":"game_1","dependencies":null,"x":1}})",
       Kind::Json, ""},
      {"check_modrinth_dependencies", From::ConvA, R"({"request":{"gameId":"game_2","dependencies":null}})",
       Kind::Invalid, std::string(kTarget)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args));
    const auto ctx = c.from == From::Desktop ? desktop() : c.from == From::ConvA ? conv_a() : mcp();
    const auto result = call(c.tool, ctx, json_of(c.args));
    // Rows without a text compare only the kind, because the message comes from the JSON reader or
    // another layer whose wording is not fixed here.
    if (c.text.empty()) {
      EXPECT_THAT(result, IsErrorKind(c.kind));
    } else {
      EXPECT_THAT(result, IsError(c.kind, c.text));
    }
  }
  // No plan and no install may remain from the rows above, including those that got as far as a
  // known game.
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("installs"), 0);

  // A cancelled call stops before reading anything, even a foreign game.
  auto cancelled = conv_a();
  // The foreign game would otherwise bring the workspace refusal, so Cancelled proves that the
  // cancel check comes first.
  cancelled.cancel.cancel();
  EXPECT_THAT(prepare("install_mod", cancelled, json_of(R"({"request":{"gameId":"game_2"}})")),
              IsErrorKind(Kind::Cancelled));
  // Called without prepare, with an empty prepared value, to show that execute checks for
  // cancellation itself.
  EXPECT_THAT(tool("list_installs")->execute(cancelled, json_of(R"({"game_id":"game_1"})"), {}),
              IsErrorKind(Kind::Cancelled));
}

TEST_F(InstallTools, AnInstallThatOverwroteAGameFileIsNeverTrashedButRolledBack) {
  // Written before the install so that the mod's a.txt replaces a file of the game. This is what
  // turns the recommended action from an uninstall into a rollback.
  test::write_file(game_ / "a.txt", "original");
  const auto install = installed({{"a.txt", "new"}}, "over");
  ASSERT_FALSE(install.install_id.empty());
  EXPECT_EQ(install_status(install.install_id), "enabled");
  const auto expected = reasons(install.install_id);
  // More than the bare prefix means that the inspection gave at least one reason; otherwise the
  // later comparisons would prove little.
  EXPECT_NE(expected, kRecheck);

  // The model is told the rollback that restores the original, by its
  // transaction, with or without the game named; the window reads it keyed.
  const std::string instead = fmt::format(
      "此安装覆盖了游戏原有的文件，不能卸载；请改用 rollback_transaction 回滚其安装事务以恢复原文件"
      "（transaction_id {}，game_id game_1，install_id {}）",
      install.transaction_id, install.install_id);
  // Three contexts with two argument forms make six calls. The triple brace in the format prints
  // one "{" followed by the named part, so the forms are {"install_id":...} and
  // {"game_id":"game_1","install_id":...}.
  for (const auto& ctx : {desktop(), conv_a(), mcp()}) {
    for (const auto* named : {"", R"("game_id":"game_1",)"}) {
      SCOPED_TRACE(named);
      const auto refused =
          call("uninstall_mod", ctx, json_of(fmt::format(R"({{{}"install_id":"{}"}})", named, install.install_id)));
      EXPECT_THAT(refused, IsError(Kind::Conflict, instead));
      // error() may only be read from a failed result, so this guard keeps a wrong success from
      // breaking the test run.
      if (!refused) {
        EXPECT_EQ(refused.error().presentation().key, "install.uninstall_roll_back_instead");
        EXPECT_EQ(refused.error().presentation().args.at("transaction"), install.transaction_id);
      }
    }
  }
  // The refusal has to come before an uninstall is planned: no uninstall transaction is linked,
  // nothing is in the trash and the mod's file still stands.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM install_transactions WHERE action='uninstall'"), 0);
  EXPECT_EQ(count("trash_items"), 0);
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "new");
  // Outside the workspace, although no game is named.
  EXPECT_THAT(call("uninstall_mod", conv_b(), json_of(fmt::format(R"({{"install_id":"{}"}})", install.install_id))),
              IsError(Kind::Invalid, kTarget));
  // The desktop may name game_2, so the workspace check passes and the mismatch between record and
  // game answers instead.
  EXPECT_THAT(call("uninstall_mod", desktop(),
                   json_of(fmt::format(R"({{"game_id":"game_2","install_id":"{}"}})", install.install_id))),
              IsError(Kind::NotFound, "安装记录不属于目标游戏"));

  // An install named without its game is refused, not guessed.
  EXPECT_THAT(call("rollback_transaction", desktop(),
                   json_of(fmt::format(R"({{"transaction_id":"{}","install_id":"{}"}})", install.transaction_id,
                                       install.install_id))),
              IsError(Kind::Invalid, "缺少参数 game_id"));
  // Another committed transaction named for this install is not the one.
  const auto unrelated = installed({{"z.txt", "z"}}, "unrelated");
  // Both ids are valid and committed, but they do not belong together. The refusal carries the
  // reasons of the install that was named, and the unrelated transaction stays committed.
  EXPECT_THAT(call("rollback_transaction", desktop(),
                   json_of(fmt::format(R"({{"transaction_id":"{}","game_id":"game_1","install_id":"{}"}})",
                                       unrelated.transaction_id, install.install_id))),
              IsError(Kind::Conflict, expected));
  EXPECT_EQ(status_of(unrelated.transaction_id), "committed");

  // With only the transaction, from the conversation whose workspace holds
  // the game: the preview shows the original plan, and the original returns.
  const auto args = json_of(fmt::format(R"({{"transaction_id":"{}"}})", install.transaction_id));
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("rollback_transaction", conv_a(), args));
  // A rollback undoes an existing transaction, so there is no new plan to approve; the preview
  // carries the original plan instead.
  EXPECT_FALSE(prepared.plan);
  EXPECT_EQ(prepared.effect, tools::Effect::Change);
  EXPECT_EQ(keys(prepared.preview), (std::vector<std::string>{"action", "originalPlan"}));
  EXPECT_EQ(prepared.preview.find("originalPlan")->find("id")->as_string(), install.transaction_id);
  TVL_ASSIGN_OR_FAIL(auto done, tool("rollback_transaction")->execute(conv_a(), args, std::move(prepared)));
  EXPECT_EQ(done, json_of(R"({"status":"rolled_back"})"));
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "original");
  // Files, install record and transaction have to change together: "new" becomes "original" again,
  // and both statuses become rolled_back.
  EXPECT_EQ(install_status(install.install_id), "rolled_back");
  EXPECT_EQ(status_of(install.transaction_id), "rolled_back");

  // Again: the install it points at no longer recommends a rollback.
  EXPECT_THAT(call("rollback_transaction", conv_a(), args), IsError(Kind::Conflict, reasons(install.install_id)));
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "original");
}

// A transaction made by plan_file_ops has no install to inspect, so the state of the transaction
// alone decides: planned is refused, committed is undone, and rolled back is refused with a
// message of its own.
TEST_F(InstallTools, APlanLinkedToNoInstallIsRolledBackByTheEnginesOwnRules) {
  test::write_file(game_ / "src.txt", "s");
  const std::vector<transaction::FileOp> ops = {transaction::FileOp::copy(game_ / "src.txt", game_ / "copy.txt")};
  TVL_ASSIGN_OR_FAIL(auto plan, engine().plan_file_ops(ops, "copy"));
  const auto args = json_of(fmt::format(R"({{"transaction_id":"{}"}})", plan.id));
  // Never applied: the engine refuses.
  EXPECT_THAT(call("rollback_transaction", desktop(), args), IsError(Kind::Conflict, "此事务尚未开始执行"));
  TVL_ASSERT_OK(apply(plan.id));
  EXPECT_EQ(test::read_file(game_ / "copy.txt"), "s");
  // The transaction names no game, so a conversation may roll it back without meeting the
  // workspace check.
  TVL_ASSIGN_OR_FAIL(auto done, call("rollback_transaction", conv_a(), args));
  EXPECT_EQ(done, json_of(R"({"status":"rolled_back"})"));
  EXPECT_FALSE(fs::exists(game_ / "copy.txt"));
  // A second rollback changes nothing and is told so, as the window is.
  EXPECT_THAT(call("rollback_transaction", conv_a(), args), IsError(Kind::Conflict, "此更改已回滚，无需再次回滚"));
  EXPECT_EQ(test::read_file(game_ / "src.txt"), "s");

  // A transaction that names its game is held to the workspace.
  TVL_ASSIGN_OR_FAIL(auto named, engine().plan_file_ops(ops, "copy again"));
  TVL_ASSERT_OK(apply(named.id));
  // The game is written straight into the row. conv_b holds game_2, so the rollback that conv_a
  // was allowed above is now refused for conv_b, and the transaction stays committed.
  run("UPDATE file_transactions SET game_id='game_1' WHERE id=?1", named.id);
  EXPECT_THAT(call("rollback_transaction", conv_b(), json_of(fmt::format(R"({{"transaction_id":"{}"}})", named.id))),
              IsError(Kind::Invalid, kTarget));
  EXPECT_EQ(status_of(named.id), "committed");
}

// A change start-up could not undo in full (the user's file stands where it
// put its own): the agent's rollback is refused as the window's is, naming
// the file, and finishes once the file is gone; then it is told the change
// was rolled back already.
TEST_F(InstallTools, AChangeNotFullyUndoneIsRefusedAsInTheWindowUntilItsCauseIsGone) {
  test::write_file(game_ / "src.txt", "s");
  const std::vector<transaction::FileOp> ops = {transaction::FileOp::copy(game_ / "src.txt", game_ / "copy.txt")};
  TVL_ASSIGN_OR_FAIL(auto plan, engine().plan_file_ops(ops, "copy"));
  TVL_ASSERT_OK(apply(plan.id));
  // Stopped as its rollback began; the user saved a file of their own there.
  run("UPDATE file_transactions SET status='rolling_back' WHERE id=?1", plan.id);
  // The copy held "s" and is replaced by a file holding "mine", so recovery cannot take the file
  // at that path for its own and must leave it.
  fs::remove(game_ / "copy.txt");
  test::write_file(game_ / "copy.txt", "mine");
  // Recovery picks up the row in rolling_back. It succeeds as a call although the change could not
  // be undone in full; the status tells the difference.
  TVL_ASSERT_OK(engine().recover_interrupted());
  ASSERT_EQ(status_of(plan.id), "partly_rolled_back");
  const auto args = json_of(fmt::format(R"({{"transaction_id":"{}"}})", plan.id));
  const auto refused = call("rollback_transaction", conv_a(), args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().presentation().key, "transaction.not_fully_undone");
  // The message has to name the blocking path, because removing that file is what lets the next
  // rollback finish.
  EXPECT_NE(refused.error().display().find((game_ / "copy.txt").string()), std::string::npos) << refused.error().display();
  EXPECT_EQ(test::read_file(game_ / "copy.txt"), "mine");
  fs::remove(game_ / "copy.txt");
  TVL_ASSIGN_OR_FAIL(auto done, call("rollback_transaction", conv_a(), args));
  EXPECT_EQ(done, json_of(R"({"status":"rolled_back"})"));
  EXPECT_EQ(status_of(plan.id), "rolled_back");
  const auto again = call("rollback_transaction", conv_a(), args);
  ASSERT_FALSE(again);
  // The same tool and arguments now give another key: after the finished rollback the transaction
  // counts as already rolled back, no longer as not fully undone.
  EXPECT_EQ(again.error().presentation().key, "transaction.already_rolled_back");
}

TEST_F(InstallTools, AReplacementIsRolledBackByItsTransactionAloneRestoringTheOldVersion) {
  // The first version brings a.txt and old.txt, the second a.txt and new.txt. One file is
  // therefore overwritten, one removed and one added, and the rollback has to reverse all three.
  TVL_ASSIGN_OR_FAIL(auto first, call("install_mod", desktop(), modrinth_args({{"a.txt", "1"}, {"old.txt", "o"}}, "Ve1", std::nullopt)));
  const auto first_id = first.find("preview")->find("installId")->as_string();
  TVL_ASSIGN_OR_FAIL(auto second, call("install_mod", desktop(), modrinth_args({{"a.txt", "2"}, {"new.txt", "n"}}, "Ve2", first_id)));
  const auto second_id = second.find("preview")->find("installId")->as_string();
  // The transaction of the replacement covers both the removal of the old version and the
  // deployment of the new one, so its id is all the rollback needs.
  const auto second_txn = second.find("plan")->find("id")->as_string();
  EXPECT_EQ(install_status(first_id), "superseded");
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "2");
  EXPECT_FALSE(fs::exists(game_ / "old.txt"));
  // The superseded version points at the replacement, not at a rollback.
  EXPECT_THAT(call("rollback_transaction", conv_a(),
                   json_of(fmt::format(R"({{"transaction_id":"{}","game_id":"game_1","install_id":"{}"}})",
                                       first.find("plan")->find("id")->as_string(), first_id))),
              IsErrorKind(Kind::Conflict));

  // One call restores the files and both records: a.txt goes from "2" back to "1", old.txt
  // returns, new.txt goes, the first install is enabled again and the second is rolled_back.
  TVL_ASSIGN_OR_FAIL(auto done, call("rollback_transaction", conv_a(), json_of(fmt::format(R"({{"transaction_id":"{}"}})", second_txn))));
  EXPECT_EQ(done, json_of(R"({"status":"rolled_back"})"));
  EXPECT_EQ(install_status(first_id), "enabled");
  EXPECT_EQ(install_status(second_id), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "1");
  EXPECT_EQ(test::read_file(game_ / "old.txt"), "o");
  EXPECT_FALSE(fs::exists(game_ / "new.txt"));
}

TEST_F(InstallTools, AnUnboundLibraryEntryIsBoundOnlyAsApproved) {
  const fs::path pak = base_ / "Mod.pak";
  test::write_file(pak, "pak bytes");
  mod_library::ArchiveDescription d;
  d.id = util::random_uuid();
  const fs::path dir = layout().staging() / "imports" / util::random_uuid();
  fs::create_directories(dir);
  d.source = dir / "Mod.pak";
  test::write_file(d.source, "pak bytes");
  d.filename = "Mod.pak";
  d.sha256 = util::sha256_bytes("pak bytes");
  // The length of "pak bytes", which has to agree with the staged file just as the hash does.
  d.size = 9;
  // Filed under a game's name but without a game id, so the entry starts unbound. The name "Game"
  // is what lets game_1 claim it and keeps game_2 out.
  TVL_ASSIGN_OR_FAIL(auto entry, mod_library::ingest_import(engine(), d, "Game", std::nullopt));
  EXPECT_FALSE(entry.game_id);
  const auto args = json_of(fmt::format(R"({{"game_id":"game_1","artifact_id":"{}"}})", entry.id));
  // Another game's name: no such entry there.
  EXPECT_THAT(prepare("bind_mod_library_entry", desktop(),
                      json_of(fmt::format(R"({{"game_id":"game_2","artifact_id":"{}"}})", entry.id))),
              IsError(Kind::NotFound, "此游戏没有对应的库条目"));
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("bind_mod_library_entry", conv_a(), args));
  // Binding touches only the library record, so there is no file plan; the preview spells out
  // which file goes to which game and root, and execute holds the call to it.
  EXPECT_FALSE(prepared.plan);
  EXPECT_EQ(prepared.preview, tools::object({{"artifactId", entry.id},
                                             {"filename", "Mod.pak"},
                                             {"gameId", "game_1"},
                                             {"gameName", "Game"},
                                             {"gameRoot", game_.string()}}));
  // The approval is passed by copy and stays usable. A call with another artifact is Denied, and
  // the game id of the entry is still NULL afterwards.
  EXPECT_THAT(tool("bind_mod_library_entry")->execute(conv_a(), json_of(R"({"game_id":"game_1","artifact_id":"x"})"), prepared),
              IsError(Kind::Denied, "归属与批准的游戏或文件不符"));
  EXPECT_EQ(query<std::optional<std::string>>("SELECT game_id FROM mod_library_entries WHERE id=?1", entry.id),
            std::nullopt);
  TVL_ASSIGN_OR_FAIL(auto bound, tool("bind_mod_library_entry")->execute(conv_a(), args, prepared));
  EXPECT_EQ(bound.find("gameId")->as_string(), "game_1");
  EXPECT_EQ(bound.find("artifactId")->as_string(), entry.id);
}

TEST_F(InstallTools, ARollbackStaysInsideTheWorkspaceAndWhatInspectionPointsAt) {
  // Both installs go through the desktop, which has no workspace, so one lands in each game before
  // conv_a tries to undo them.
  const auto foreign = installed({{"b.txt", "b"}}, "foreign", "game_2");
  const auto own = installed({{"c.txt", "c"}}, "own");
  ASSERT_FALSE(foreign.transaction_id.empty());
  ASSERT_FALSE(own.transaction_id.empty());
  EXPECT_THAT(call("rollback_transaction", conv_a(), json_of(fmt::format(R"({{"transaction_id":"{}"}})", foreign.transaction_id))),
              IsError(Kind::Invalid, kTarget));
  // Its own game's install recommends a safe uninstall, not a rollback.
  const auto own_args = json_of(fmt::format(R"({{"transaction_id":"{}"}})", own.transaction_id));
  // This install added c.txt without overwriting anything, so inspection points at an uninstall.
  // Owning the game is not enough: the rollback must also be what inspection recommends.
  EXPECT_THAT(call("rollback_transaction", conv_a(), own_args), IsError(Kind::Conflict, reasons(own.install_id)));
  // Also when the plan was prepared before the file changed hands: execute
  // checks again.
  EXPECT_THAT(call("rollback_transaction", desktop(), own_args), IsError(Kind::Conflict, reasons(own.install_id)));
  // After the refusals both transactions are still committed and both files are in place.
  EXPECT_EQ(status_of(foreign.transaction_id), "committed");
  EXPECT_EQ(status_of(own.transaction_id), "committed");
  EXPECT_EQ(test::read_file(other_ / "b.txt"), "b");
  EXPECT_EQ(test::read_file(game_ / "c.txt"), "c");

  // The safe way out: uninstall_mod commits its reviewed plan.
  const auto args = json_of(fmt::format(R"({{"install_id":"{}"}})", own.install_id));
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("uninstall_mod", conv_a(), args));
  // Unlike a rollback, an uninstall stores a new plan at prepare, and execute commits exactly that
  // plan, as the id in the returned preview shows.
  ASSERT_TRUE(prepared.plan);
  TVL_ASSIGN_OR_FAIL(auto done, tool("uninstall_mod")->execute(conv_a(), args, prepared));
  EXPECT_EQ(keys(done), (std::vector<std::string>{"plan", "preview", "status"}));
  EXPECT_EQ(done.find("status")->as_string(), "committed");
  EXPECT_EQ(done.find("preview")->find("id")->as_string(), prepared.plan->id);
  EXPECT_FALSE(fs::exists(game_ / "c.txt"));
  EXPECT_EQ(install_status(own.install_id), "uninstalled");
  // The same prepared call again is no longer waiting for approval; its
  // re-check already sees the changed record.
  EXPECT_THAT(tool("uninstall_mod")->execute(conv_a(), args, prepared), IsErrorKind(Kind::Conflict));
}

// Two files are installed and only one is edited, so the test can tell a refusal of the whole
// uninstall from one that spares just the edited file.
TEST_F(InstallTools, AnUninstallIsCheckedAgainAtCommitWithTheRecordsGame) {
  const auto install = installed({{"k.txt", "k"}, {"l.txt", "l"}}, "changed");
  ASSERT_FALSE(install.install_id.empty());
  const auto args = json_of(fmt::format(R"({{"install_id":"{}"}})", install.install_id));
  // Only the install is named, from an MCP session; the game has to come from the install record,
  // at prepare and again at commit.
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("uninstall_mod", mcp(), args));
  ASSERT_TRUE(prepared.plan);
  // The user edits a file after approving the plan.
  test::write_file(game_ / "k.txt", "edited");
  EXPECT_THAT(tool("uninstall_mod")->execute(mcp(), args, prepared), IsError(Kind::Conflict, reasons(install.install_id)));
  // Still planned means that the check ran before the engine began to apply the plan. Even l.txt,
  // which nobody touched, must remain.
  EXPECT_EQ(status_of(prepared.plan->id), "planned");
  EXPECT_EQ(test::read_file(game_ / "k.txt"), "edited");
  EXPECT_EQ(test::read_file(game_ / "l.txt"), "l");
  EXPECT_EQ(install_status(install.install_id), "enabled");
}

// Once the files are committed, a failure in the bookkeeping after them must not turn the call
// into an error, or the caller would believe that nothing was installed and might try again.
TEST_F(InstallTools, APlanThatCommittedIsReportedCommittedWhenReconcilingFails) {
  // The game's install counters refuse to move one way: only the
  // reconciliation after the change writes them.
  const auto block = [this](std::string_view direction) {
    run(fmt::format("CREATE TRIGGER block_counts BEFORE UPDATE OF installed_mod_count ON games "
                    "WHEN NEW.installed_mod_count {} OLD.installed_mod_count "
                    "BEGIN SELECT RAISE(ABORT, 'counts blocked'); END",
                    direction));
  };
  // Makes the install an overwriting one, which is what allows its rollback in the second half of
  // the test.
  test::write_file(game_ / "d.txt", "original");
  const auto args = install_args({{"d.txt", "d"}, {"sub/e.txt", "e"}}, "warn");
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("install_mod", conv_a(), args));
  ASSERT_TRUE(prepared.plan);
  EXPECT_EQ(prepared.effect, tools::Effect::Change);
  EXPECT_EQ(prepared.preview.find("plan")->find("id")->as_string(), prepared.plan->id);
  // Set only after prepare, so the trigger can strike nothing but the commit and what follows it.
  block(">");
  TVL_ASSIGN_OR_FAIL(auto done, tool("install_mod")->execute(conv_a(), args, prepared));
  // Dropped at once, because the second block() creates a trigger of the same name.
  run("DROP TRIGGER block_counts");
  // The warning is an extra key beside the usual plan, preview and status; a commit without
  // trouble has only those three.
  EXPECT_EQ(keys(done), (std::vector<std::string>{"plan", "preview", "reconcileWarning", "status"}));
  EXPECT_EQ(done.find("status")->as_string(), "committed");
  const auto& warning = done.find("reconcileWarning")->as_string();
  EXPECT_TRUE(warning.starts_with("数据库错误: ")) << warning;
  EXPECT_NE(warning.find("counts blocked"), std::string::npos) << warning;
  EXPECT_EQ(*done.find("preview"), prepared.preview);
  EXPECT_EQ(done.find("plan")->find("id")->as_string(), prepared.plan->id);
  EXPECT_EQ(test::read_file(game_ / "d.txt"), "d");
  EXPECT_EQ(test::read_file(game_ / "sub" / "e.txt"), "e");
  EXPECT_EQ(status_of(prepared.plan->id), "committed");

  // The rollback reports its own reconciliation failure the same way.
  const auto rollback_args = json_of(fmt::format(R"({{"transaction_id":"{}"}})", prepared.plan->id));
  // Reviewed before the trigger exists, so a failure can only come from the execution of the
  // rollback.
  TVL_ASSIGN_OR_FAIL(auto review, prepare("rollback_transaction", conv_a(), rollback_args));
  block("<");
  auto rolled = tool("rollback_transaction")->execute(conv_a(), rollback_args, std::move(review));
  run("DROP TRIGGER block_counts");
  TVL_ASSERT_OK(rolled);
  // The result has the same shape as the install's: the status tells what happened to the files,
  // the warning what happened to the counters.
  EXPECT_EQ(keys(*rolled), (std::vector<std::string>{"reconcileWarning", "status"}));
  EXPECT_EQ(rolled->find("status")->as_string(), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "d.txt"), "original");
  // The file that the install added is gone and the one it overwrote is back, although the
  // counters could not be lowered.
  EXPECT_FALSE(fs::exists(game_ / "sub" / "e.txt"));
}

// Follows one entry through the tools in the order an agent would use them: list, match, prepare,
// then execute with the approved plan.
TEST_F(InstallTools, ALibraryInstallCommitsItsReviewedPlan) {
  const auto entry = library_entry({{"Data/a.esp", "a"}, {"Data/b/c.esp", "c"}, {"readme.txt", "r"}});
  ASSERT_FALSE(entry.id.empty());
  TVL_ASSIGN_OR_FAIL(auto listed, call("list_mod_library", conv_a(), json_of(R"({"game_id":"game_1"})")));
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(listed.items()[0].find("artifactId")->as_string(), entry.id);
  // The entry belongs to game_1 alone; a game with the same adapter must not see it.
  TVL_ASSIGN_OR_FAIL(auto other, call("list_mod_library", desktop(), json_of(R"({"game_id":"game_2"})")));
  EXPECT_TRUE(other.items().empty());

  TVL_ASSIGN_OR_FAIL(auto match, call("match_mod_install", conv_a(),
                                      json_of(fmt::format(R"({{"game_id":"game_1","artifact_id":"{}"}})", entry.id))));
  // No mod is organized yet, so there are no tags to offer; the key is still present, as an empty
  // array.
  EXPECT_EQ(*match.find("existingTags"), Value::array());
  EXPECT_TRUE(match.find("organizationLocale")->is_string());
  EXPECT_EQ(match.find("artifactId")->as_string(), entry.id);

  const auto args = json_of(fmt::format(
      R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter","modType":"data"}},"organization":{{"displayName":"Rocks","tags":["a","b","c","d"]}}}})",
      entry.id));
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("install_library_mod", conv_a(), args));
  ASSERT_TRUE(prepared.plan);
  // Prepare stores the plan and leaves it waiting; only execute moves it on.
  EXPECT_EQ(status_of(prepared.plan->id), "planned");
  TVL_ASSIGN_OR_FAIL(auto done, tool("install_library_mod")->execute(conv_a(), args, prepared));
  // The file count is the number of entries in the plan, and the ids are those of the approved
  // preview, so the caller can tie the result to what was reviewed.
  EXPECT_EQ(done, tools::object({{"fileCount", prepared.plan->entries.size()},
                                 {"installId", *prepared.preview.find("installId")},
                                 {"status", "committed"},
                                 {"transactionId", prepared.plan->id}}));
  EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), "a");
  EXPECT_EQ(test::read_file(game_ / "Data" / "b" / "c.esp"), "c");
  EXPECT_EQ(install_status(prepared.preview.find("installId")->as_string()), "enabled");
  // The same prepared call again: the plan no longer waits for approval.
  EXPECT_THAT(tool("install_library_mod")->execute(conv_a(), args, prepared),
              IsError(Kind::Conflict, "计划不存在或不再等待审批\n涉及已安装文件时，先用 list_installs 和 inspect_install "
                                      "核对归属与建议操作。预览过期时，重新匹配并提交新安装计划。保留冲突文件，勿用 "
                                      "plan_file_ops 或 trash_paths 绕过。"));
}

// The approval of a library install names each file's source as the
// library's review does, by the archive and the member inside it, never by
// the payload cache in the data folder: by the adapter's rule and by
// reviewed mappings alike, in the plan's order; a download's install names
// the members of its staging folder the same way.
TEST_F(InstallTools, ALibraryInstallPreviewNamesItsSourcesByArchiveAndMember) {
  const auto entry = library_entry({{"Data/a.esp", "a"}, {"Data/b/c.esp", "c"}, {"readme.txt", "r"}});
  ASSERT_FALSE(entry.id.empty());
  // The unpacked members lie in a folder named by the archive's hash. The preview keeps this path
  // in "source" to match the plan, while "archive" and "member" are what a reader is shown.
  const fs::path cache = layout().root() / entry.payload_relative_path / entry.sha256;
  const auto source = [&](const std::string& member) {
    return tools::object({{"archive", "mod.zip"}, {"member", member}, {"source", (cache / member).string()}});
  };
  // The second case lists readme.txt first in its mappings but expects Data/a.esp first, because
  // the preview follows the order of the plan and not that of the request.
  const struct {
    const char* name;
    std::string mode;
    std::vector<std::string> members;
  } cases[] = {
      {"the adapter's rule", R"("mode":"adapter","modType":"data")", {"Data/a.esp", "Data/b/c.esp"}},
      {"reviewed mappings",
       R"("mode":"approvedMappings","sourceKind":"archive","mappings":[)"
       R"({"source":"readme.txt","destination":"docs/readme.txt"},{"source":"Data/a.esp","destination":"Data/a.esp"}])",
       {"Data/a.esp", "readme.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = json_of(
        fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}",{}}}}})", entry.id, c.mode));
    TVL_ASSIGN_OR_FAIL(auto prepared, prepare("install_library_mod", conv_a(), args));
    ASSERT_TRUE(prepared.plan);
    auto expected = Value::array();
    for (const auto& m : c.members) expected.push_back(source(m));
    // Exact equality also proves that files left out of the install are not named, such as
    // readme.txt under the adapter's rule.
    EXPECT_EQ(*prepared.preview.find("archiveSources"), expected) << TVL_MUST(json::to_text(prepared.preview));
    // Every file the plan copies is named; the members keep no trace of the data folder.
    for (const auto& e : prepared.plan->entries) {
      const auto& named = prepared.preview.find("archiveSources")->items();
      EXPECT_TRUE(std::ranges::any_of(named, [&](const Value& v) {
        return v.find("source")->as_string() == e.operation.src.string();
      })) << e.operation.src;
    }
    for (const auto& v : prepared.preview.find("archiveSources")->items())
      EXPECT_EQ(v.find("member")->as_string().find(layout().root().string()), std::string::npos);
  }

  // A download's install names the members of its staging folder the same way.
  const auto args = install_args({{"a.esp", "a"}, {"sub/b.txt", "b"}}, "dl");
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("install_mod", conv_a(), args));
  ASSERT_TRUE(prepared.plan);
  std::vector<std::pair<std::string, std::string>> named;
  const auto& sources = prepared.preview.find("archiveSources")->items();
  // The loop pairs sources and plan entries by index, so the sizes must agree before it starts; a
  // mismatch would read past the end.
  ASSERT_EQ(sources.size(), prepared.plan->entries.size()) << TVL_MUST(json::to_text(prepared.preview));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].find("source")->as_string(), prepared.plan->entries[i].operation.src.string());
    // A download is unpacked under staging, not in the library's cache, yet its members get the
    // same short names.
    EXPECT_TRUE(paths::starts_with(prepared.plan->entries[i].operation.src, layout().staging()));
    named.emplace_back(sources[i].find("archive")->as_string(), sources[i].find("member")->as_string());
  }
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"dl.zip", "a.esp"}, {"dl.zip", "sub/b.txt"}}));
}

// The advice is added on a line of its own after the original conflict text. Other kinds keep both
// kind and display, so a cancelled install is not dressed up as a conflict.
TEST_F(InstallTools, OnlyALibraryInstallConflictGainsTheAdvice) {
  const struct {
    AppError in;
    Kind kind;
    std::string display;
  } cases[] = {
      {AppError::conflict("x"), Kind::Conflict,
       "冲突: x\n涉及已安装文件时，先用 list_installs 和 inspect_install 核对归属与建议操作。预览过期时，重新匹配并提交新"
       "安装计划。保留冲突文件，勿用 plan_file_ops 或 trash_paths 绕过。"},
      {AppError::invalid("x"), Kind::Invalid, "无效输入: x"},
      {AppError::cancelled(), Kind::Cancelled, "已取消"},
  };
  for (const auto& c : cases) {
    const auto out = library_install_commit_error(c.in);
    EXPECT_EQ(out.kind(), c.kind);
    EXPECT_EQ(out.display(), c.display);
  }
}

// Forgetting is allowed for an uninstalled record or for one whose files are all missing. The
// approval holds the status seen at review, and execute compares it with the current one.
TEST_F(InstallTools, ForgettingARecordWhoseStatusChangedSinceReviewIsRefused) {
  const auto install = installed({{"f.txt", "f"}}, "forget");
  ASSERT_FALSE(install.install_id.empty());
  // Still enabled with its files: not a record to forget.
  const auto args = json_of(fmt::format(R"({{"game_id":"game_1","install_id":"{}"}})", install.install_id));
  EXPECT_THAT(prepare("forget_uninstalled_mod", conv_a(), args), IsErrorKind(Kind::Conflict));
  // The id of this uninstall transaction is kept because undoing it later is how the record
  // becomes enabled again behind the approval.
  TVL_ASSIGN_OR_FAIL(auto uninstall, call("uninstall_mod", desktop(), json_of(fmt::format(R"({{"install_id":"{}"}})", install.install_id))));
  const auto uninstall_id = uninstall.find("plan")->find("id")->as_string();

  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("forget_uninstalled_mod", conv_a(), args));
  EXPECT_EQ(prepared.preview, tools::object({{"action", "从管理列表删除"},
                                             {"actionMessage", json_of(R"({"args":{},"key":"preview.forget_record","message":"从管理列表删除"})")},
                                             {"gameId", "game_1"},
                                             {"installId", install.install_id},
                                             {"name", "Mod forget"},
                                             {"status", "uninstalled"}}));
  // Arguments that differ from the approved preview.
  EXPECT_THAT(tool("forget_uninstalled_mod")->execute(conv_a(), json_of(R"({"game_id":"game_1","install_id":"other"})"), prepared),
              IsError(Kind::Denied, "目标与批准的记录不符"));
  // Between approval and execution the uninstall is rolled back.
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(uninstall_id));
  EXPECT_THAT(tool("forget_uninstalled_mod")->execute(conv_a(), args, prepared),
              IsError(Kind::Conflict, "安装状态与批准时不符，请重新核对"));
  TVL_ASSIGN_OR_FAIL(auto listed, call("list_installs", conv_a(), json_of(R"({"game_id":"game_1"})")));
  // The refused call must leave the record visible, and enabled as the rollback made it.
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(listed.items()[0].find("id")->as_string(), install.install_id);
  EXPECT_EQ(listed.items()[0].find("status")->as_string(), "enabled");
  // The agent's list is the page's, each record with its keys sorted.
  TVL_ASSIGN_OR_FAIL(auto page, mod_management::visible_installs(engine(), install::ManagedInstalls(), "game_1"));
  // Compared first, because the loop below uses the page's index on the tool's list.
  ASSERT_EQ(page.size(), listed.items().size());
  for (std::size_t k = 0; k < page.size(); ++k) {
    TVL_ASSIGN_OR_FAIL(auto record, json::parse(page[k].record));
    EXPECT_EQ(listed.items()[k], tools::sorted(record));
  }

  // Uninstalled again, the record leaves the list and stays in the table.
  TVL_ASSERT_OK(call("uninstall_mod", desktop(), json_of(fmt::format(R"({{"install_id":"{}"}})", install.install_id))));
  // The old arguments work again because call() prepares afresh and sees the record as uninstalled
  // now.
  TVL_ASSIGN_OR_FAIL(auto removed, call("forget_uninstalled_mod", conv_a(), args));
  EXPECT_EQ(removed, tools::object({{"gameId", "game_1"}, {"installId", install.install_id}, {"status", "removed"}}));
  TVL_ASSIGN_OR_FAIL(auto after, call("list_installs", conv_a(), json_of(R"({"game_id":"game_1"})")));
  EXPECT_TRUE(after.items().empty());
  // The record is only hidden from the list; its row has to stay in installs.
  EXPECT_EQ(count("installs"), 1);

  // An enabled record whose files are all gone is dropped without touching
  // the game folder.
  const auto gone = installed({{"m.txt", "m"}}, "gone");
  // Removed behind the manager's back, so the record still says enabled while its single file is
  // missing. That is the second way a record may be forgotten, with its own action text and
  // message key.
  fs::remove(game_ / "m.txt");
  const auto gone_args = json_of(fmt::format(R"({{"game_id":"game_1","install_id":"{}"}})", gone.install_id));
  TVL_ASSIGN_OR_FAIL(auto missing, prepare("forget_uninstalled_mod", conv_a(), gone_args));
  EXPECT_EQ(missing.preview.find("action")->as_string(), "安装文件均已缺失，仅移除管理记录，不修改游戏文件");
  EXPECT_EQ(missing.preview.find("actionMessage")->find("key")->as_string(), "preview.forget_missing_files");
  EXPECT_EQ(missing.preview.find("status")->as_string(), "enabled");
  TVL_ASSERT_OK(tool("forget_uninstalled_mod")->execute(conv_a(), gone_args, missing));
  TVL_ASSIGN_OR_FAIL(auto last, call("list_installs", conv_a(), json_of(R"({"game_id":"game_1"})")));
  EXPECT_TRUE(last.items().empty());
}

// The tools here are ReadOnly and need no approval; the install of two files gives them something
// to report on.
TEST_F(InstallTools, InspectionVerificationAndDependencyChecksReadOnly) {
  const auto install = installed({{"g.txt", "g"}, {"h/i.txt", "i"}}, "read");
  ASSERT_FALSE(install.install_id.empty());
  const auto ids = fmt::format(R"({{"game_id":"game_1","install_id":"{}"}})", install.install_id);
  TVL_ASSIGN_OR_FAIL(auto inspection, call("inspect_install", mcp(), json_of(ids)));
  EXPECT_EQ(inspection.find("reconciliation")->find("recommendedAction")->as_string(), "safe_uninstall");
  // The arguments are written as an array, whose values are read in field order: game first, then
  // install. The record belongs to game_1, so naming game_2 finds nothing.
  EXPECT_THAT(call("inspect_install", mcp(), json_of(fmt::format(R"(["game_2","{}"])", install.install_id))),
              IsError(Kind::NotFound, "安装记录不属于目标游戏"));

  TVL_ASSIGN_OR_FAIL(auto evidence, call("verify_install_files", conv_a(), json_of(ids)));
  // Both installed files are unchanged, so matched is 2 and the other counters stay at zero.
  EXPECT_EQ(*evidence.find("evidence"), json_of(R"({"issues":[],"limitReached":false,"matched":2,"missing":0,
                                                     "modified":0,"status":"matched","unverified":0})"));
  // From an MCP session the workspace does not restrict the game.
  EXPECT_THAT(call("verify_install_files", mcp(), json_of(R"({"game_id":"game_2","install_id":"i"})")),
              IsError(Kind::NotFound, "目标游戏没有此安装事务记录"));

  // Null and an empty list are kept apart in the answer: undeclared dependencies give null checks,
  // declared but empty ones an empty list.
  const struct {
    std::string dependencies;
    std::string checks;
  } reports[] = {{"null", "null"}, {"[]", "[]"}};
  for (const auto& r : reports) {
    TVL_ASSIGN_OR_FAIL(auto report, call("check_modrinth_dependencies", conv_a(),
                                         json_of(fmt::format(R"({{"request":{{"gameId":"game_1","dependencies":{}}}}})",
                                                             r.dependencies))));
    EXPECT_EQ(report, json_of(fmt::format(R"({{"checks":{},"excludedInstallId":null,"gameId":"game_1"}})", r.checks)));
  }
  // Unknown keys inside a dependency are ignored.
  TVL_ASSIGN_OR_FAIL(auto one, call("check_modrinth_dependencies", mcp(), json_of(R"({"request":{"gameId":"game_1",
      "dependencies":[{"dependency_type":"required","project_id":"AbC1","extra":true}]}})")));
  ASSERT_EQ(one.find("checks")->items().size(), 1u);
  // Nothing from project AbC1 was installed, so the single check reports it as not recorded
  // instead of failing.
  EXPECT_EQ(one.find("checks")->items()[0].find("status")->as_string(), "not_recorded");
  std::string many = "[";
  // Builds 129 entries, P0 to P128, each of the shape accepted just above, so it is their number
  // that gets the request refused.
  for (int i = 0; i < 129; ++i) many += fmt::format(R"({}{{"dependency_type":"required","project_id":"P{}","extra":1}})", i ? "," : "", i);
  many += "]";
  EXPECT_THAT(call("check_modrinth_dependencies", desktop(),
                   json_of(fmt::format(R"({{"request":{{"gameId":"game_1","dependencies":{}}}}})", many))),
              IsError(Kind::Invalid, "游戏、替换项或依赖声明格式无效"));

  // Uninstalled, the install is no longer fully deployed.
  TVL_ASSERT_OK(call("uninstall_mod", desktop(), json_of(fmt::format(R"({{"install_id":"{}"}})", install.install_id))));
  // The same ids passed earlier in this test; after the uninstall there is no deployment to
  // compare with, and the call is a Conflict instead of a list of missing files.
  EXPECT_THAT(call("verify_install_files", desktop(), json_of(ids)), IsError(Kind::Conflict, "安装记录不是完整部署状态"));
}

TEST_F(InstallTools, AnAutomaticFomodInstallCountsOnlyItsCopies) {
  const auto payload = layout().downloads() / "fomod.zip";
  // The config selects what is installed from the folders around it; the config file itself is not
  // deployed.
  std::map<std::string, std::string> files = {
      {"Pack/fomod/ModuleConfig.xml", std::string(install::library::test_world::kFomodConfig)},
      {"Pack/Core/plugin.esp", "esp"},
      {"Pack/Core/Meshes/rock.nif", "nif"},
      {"Pack/HD/sky.dds", "dds"}};
  ASSERT_TRUE(test::make_zip(base_, files, payload));
  // The unknown key in the request is ignored, so the plan is made all the same.
  const auto args = json_of(fmt::format(
      R"({{"request":{{"gameId":"game_1","artifactPath":"{}","filename":"fomod.zip","name":"F","modType":"fomod","fomodSelection":"automatic","unknown":1}}}})",
      payload.string()));
  // Planning alone stores a plan it never approves.
  TVL_ASSIGN_OR_FAIL(auto planned, call("plan_install", conv_a(), args));
  const auto planned_id = planned.find("plan")->find("id")->as_string();
  // Prepare makes a plan of its own and does not pick up the one stored by plan_install, so two
  // plans exist; the first is still "planned" after the second commits.
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("install_mod", conv_a(), args));
  TVL_ASSIGN_OR_FAIL(auto done, tool("install_mod")->execute(conv_a(), args, prepared));
  // An automatic FOMOD install answers with this short form, where one with manual mappings
  // returns its plan and preview.
  EXPECT_EQ(keys(done), (std::vector<std::string>{"fileCount", "status", "transactionId"}));
  // The same prepared call again applies nothing twice.
  EXPECT_THAT(tool("install_mod")->execute(conv_a(), args, prepared),
              IsError(Kind::Conflict, "计划不存在或不再等待审批"));
  const auto plan = TVL_MUST(engine().get_plan(done.find("transactionId")->as_string()));
  EXPECT_NE(plan.id, planned_id);
  EXPECT_EQ(status_of(planned_id), "planned");
  // A plan may hold steps other than copies, so counting its entries could give more than the
  // number of files. The three copies are plugin.esp, rock.nif and sky.dds.
  const auto copies = std::ranges::count_if(plan.entries, [](const auto& e) { return e.operation.op == transaction::Op::Copy; });
  EXPECT_EQ(done.find("fileCount")->as_unsigned(), static_cast<std::uint64_t>(copies));
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(test::read_file(game_ / "Data" / "Textures" / "sky.dds"), "dds");
  // With manual mappings beside it the planner refuses.
  auto mixed = args;
  mixed.find("request")->set("mappings", json_of(R"([{"source":"a","destination":"b"}])"));
  EXPECT_THAT(call("install_mod", desktop(), mixed), IsError(Kind::Invalid, "FOMOD 自动选择与手动文件映射不能同时使用"));
}

}  // namespace
}  // namespace tvl::agent::install_tools
