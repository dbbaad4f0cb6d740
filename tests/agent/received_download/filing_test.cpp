// "file_received_mod" end to end over a real engine and mod library: the
// preview the approval binds, the entry id, the library filing of the open
// file, and the changes between prepare and execute that stop it.

#include "agent/received_download/filing.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "platform/util/util.h"
#include "receipt_world.h"

namespace tvl::agent::received_download {
namespace {

// Drives ReceivedModTool through prepare and execute on files placed in the receipt folders, then
// reads the returned entry and the mod_library_entries table. prepare yields the preview, the
// effect and an optional plan. execute takes the arguments again together with that prepared call,
// and files only if both still agree with the file on disk. The tests that expect refusals finish
// by checking that the table is still empty. This one message covers an altered or replaced file
// as well as a prepared call that does not fit.
const std::string kChanged = "接收文件已移动、替换或修改，请重新确认下载";

// tool_ is built after the ReceiptWorld base is constructed but before gtest calls SetUp, so
// browser_config() can rely on the base constructor only.
class FilingTest : public ReceiptWorld {
 protected:
  // extra is pasted in as raw JSON after the filename, so it has to start with its own comma, as
  // in ,"modName":"Other". The filename is not escaped either. Doubled braces are fmt's way of
  // writing literal ones.
  static json::Value args_of(std::string_view filename, std::string_view extra = "") {
    return json_of(fmt::format(R"({{"gameName":"Example Game","filename":"{}"{}}})", filename, extra));
  }
  std::int64_t entries() { return count("mod_library_entries"); }

  ReceivedModTool tool_{browser_config()};
};

TEST_F(FilingTest, AnUnregisteredGameIsFiledUnderItsNameAndTheReceivedFileStays) {
  const auto bytes = place_zip(incoming() / "mod.zip");
  // The expected hash comes from the bytes place_zip returned, independently of the one the tool
  // computes from the file.
  const auto sha = util::sha256_bytes(bytes);
  TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), args_of("mod.zip")));
  EXPECT_EQ(prepared.effect, tools::Effect::Download);
  EXPECT_FALSE(prepared.plan);
  const auto& preview = prepared.preview;
  EXPECT_TRUE(preview.find("gameId")->is_null());
  EXPECT_EQ(preview.find("gameName")->as_string(), "Example Game");
  EXPECT_EQ(preview.find("modName")->as_string(), "mod.zip");
  EXPECT_TRUE(preview.find("projectPage")->is_null());
  EXPECT_EQ(preview.find("receiptFolder")->as_string(), "incoming");
  EXPECT_EQ(preview.find("sourcePath")->as_string(), (incoming() / "mod.zip").string());
  EXPECT_EQ(preview.find("sourceFingerprint")->find("sha256")->as_string(), sha);
  EXPECT_EQ(*preview.find("warnings"),
            json_of(R"(["本地哈希不证明下载来源或真实性","只归档到管理器 Mods，不安装，不移除原文件"])"));
  // Preparing must not write to the library: the row may appear only after execute.
  EXPECT_EQ(entries(), 0);

  TVL_ASSIGN_OR_FAIL(auto entry, tool_.execute(context(), args_of("mod.zip"), prepared));
  // The entry id hashes a compact JSON array of game key, receipt folder, filename, mod name,
  // project page and content hash. With no modName the filename appears twice, and a missing page
  // is null. Member order and spacing are part of the id: changing them gives the same receipt a
  // new id, and the repeat filing below would no longer find its entry.
  const auto id = "received-" + util::sha256_bytes(fmt::format(
                                    R"([["gameName","Example Game"],"incoming","mod.zip","mod.zip",null,"{}"])", sha));
  EXPECT_EQ(entry.find("artifactId")->as_string(), id);
  EXPECT_TRUE(entry.find("gameId")->is_null());
  EXPECT_EQ(entry.find("gameName")->as_string(), "Example Game");
  EXPECT_EQ(entry.find("sha256")->as_string(), sha);
  EXPECT_EQ(query<std::string>("SELECT id FROM mod_library_entries"), id);
  // Filing copies the archive: the received file keeps its place and its bytes.
  EXPECT_EQ(test::read_file(incoming() / "mod.zip"), bytes);

  // The same receipt filed again names the same entry.
  TVL_ASSIGN_OR_FAIL(auto again, tool_.prepare(context(), args_of("mod.zip")));
  TVL_ASSIGN_OR_FAIL(auto second, tool_.execute(context(), args_of("mod.zip"), again));
  EXPECT_EQ(second.find("artifactId")->as_string(), id);
  EXPECT_EQ(entries(), 1);
}

