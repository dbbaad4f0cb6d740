// The built-in workspace tools over a real engine and database: their
// definitions against the golden files, effect classes of prepared plans,
// the private places the agent may not read, archive paging of a real
// 7zz-made archive, and the applied plan that reports a failed
// reconciliation as a warning.

#include "agent/tools/builtin.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/registry.h"
#include "agent/tools/schema.h"
#include "engine_fixture.h"
#include "json_text.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::agent::tools {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;

using test::json_of;

// Canonical form gives a value one fixed spelling, so golden files can be compared as plain text.
// The line break at the end is part of that text.
std::string pretty(const json::Value& v) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.canonical(v);
  // finish() reports whether a complete value was written; without checking it a broken text could
  // be stored as a golden.
  EXPECT_TRUE(w.finish().has_value());
  return out + "\n";
}

// Compares with tests/fixtures/agent_tools/<name>; TVL_UPDATE_GOLDEN=1
// rewrites the file instead.
void expect_golden(const std::string& name, const json::Value& value) {
  // Lies in the source tree, not the build tree, so an update changes the checked-in file.
  const fs::path file = test::source_dir() / "tests" / "fixtures" / "agent_tools" / name;
  const std::string text = pretty(value);
  // Only the presence of the variable is tested, so an empty value or 0 also rewrites the files.
  if (std::getenv("TVL_UPDATE_GOLDEN") != nullptr) {
    test::write_file(file, text);
    // Nothing is compared in this mode, so a run with the variable set says nothing about whether
    // the definitions match.
    return;
  }
  EXPECT_EQ(text, test::read_file(file)) << "golden " << file;
}

// Holds the full JSON of the definitions, so a change to a description or a schema shows up here
// and needs the golden files written again.
TEST(BuiltinDefinitions, MatchTheGoldenFiles) {
  TVL_ASSIGN_OR_FAIL(auto registry, ToolRegistry::builtin());
  auto desktop = json::Value::array();
  for (auto& d : registry.definitions()) desktop.push_back(std::move(d));
  auto inbound = json::Value::array();
  // The filter accepts every name, so no tool drops out of the inbound list because of it.
  for (auto& d : registry.definitions_for([](std::string_view) { return true; }, true)) inbound.push_back(std::move(d));
  expect_golden("builtin_desktop.json", desktop);
  expect_golden("builtin_inbound.json", inbound);
}

// Names come back in alphabetical order, and a tool's declared effect does not depend on which of
// its two definitions is asked for.
TEST(BuiltinDefinitions, NameOrderAndDeclaredClasses) {
  TVL_ASSIGN_OR_FAIL(auto registry, ToolRegistry::builtin());
  EXPECT_EQ(registry.names(),
            (std::vector<std::string>{"apply_file_ops", "ask_user", "extract_preview", "plan_file_ops", "preview_fomod",
                                      "read_dir", "read_file", "read_skill", "restore_trash", "scan_games",
                                      "snapshot_create", "trash_paths"}));
  // Goes through builtin_names() instead of a list written here, so a newly added tool is covered
  // as well.
  for (auto name : builtin_names()) {
    SCOPED_TRACE(name);
    const auto desktop = Builtin::tool_definition(name, true);
    const auto inbound = Builtin::tool_definition(name, false);
    EXPECT_EQ(desktop.effect, inbound.effect);
    EXPECT_EQ(desktop.name, name);
  }
  EXPECT_EQ(Builtin::tool_definition("ask_user", true).effect, Effect::Question);
  EXPECT_EQ(Builtin::tool_definition("trash_paths", true).effect, Effect::Change);
  const auto read_file = Builtin::tool_definition("read_file", false).parameters;
  // The inbound form of read_file takes a single argument and refuses unknown ones, which is
  // narrower than what the agent may pass.
  EXPECT_EQ(read_file.find("properties")->members().size(), 1u);
  EXPECT_EQ(*read_file.find("additionalProperties"), json::Value(false));
  // The list is present and empty instead of being left out; the dereference also relies on that,
  // since find gives null for an absent member.
  EXPECT_EQ(*Builtin::tool_definition("scan_games", true).parameters.find("required"), json::Value::array());
}

// Adds to the engine fixture a home folder of its own and a conversation tied to game_1, so that a
// tool can be run as the agent or as the desktop.
class BuiltinTest : public test::EngineFixture {
 protected:
  // The base class goes first, because base_ and the database used below are set up by it.
  void SetUp() override {
    EngineFixture::SetUp();
    home_ = base_ / "home";
    fs::create_directories(home_);
    // Points the code under test at the temporary home. Without this, the private places would be
    // looked for in the home of whoever runs the tests.
    env_.set_home(home_);
    // agent_context() names conv_1, and its link to game_1 is what gives the agent a workspace.
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_1", .game_id = "game_1"}));
  }
  ToolContext agent_context() const { return {.scope = ResolutionScope::conversation("conv_1"), .engine = engine()}; }
  // Same engine, other scope: several tools read fewer arguments or apply fewer limits here than
  // for a conversation.
  ToolContext desktop_context() const { return {.scope = ResolutionScope::desktop(), .engine = engine()}; }

  // Runs both stages in a row with the same arguments. An error from prepare is returned at once,
  // so a test that uses this does not show which stage refused. A caller can hand in changed
  // services to replace one step.
  Result<json::Value> call(std::string_view name, const ToolContext& context, std::string_view arguments,
                           const BuiltinServices& services = default_builtin_services()) {
    Builtin tool(std::string(name), std::make_shared<const BuiltinServices>(services));
    const auto args = json_of(arguments);
    auto prepared = TVL_TRY(tool.prepare(context, args));
    return tool.execute(context, args, std::move(prepared));
  }
  // Stops after the first stage, for tests that look at the effect, preview or plan without
  // letting anything happen on disk.
  Result<PreparedTool> prepare(std::string_view name, const ToolContext& context, const json::Value& arguments) {
    Builtin tool(std::string(name), std::make_shared<const BuiltinServices>(default_builtin_services()));
    return tool.prepare(context, arguments);
  }
  // plan_file_ops's arguments for one operation.
  static std::string plan_args(std::string_view op, const fs::path& src, const fs::path& dst) {
    // The same shape serves copy, move, compress and extract, so one case can be run through each
    // of them.
    const auto operation = object({{"op", op}, {"src", src.string()}, {"dst", dst.string()}});
    // Goes through the JSON writer instead of string formatting, so quotes and backslashes in a
    // path are escaped.
    return to_text(object({{"summary", "s"}, {"operations", json::Value::array({operation})}}));
  }
  static std::string to_text(const json::Value& value) {
    auto text = json::to_text(value);
    // Records a failure and goes on with an empty text; the caller then fails again when it parses
    // it.
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  }
  // Stores a plan through the engine directly, past the checks of the plan_file_ops tool. A
  // failure is recorded and gives an empty id.
  std::string stored_plan(const std::vector<transaction::FileOp>& ops) {
    auto plan = engine().plan_file_ops(ops, "s");
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().debug());
    return plan ? plan->id : "";
  }

  // Lies beside the game folder under the same temporary base, outside the engine's roots.
  fs::path home_;
};

// A plan's effect is worked out from its paths at prepare time: a new folder inside the game is
// Contained, bringing in a download or trashing a file is Change, and a path outside the roots is
// External.
TEST_F(BuiltinTest, PlanClassesFollowWhereThePathsLie) {
  const auto mkdir_plan = stored_plan({transaction::FileOp::mkdir(game_ / "new")});
  TVL_ASSIGN_OR_FAIL(auto contained, prepare("apply_file_ops", agent_context(), object({{"plan_id", mkdir_plan}})));
  EXPECT_EQ(contained.effect, Effect::Contained);
  ASSERT_TRUE(contained.plan);
  // The prepared call carries the stored plan itself, so what is shown for approval is the plan
  // with this id.
  EXPECT_EQ(contained.plan->id, mkdir_plan);

  test::write_file(layout().downloads() / "mod.zip", "zip");
  // The target lies in the game as before; the source in the downloads folder is what raises the
  // class.
  const auto copy_plan = stored_plan({transaction::FileOp::copy(layout().downloads() / "mod.zip", game_ / "mod.zip")});
  TVL_ASSIGN_OR_FAIL(auto from_downloads, prepare("apply_file_ops", agent_context(), object({{"plan_id", copy_plan}})));
  EXPECT_EQ(from_downloads.effect, Effect::Change);

  test::write_file(game_ / "old.txt", "old");
  auto paths = json::Value::array({json::Value((game_ / "old.txt").string())});
  TVL_ASSIGN_OR_FAIL(auto trash, prepare("trash_paths", agent_context(), object({{"paths", paths}})));
  EXPECT_EQ(trash.effect, Effect::Change);

  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  // Only the planning gets local agent authority. The tool prepares the plan with the ordinary
  // engine from the context and still has to see that it leads outside.
  auto external = engine().with_local_agent_authority(true).plan_file_ops(
      std::vector{transaction::FileOp::mkdir(outside / "made")}, "s");
  TVL_ASSERT_OK(external);
  TVL_ASSIGN_OR_FAIL(auto ext, prepare("apply_file_ops", agent_context(), object({{"plan_id", external->id}})));
  EXPECT_EQ(ext.effect, Effect::External);
}