TEST_F(FilingTest, ARegisteredGameFromThePlaywrightFolderIsKeyedByItsId) {
  add_game("game_a", "Example Game");
  const auto bytes = place_zip(browser() / "mod.zip");
  const auto args = args_of("mod.zip", R"(,"modName":" Nice Mod ","projectPage":"https://Example.com/mods/1")");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), args));
  EXPECT_EQ(prepared.preview.find("gameId")->as_string(), "game_a");
  EXPECT_EQ(prepared.preview.find("receiptFolder")->as_string(), "playwright");
  TVL_ASSIGN_OR_FAIL(auto entry, tool_.execute(context(), args, prepared));
  // The id is built from normalised values, so " Nice Mod " enters as "Nice Mod" and the host in
  // lower case. A registered game is keyed by ["gameId","game_a"] instead of its name, so the name
  // plays no part in the id.
  const auto key = fmt::format(R"([["gameId","game_a"],"playwright","mod.zip","Nice Mod","https://example.com/mods/1","{}"])",
                               util::sha256_bytes(bytes));
  EXPECT_EQ(entry.find("artifactId")->as_string(), "received-" + util::sha256_bytes(key));
  EXPECT_EQ(entry.find("gameId")->as_string(), "game_a");
  EXPECT_EQ(entry.find("name")->as_string(), "Nice Mod");
  EXPECT_EQ(entry.find("projectPage")->as_string(), "https://example.com/mods/1");
  EXPECT_TRUE(fs::exists(browser() / "mod.zip"));
}

TEST_F(FilingTest, AFileThatChangedSinceThePreviewIsNotFiled) {
  struct Change {
    std::string_view what;
    std::function<void(const fs::path&)> apply;
  };
  // The cases call for different parts of the fingerprint. The first keeps the size, so the
  // content has to be compared. The last keeps size and content, so only the identity of the file
  // object gives it away.
  const Change changes[] = {
      {"same size, other bytes",
       [](const fs::path& p) {
         auto bytes = test::read_file(p);
         // Flipping one bit of the last byte changes the hash and leaves the length alone.
         bytes.back() ^= 1;
         test::write_file(p, bytes);
       }},
      {"grown", [](const fs::path& p) { test::write_file(p, test::read_file(p) + "x"); }},
      {"replaced by a copy",
       [](const fs::path& p) {
         // The copy exists beside the original before it is renamed over it, so the two cannot
         // share an inode. Deleting first could let the file system hand the old number to the new
         // file.
         fs::copy_file(p, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const auto path = incoming() / "mod.zip";
    // Each round starts from a newly placed file, so a change from the round before cannot cause
    // the refusal. On the first round there is nothing to remove, which fs::remove accepts.
    fs::remove(path);
    place_zip(path);
    TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), args_of("mod.zip")));
    change.apply(path);
    EXPECT_THAT(tool_.execute(context(), args_of("mod.zip"), prepared), IsError(Kind::Conflict, kChanged));
  }
  EXPECT_EQ(entries(), 0);
}

TEST_F(FilingTest, OnlyTheModificationTimeChangingStillFiles) {
  place_zip(incoming() / "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), args_of("mod.zip")));
  // Bytes, size and identity all stay the same here, so the modification time must not be part of
  // what execute compares; otherwise merely touching the file would void an approval.
  fs::last_write_time(incoming() / "mod.zip", fs::last_write_time(incoming() / "mod.zip") - std::chrono::hours(1));
  TVL_ASSERT_OK(tool_.execute(context(), args_of("mod.zip"), prepared));
  EXPECT_EQ(entries(), 1);
}

TEST_F(FilingTest, APreparedCallOfAnotherShapeOrOtherArgumentsIsRefused) {
  place_zip(incoming() / "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), args_of("mod.zip")));
  // The altered calls are copies, because prepared is used again further down and has to stay
  // valid.
  auto read_only = prepared;
  read_only.effect = tools::Effect::ReadOnly;
  EXPECT_THAT(tool_.execute(context(), args_of("mod.zip"), read_only), IsError(Kind::Conflict, kChanged));
  auto with_plan = prepared;
  // A default plan is enough: the presence of a plan is refused, whatever it holds.
  with_plan.plan.emplace();
  EXPECT_THAT(tool_.execute(context(), args_of("mod.zip"), with_plan), IsError(Kind::Conflict, kChanged));
  // Another mod name gives another preview than the approved one.
  EXPECT_THAT(tool_.execute(context(), args_of("mod.zip", R"(,"modName":"Other")"), prepared),
              IsError(Kind::Conflict, kChanged));
  // A workspace narrowed after the preview no longer holds the game name.
  add_game("game_b", "Beta");
  // execute resolves the target game again before it compares previews. That is why the narrowed
  // workspace gives the workspace message and not kChanged.
  set_workspace(R"(["game_b"])");
  EXPECT_THAT(tool_.execute(context(), args_of("mod.zip"), prepared),
              IsError(Kind::Invalid, "游戏名称与当前工作区选择不符"));
  EXPECT_EQ(entries(), 0);
}

TEST_F(FilingTest, CallersAndArgumentsAreCheckedFirst) {
  place_zip(incoming() / "mod.zip");
  EXPECT_THAT(tool_.prepare(context(), json_of("{}")), IsError(Kind::Invalid, "接收下载参数无效，不允许指定源路径"));
  EXPECT_THAT(tool_.prepare(context(), args_of("mod.zip", R"(,"sourcePath":"/etc/passwd")")),
              IsError(Kind::Invalid, "接收下载参数无效，不允许指定源路径"));
  // Both steps check the caller for themselves. execute gets an empty prepared call here and still
  // answers Denied, so a caller cannot get past the check by skipping prepare.
  for (const auto& scope : {ResolutionScope::desktop(), ResolutionScope::mcp_session("s1")}) {
    EXPECT_THAT(tool_.prepare(context(scope), args_of("mod.zip")), IsError(Kind::Denied, std::string(kAgentOnly)));
    EXPECT_THAT(tool_.execute(context(scope), args_of("mod.zip"), {}), IsError(Kind::Denied, std::string(kAgentOnly)));
  }
  // The right kind of scope is not enough: the conversation it names must also exist.
  EXPECT_THAT(tool_.prepare(context(ResolutionScope::conversation("conv_gone")), args_of("mod.zip")),
              test::IsErrorKind(Kind::NotFound));
  auto cancelled = context();
  cancelled.cancel.cancel();
  EXPECT_THAT(tool_.prepare(cancelled, args_of("mod.zip")), test::IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(entries(), 0);
}

TEST_F(FilingTest, HistoryFormIsTheNormalisedArguments) {
  // Members come out in a fixed order whatever the input order, and nulls are dropped. Text that
  // would not pass as arguments, including a well-formed object with an unsupported a.tar, is
  // reduced to {} and not kept in part.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"projectPage":"https://Example.com","modName":" M ","filename":"a.zip","gameName":" G "})",
       R"({"gameName":"G","filename":"a.zip","modName":"M","projectPage":"https://example.com/"})"},
      {R"({"gameId":"g1","gameName":null,"filename":"a.zip","modName":null})", R"({"gameId":"g1","filename":"a.zip"})"},
      {R"({"gameName":"G","filename":"a.tar"})", "{}"},
      {R"({"gameName":"G"})", "{}"},
      {"", "{}"},
      {"not json", "{}"},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(tool_.history_arguments(text), std::string(form)) << text;
}

TEST_F(FilingTest, BothToolsRegisterAsOneBatch) {
  tools::ToolRegistry taken;
  // One of the two names is taken beforehand so that the batch meets a conflict. The names
  // afterwards show that the other tool was not left behind: both register or neither does.
  TVL_ASSERT_OK(taken.register_tool(std::make_shared<ReceivedModTool>(browser_config())));
  EXPECT_THAT(register_tools(taken, browser_config()), IsError(Kind::Conflict, "工具名冲突: file_received_mod"));
  EXPECT_EQ(taken.names(), std::vector<std::string>{"file_received_mod"});
  tools::ToolRegistry fresh;
  TVL_ASSERT_OK(register_tools(fresh, browser_config()));
  EXPECT_EQ(fresh.names(), (std::vector<std::string>{"file_received_mod", "list_mod_receipt_folders"}));
  // Pins the definitions of both tools to a stored file, so a change to them has to be made there
  // too.
  test::expect_golden("agent_tools/received_download.json", test::registry_definitions(fresh));
}

}  // namespace
}  // namespace tvl::agent::received_download