TEST_F(BuiltinTest, ReadingToolsPrepareTheArgumentsAsTheirPreview) {
  // Deliberately wrong for read_file: a number as path and an unknown member. Prepare accepts it
  // because a reading tool's arguments are not checked until it runs.
  const auto args = json_of(R"({"path": 5, "extra": true})");
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("read_file", agent_context(), args));
  EXPECT_EQ(prepared.effect, Effect::ReadOnly);
  EXPECT_FALSE(prepared.plan);
  // The preview is the arguments exactly as given, unknown members included.
  EXPECT_EQ(prepared.preview, args);
}

// Reconciliation runs after the files have changed. Reporting its failure as an error would make
// the agent believe the plan was not applied and perhaps try it again.
TEST_F(BuiltinTest, AppliedPlanStaysReportedWhenAReconciliationFails) {
  auto services = default_builtin_services();
  // Only this step is replaced; the others remain the defaults.
  services.reconcile_skills = [](const transaction::FileEngine&) -> Result<void> {
    return std::unexpected(AppError::conflict("技能记录不一致"));
  };
  const auto plan = stored_plan({transaction::FileOp::mkdir(game_ / "made")});
  TVL_ASSIGN_OR_FAIL(auto result, call("apply_file_ops", agent_context(), fmt::format(R"({{"plan_id":"{}"}})", plan),
                                       services));
  EXPECT_TRUE(fs::is_directory(game_ / "made"));
  // The transaction stays committed: a failed reconciliation does not roll it back.
  EXPECT_EQ(status_of(plan), "committed");
  ASSERT_NE(result.find("reconcileWarning"), nullptr);
  // The warning holds the display form, with the prefix of the error's kind, and not the bare
  // detail.
  EXPECT_EQ(result.find("reconcileWarning")->as_string(), AppError::conflict("技能记录不一致").display());
  // The rest of the result is still the applied plan, with the warning added beside it.
  EXPECT_EQ(result.find("id")->as_string(), plan);
}

TEST_F(BuiltinTest, AgentReadsOutsideTheRootsKeepAwayFromPrivatePlaces) {
  // The files really exist, so a refusal below cannot be a mere "not found".
  test::write_file(home_ / ".ssh" / "id_ed25519", "PRIVATE KEY");
  test::write_file(home_ / ".netrc", "machine x password y");
  test::write_file(home_ / ".config" / "app" / "token", "t");
  test::write_file(home_ / "Games" / "x" / "readme.txt", "hello\n");
  struct Case {
    fs::path path;
    std::string refusal;
  } cases[] = {{home_ / ".ssh" / "id_ed25519", "Sensitive credential directory"},
               {home_ / ".netrc", "Sensitive user directory"},
               {home_ / ".config" / "app" / "token", "Sensitive user directory"},
               {"/etc/hostname", "Sensitive system directory"}};
  // The expected text also tells the groups apart: credential folders, other private places of the
  // user, and system folders.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_THAT(call("read_file", agent_context(), fmt::format(R"({{"path":"{}"}})", c.path.string())),
                IsError(Kind::Denied, c.refusal));
  }
  // A link outside the roots that leads into a private place is refused by
  // where it leads.
  fs::create_symlink(home_ / ".ssh", home_ / "Games" / "keys");
  // The path as written has no .ssh in it, so a check of the text alone would let it through.
  EXPECT_THAT(call("read_file", agent_context(),
                   fmt::format(R"({{"path":"{}"}})", (home_ / "Games" / "keys" / "id_ed25519").string())),
              IsError(Kind::Denied, "Sensitive credential directory"));

  // The counterpart: an ordinary file in the home is readable for the agent although it lies
  // outside the roots. Without it, a rule that refused everything would pass this test.
  TVL_ASSIGN_OR_FAIL(auto text, call("read_file", agent_context(),
                                     fmt::format(R"({{"path":"{}"}})", (home_ / "Games" / "x" / "readme.txt").string())));
  TVL_ASSIGN_OR_FAIL(auto written, json::to_text(text));
  // Searches the whole written result, so the test does not depend on how the lines are laid out.
  EXPECT_NE(written.find("hello"), std::string::npos);

  // Nor may a plan copy the key somewhere readable.
  EXPECT_THAT(call("plan_file_ops", agent_context(),
                   fmt::format(R"({{"summary":"s","operations":[{{"op":"copy","src":"{}","dst":"{}"}}]}})",
                               (home_ / ".ssh" / "id_ed25519").string(), (game_ / "k").string())),
              IsError(Kind::Denied, "Sensitive credential directory"));
}

// Every private place, read directly and taken as a plan's source; the
// places next to them stay readable.
TEST_F(BuiltinTest, EveryPrivatePlaceIsRefusedToReadsAndPlanSources) {
  // Each row is tried twice, as a direct read and as a plan's copy source, because the two tools
  // must agree on what is private.
  struct Case {
    std::string file;  // below the home; "/..." is absolute
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"/etc/hostname", "Sensitive system directory"},
      {".ssh/id_ed25519", "Sensitive credential directory"},
      {".aws/credentials", "Sensitive credential directory"},
      {".gnupg/private-keys-v1.d/k.key", "Sensitive credential directory"},
      {".kube/config", "Sensitive credential directory"},
      {".azure/msal_token_cache.json", "Sensitive credential directory"},
      {"Games/x/.ssh/id_rsa", "Sensitive credential directory"},
      {".config/gh/hosts.yml", "Sensitive user directory"},
      {".config/google-chrome/Default/Login Data", "Sensitive user directory"},
      {".config/chromium/Default/Cookies", "Sensitive user directory"},
      {".config/BraveSoftware/Brave-Browser/Default/Cookies", "Sensitive user directory"},
      {".local/share/keyrings/login.keyring", "Sensitive user directory"},
      {".mozilla/firefox/p.default/logins.json", "Sensitive user directory"},
      {".netrc", "Sensitive user directory"},
      {".git-credentials", "Sensitive user directory"},
      {".docker/config.json", "Sensitive user directory"},
      {".npmrc", "Sensitive user directory"},
      {".pypirc", "Sensitive user directory"},
      {".pgpass", "Sensitive user directory"},
      {".vault-token", "Sensitive user directory"},
      {".cargo/credentials", "Sensitive user directory"},
      {".cargo/credentials.toml", "Sensitive user directory"},
      {".password-store/site/login.gpg", "Sensitive user directory"},
      {".pki/nssdb/cert9.db", "Sensitive user directory"},
      {".bash_history", "Sensitive user directory"},
      {".zsh_history", "Sensitive user directory"},
      {".zhistory", "Sensitive user directory"},
      {".histfile", "Sensitive user directory"},
      {".sh_history", "Sensitive user directory"},
      {".ash_history", "Sensitive user directory"},
      {".history", "Sensitive user directory"},
      {".local/share/fish/fish_history", "Sensitive user directory"},
      {".cargo/config.toml", ""},
      {".pki/readme.txt", ""},
      {".npmrc-notes.txt", ""},
      {".local/share/fish/generated_completions/x.fish", ""},
      {"Games/x/save.dat", ""},
  };
  // Gives each planned copy a target name of its own, so the plans do not share a destination.
  int target = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = c.file.starts_with('/') ? fs::path(c.file) : home_ / c.file;
    // Absolute rows name real system files, which the test must not write.
    if (!c.file.starts_with('/')) test::write_file(path, "secret");
    const auto read = call("read_file", agent_context(), to_text(object({{"path", path.string()}})));
    const auto planned = call("plan_file_ops", agent_context(),
                              plan_args("copy", path, game_ / fmt::format("copied{}", target++)));
    // Rows without a refusal sit right beside private ones, such as .cargo/config.toml next to
    // .cargo/credentials.toml. They fail if a rule grows to cover a whole folder or a name's
    // beginning.
    if (c.refusal.empty()) {
      TVL_EXPECT_OK(read);
      TVL_EXPECT_OK(planned);
    } else {
      EXPECT_THAT(read, IsError(Kind::Denied, c.refusal));
      EXPECT_THAT(planned, IsError(Kind::Denied, c.refusal));
    }
  }
}

// A plan's source is judged by the place it really names: links followed
// however many, relative link targets and ".." after a link, and a path
// relative to the working folder, for each operation that reads a source.
TEST_F(BuiltinTest, PlanSourcesAreRefusedWhereTheirLinksLead) {
  test::write_file(home_ / ".aws" / "credentials", "[default]\naws_secret_access_key=x\n");
  test::write_file(home_ / ".npmrc", "//registry/:_authToken=x\n");
  // Exists only so that the link "deep" has a folder below .aws to lead to.
  fs::create_directories(home_ / ".aws" / "sub");
  const fs::path games = home_ / "Games";
  fs::create_directories(games);
  // Made before its target exists, which a symbolic link allows. Together with the next link it
  // forms a chain, a to b to .aws, so following a single link is not enough.
  fs::create_symlink(games / "b", games / "a");
  fs::create_symlink(home_ / ".aws", games / "b");
  // A relative target counts from the folder the link is in: Games/../.aws is the home's .aws.
  fs::create_symlink("../.aws", games / "up");
  // The system resolves deep/../credentials by entering .aws/sub first and then going up, which
  // ends at .aws/credentials. Shortening the text first would give Games/credentials and miss it.
  fs::create_symlink(home_ / ".aws" / "sub", games / "deep");
  fs::create_symlink(home_ / ".npmrc", games / "npmrc");
  // The same file named from the test's working folder, as a path that begins by climbing out of
  // it.
  const std::string climbing = fs::relative(home_ / ".aws" / "credentials", fs::current_path()).string();
  // Guards the case itself: if the temporary folder lay below the working folder, the path would
  // not climb and the row would test something else.
  ASSERT_TRUE(climbing.starts_with("..")) << climbing;
  struct Case {
    std::string source;
    std::string refusal;
  } cases[] = {
      {(games / "a" / "credentials").string(), "Sensitive credential directory"},
      {(games / "up" / "credentials").string(), "Sensitive credential directory"},
      {(games / "deep").string() + "/../credentials", "Sensitive credential directory"},
      {climbing, "Sensitive credential directory"},
      {(games / "npmrc").string(), "Sensitive user directory"},
  };
  for (const auto& c : cases) {
    // All four operations read their source, so each could carry the secret to a place the agent
    // may read.
    for (std::string_view op : {"copy", "move", "compress", "extract"}) {
      SCOPED_TRACE(fmt::format("{} {}", op, c.source));
      EXPECT_THAT(call("plan_file_ops", agent_context(), plan_args(op, c.source, game_ / "out.zip")),
                  IsError(Kind::Denied, c.refusal));
    }
  }
  // The refusal comes before anything is stored, so no plan is left behind that could be applied
  // later.
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_TRUE(fs::exists(home_ / ".aws" / "credentials"));
}

// A folder moved or packed whole carries everything below it: one that
// holds the home or a private place in it is refused, through a link too.
TEST_F(BuiltinTest, FoldersHoldingAPrivatePlaceAreNeitherMovedNorPacked) {
  test::write_file(home_ / ".cargo" / "credentials.toml", "token");
  // A sibling folder in .cargo with nothing private in it, which makes it possible to show that
  // the refusal is tied to the credentials and not to .cargo as a whole.
  test::write_file(home_ / ".cargo" / "registry" / "index.txt", "i");
  test::write_file(home_ / ".local" / "share" / "keyrings" / "login.keyring", "k");
  test::write_file(home_ / "Games" / "mods" / "a.txt", "a");
  // Packing through this link would still take the contents of .cargo, so the link has to be
  // judged by its target.
  fs::create_symlink(home_ / ".cargo", home_ / "Games" / "cargo");
  struct Case {
    std::string op;
    fs::path source;
    // False for folders that hold no private place, even when their parent does, as with
    // .cargo/registry.
    bool refused;
  } cases[] = {
      {"move", home_ / ".cargo", true},
      {"compress", home_ / ".cargo", true},
      {"compress", home_ / "Games" / "cargo", true},
      {"move", home_ / ".local", true},
      {"compress", home_ / ".local" / "share", true},
      {"compress", home_.parent_path(), true},
      {"compress", home_ / ".cargo" / "registry", false},
      {"move", home_ / "Games" / "mods", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.op, c.source.string()));
    // Planning writes nothing to the target, so two moves may name the same one.
    const auto planned = call("plan_file_ops", agent_context(), plan_args(c.op, c.source, game_ / (c.op + ".zip")));
    if (c.refused) {
      // .local is refused for the keyrings two levels down, and the parent of the home for the
      // home itself, so the check has to look below the source as well as at it.
      EXPECT_THAT(planned, IsError(Kind::Denied, "Sensitive user directory"));
    } else {
      TVL_EXPECT_OK(planned);
    }
  }
}

// A folder swapped for a link after planning: the stored source no longer
// resolves to itself, so apply refuses it and copies nothing.
TEST_F(BuiltinTest, ALinkPlacedAfterPlanningIsRefusedAtApply) {
  // An ordinary folder, so the plan is accepted; only what happens to it afterwards makes it
  // private.
  const fs::path folder = home_ / "Games" / "x";
  test::write_file(folder / "credentials", "same");
  TVL_ASSIGN_OR_FAIL(auto plan, call("plan_file_ops", agent_context(),
                                     plan_args("copy", folder / "credentials", game_ / "credentials")));
  const std::string id = plan.find("id")->as_string();
  // Same bytes behind the link, so only the link itself gives it away.
  test::write_file(home_ / ".aws" / "credentials", "same");
  // The real folder has to be moved away first, because the link takes over its exact name. The
  // stored path Games/x/credentials then leads to .aws/credentials.
  fs::rename(folder, home_ / "Games" / "x-old");
  fs::create_symlink(home_ / ".aws", folder);
  // The answer is Conflict and not Denied: the source is no longer what was planned.
  EXPECT_THAT(call("apply_file_ops", agent_context(), to_text(object({{"plan_id", id}}))),
              IsError(Kind::Conflict, testing::_));
  EXPECT_FALSE(fs::exists(game_ / "credentials"));
  // Checks the stored state too, so a plan that copied nothing is not recorded as done.
  EXPECT_NE(status_of(id), "committed");
}

// However a stored plan was made, applying it through the agent's tool
// refuses a private source.
TEST_F(BuiltinTest, ApplyRefusesAStoredPlanWithAPrivateSource) {
  test::write_file(home_ / ".npmrc", "//registry/:_authToken=x\n");
  test::write_file(home_ / ".cargo" / "credentials.toml", "token");
  // One source is a private file itself; the other is a folder that only holds one. Apply must
  // catch both.
  for (const auto& op : {transaction::FileOp::copy(home_ / ".npmrc", game_ / "taken"),
                         transaction::FileOp::move(home_ / ".cargo", game_ / "taken")}) {
    SCOPED_TRACE(op.src.string());
    // Planned straight through an engine with local agent authority, so the refusal that
    // plan_file_ops would give does not get in the way.
    auto stored = engine().with_local_agent_authority(true).plan_file_ops(std::vector{op}, "s");
    TVL_ASSERT_OK(stored);
    EXPECT_THAT(call("apply_file_ops", agent_context(), to_text(object({{"plan_id", stored->id}}))),
                IsError(Kind::Denied, "Sensitive user directory"));
    EXPECT_FALSE(fs::exists(game_ / "taken"));
    // The refusal leaves the plan as it was stored, neither committed nor marked as failed.
    EXPECT_EQ(status_of(stored->id), "planned");
  }
}

// The shape of the result depends on the arguments: a plain array when no paging is asked for, an
// object with entries as soon as it is.
TEST_F(BuiltinTest, ReadDirAnswersABareArrayOnlyForAWholeUnpagedListing) {
  test::write_file(game_ / "a.txt", "a");
  const auto path = game_.string();
  TVL_ASSIGN_OR_FAIL(auto bare, call("read_dir", agent_context(), fmt::format(R"({{"path":"{}"}})", path)));
  EXPECT_TRUE(bare.is_array());
  // Offset 0 asks for the same entries as before, but naming it is enough to switch to the paged
  // form.
  TVL_ASSIGN_OR_FAIL(auto page, call("read_dir", agent_context(), fmt::format(R"({{"path":"{}","offset":0}})", path)));
  EXPECT_TRUE(page.is_object());
  EXPECT_NE(page.find("entries"), nullptr);
  // For the agent a wrong type is an error with its own message.
  EXPECT_THAT(call("read_dir", agent_context(), R"({"path": 1})"),
              IsError(Kind::Invalid, testing::StartsWith("目录读取参数无效: ")));
  // Other callers read only `path`.
  TVL_ASSIGN_OR_FAIL(auto desktop, call("read_dir", desktop_context(), fmt::format(R"({{"path":"{}","offset":"x"}})", path)));
  // The offset "x" is neither refused nor taken as a request for pages, since the desktop scope
  // does not read it.
  EXPECT_TRUE(desktop.is_array());
}

// Wrong arguments are refused with a text that names the parameter or the allowed range, so the
// model can correct its call.
TEST_F(BuiltinTest, ArgumentErrors) {
  struct Case {
    std::string tool, arguments;
    Kind kind;
    std::string text;
  } cases[] = {
      {"apply_file_ops", R"({})", Kind::Invalid, "缺少字符串参数: plan_id"},
      {"snapshot_create", R"({"game_id":"game_1"})", Kind::Invalid, "缺少字符串参数: label"},
      {"plan_file_ops", R"({"summary":"s"})", Kind::Invalid, "缺少文件操作列表"},
      {"read_skill", R"({"name":1})", Kind::Invalid, "缺少字符串参数: name"},
      {"extract_preview", R"({"path":"x","limit":0})", Kind::Invalid, "归档预览 limit 必须在 1 到 200 之间"},
      {"extract_preview", R"({"path":"x","limit":201})", Kind::Invalid, "归档预览 limit 必须在 1 到 200 之间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    // The two limits, 0 and 201, lie just outside 1 to 200. The path "x" names no archive, yet the
    // limit is what gets reported, so it is checked before the archive is opened.
    EXPECT_THAT(call(c.tool, agent_context(), c.arguments), IsError(c.kind, c.text));
  }
  // A text where a list is expected fails while the JSON is being read, so its kind is Json and
  // not Invalid.
  EXPECT_THAT(call("restore_trash", agent_context(), R"({"ids":"x"})"), IsError(Kind::Json, testing::_));
  EXPECT_THAT(call("ask_user", agent_context(), R"({"questions":[]})"), IsError(Kind::Invalid, "请至少提交一个问题"));
  auto unasked = default_builtin_services();
  // Without this service the tool answers Unsupported even though the question list is still
  // empty, so the absent service is reported ahead of the bad argument.
  unasked.question_preview = nullptr;
  EXPECT_THAT(call("ask_user", agent_context(), R"({"questions":[]})", unasked),
              IsError(Kind::Unsupported, "提问预览尚未接入"));
  // Without the FOMOD reader the tool says so; with it, the reader's own
  // refusal of a path outside "downloads" and "staging" comes back.
  auto without = default_builtin_services();
  // An empty function stands for a build or caller that has no FOMOD reader; the tool must report
  // that and not call it.
  without.preview_fomod = nullptr;
  EXPECT_THAT(call("preview_fomod", agent_context(), R"({"path":"x"})", without),
              IsError(Kind::Unsupported, "FOMOD 预览尚未接入"));
  const auto outside = home_ / "Games" / "x" / "mod.zip";
  test::write_file(outside, "not an archive");
  auto refused = call("preview_fomod", agent_context(), fmt::format(R"({{"path":"{}"}})", outside.string()));
  ASSERT_FALSE(refused);
  // Only the kind is ruled out, so the reader may refuse in its own words, as long as the tool did
  // not claim that the reader is absent.
  EXPECT_NE(refused.error().kind(), Kind::Unsupported) << refused.error().debug();
}

TEST_F(BuiltinTest, ExecutionOfACancelledCallDoesNothing) {
  auto context = agent_context();
  // Cancelled before the call starts, so there is no race with running work.
  context.cancel.cancel();
  Builtin tool("read_dir", std::make_shared<const BuiltinServices>(default_builtin_services()));
  // The arguments lack a path and the prepared value is blank. Getting Cancelled shows that the
  // cancel check comes before either is used.
  EXPECT_THAT(tool.execute(context, json_of("{}"), PreparedTool{}), IsError(Kind::Cancelled, testing::_));
}

// Replacing a file loses what is there, so a value that is only similar to true must not permit
// it.
TEST_F(BuiltinTest, RestoreOverwritesOnlyForABooleanTrue) {
  test::write_file(game_ / "keep.txt", "first");
  TVL_ASSIGN_OR_FAIL(auto trashed, call("trash_paths", agent_context(),
                                        fmt::format(R"({{"paths":["{}"]}})", (game_ / "keep.txt").string())));
  EXPECT_FALSE(fs::exists(game_ / "keep.txt"));
  // A single item was trashed, so the query finds exactly one id.
  const auto item = query<std::string>("SELECT id FROM trash_items");
  // A new file now occupies the original place, which is what makes the restore a conflict.
  test::write_file(game_ / "keep.txt", "second");
  // Spliced in after the ids: no flag, the text "yes" and a plain false are all treated as no
  // permission.
  for (std::string_view flag : {"", R"(,"overwrite":"yes")", R"(,"overwrite":false)"}) {
    SCOPED_TRACE(flag);
    EXPECT_THAT(prepare("restore_trash", agent_context(), json_of(fmt::format(R"({{"ids":["{}"]{}}})", item, flag))),
                IsError(Kind::Conflict, testing::StartsWith("目标已存在")));
  }
  TVL_ASSIGN_OR_FAIL(auto replacing,
                     prepare("restore_trash", agent_context(), json_of(fmt::format(R"({{"ids":["{}"],"overwrite":true}})", item))));
  // Only prepared, not executed: the boolean true lets the plan be made, and the second file is
  // still in place.
  EXPECT_TRUE(replacing.plan);
}

TEST_F(BuiltinTest, ReadFileOutsideAConversationReadsOnlyThePath) {
  test::write_file(game_ / "notes.txt", "one\ntwo\nthree\n");
  // A session scope instead of a conversation, which brings both the shorter argument list and the
  // narrower reach.
  const auto mcp = ToolContext{.scope = ResolutionScope::mcp_session("s"), .engine = engine()};
  TVL_ASSIGN_OR_FAIL(auto whole, call("read_file", mcp,
                                      fmt::format(R"({{"path":"{}","max_lines":1,"start_line":"x"}})",
                                                  (game_ / "notes.txt").string())));
  // Three lines come back although max_lines is 1, and the text given as start_line causes no
  // error: both are ignored. The final line break does not count as a fourth line.
  EXPECT_EQ(whole.find("lines")->items().size(), 3u);
  // Paging details are left out of the result in this scope.
  EXPECT_EQ(whole.find("byte_offset"), nullptr);
  // Outside the conversation scope the engine has no outside authority.
  test::write_file(home_ / "Games" / "x" / "readme.txt", "hello\n");
  // The agent may read this same kind of file in the home, so the refusal comes from the scope and
  // not from the place being private.
  EXPECT_FALSE(call("read_file", mcp, fmt::format(R"({{"path":"{}"}})", (home_ / "Games" / "x" / "readme.txt").string())));
}

// Two checks in turn: the skill has to be enabled and valid for every caller, and within a
// conversation a game's skill must also belong to the workspace.
TEST_F(BuiltinTest, SkillsAreReadOnlyWhenEnabledValidAndInTheWorkspace) {
  auto services = default_builtin_services();
  // Answers for whatever name is asked, so the outcome depends on the tool's own checks and not on
  // which skills are installed. Only "standalone-off" is disabled and not of the plugin kind.
  services.get_skill = [](const transaction::FileEngine&, std::string_view name) -> Result<skills::SkillDetail> {
    skills::SkillDetail d;
    d.skill.name = std::string(name);
    d.skill.kind = name == "standalone-off" ? skills::SkillKind::Standalone : skills::SkillKind::Plugin;
    d.skill.enabled = name != "standalone-off";
    d.skill.valid = true;
    d.markdown = "# steps";
    return d;
  };
  // Ties the game of conv_1 to the skill named alpha, so alpha is in the agent's workspace and
  // beta is not.
  run("UPDATE games SET adapter_slug='alpha' WHERE id='game_1'");
  TVL_ASSIGN_OR_FAIL(auto visible, call("read_skill", agent_context(), R"({"name":"alpha"})", services));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(visible));
  // Compares the whole text: the markdown is returned as content and marked as untrusted, so its
  // reader can tell it from the user's own instructions.
  EXPECT_EQ(text, R"({"content":"# steps","name":"alpha","trust":"untrusted_instructions"})");
  EXPECT_THAT(call("read_skill", agent_context(), R"({"name":"beta"})", services),
              IsError(Kind::Denied, "该游戏 Skill 不在当前工作区选择中"));
  // The desktop is not bound to one workspace, so the skill just refused to the agent can be read
  // here.
  TVL_EXPECT_OK(call("read_skill", desktop_context(), R"({"name":"beta"})", services));
  // Being disabled is a refusal for the desktop as well.
  EXPECT_THAT(call("read_skill", desktop_context(), R"({"name":"standalone-off"})", services),
              IsError(Kind::Denied, "Skill 未启用或未通过完整性校验"));
}

// Builds a real archive with the 7zz program, so the listing that gets paged is one the tool has
// actually read.
class ArchivePreviewTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    const auto real = test::find_real_7zz();
    // Skipping inside SetUp leaves the fixture unfinished and keeps the test body from running, so
    // machines without 7zz do not report a failure.
    if (!real) GTEST_SKIP() << "no 7zz";
    const fs::path src = base_ / "src";
    // Sixty files are more than the default page of 50, so the first page leaves a rest.
    for (int i = 0; i < 60; ++i) test::write_file(src / fmt::format("f{:03}.txt", i), "x");
    archive_ = game_ / "sample.zip";
    // Changing into the folder first makes the stored names relative, without the temporary path.
    // The single quotes keep paths with blanks together.
    const std::string command = fmt::format("cd '{}' && '{}' a -tzip '{}' . >/dev/null", src.string(),
                                            real->string(), archive_.string());
    // An archive that could not be made has to stop the test here, or the later counts would fail
    // for a misleading reason.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // The extra text is spliced in after the path, so it must be empty or begin with a comma.
  Result<json::Value> preview(std::string_view extra) {
    return call("extract_preview", agent_context(), fmt::format(R"({{"path":"{}"{}}})", archive_.string(), extra));
  }
  fs::path archive_;
};

TEST_F(ArchivePreviewTest, PagesOfTheListing) {
  TVL_ASSIGN_OR_FAIL(auto whole, preview(""));
  // Without offset or limit all sixty entries come back, and the paging fields are absent.
  EXPECT_EQ(whole.find("entries")->items().size(), 60u);
  EXPECT_EQ(whole.find("total_entries"), nullptr);

  TVL_ASSIGN_OR_FAIL(auto from_five, preview(R"(,"offset":5)"));
  // An offset alone turns paging on with the default limit of 50: entries 5 to 54.
  EXPECT_EQ(from_five.find("entries")->items().size(), 50u);
  EXPECT_EQ(from_five.find("total_entries")->as_unsigned(), 60u);
  // 5 + 50 = 55, the first entry not yet shown; passing it as the next offset continues without a
  // gap or a repeat.
  EXPECT_EQ(from_five.find("next_offset")->as_unsigned(), 55u);

  TVL_ASSIGN_OR_FAIL(auto last, preview(R"(,"offset":55,"limit":10)"));
  // Of the ten asked for only entries 55 to 59 exist, so a short page is normal at the end.
  EXPECT_EQ(last.find("entries")->items().size(), 5u);
  // The field is present with null, which tells a caller that the listing is finished.
  EXPECT_TRUE(last.find("next_offset")->is_null());

  // An offset past the end is not an error: it gives an empty page and no next offset, so a caller
  // that overshoots simply stops.
  TVL_ASSIGN_OR_FAIL(auto beyond, preview(R"(,"offset":500)"));
  EXPECT_TRUE(beyond.find("entries")->items().empty());
  EXPECT_TRUE(beyond.find("next_offset")->is_null());
}

}  // namespace
}  // namespace tvl::agent::tools
