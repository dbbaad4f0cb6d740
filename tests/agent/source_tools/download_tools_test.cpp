// download_mod and retry_mod_library_download end to end: resolve_mod on
// the fake sites, the approval preview, the take, the transfer from the
// loopback file server, the artifact catalog and the mod library.

#include <gtest/gtest.h>

#include <atomic>

#include "mods/artifacts/catalog.h"
#include "source_world.h"

namespace tvl::agent::source_tools {
namespace {

// Four signature bytes of a zip file and 4096 filler bytes, 4100 in all. The tests compare sizes
// and hashes with this string, so a change here carries through to them.
const std::string kBytes = "PK\x03\x04" + std::string(4096, 'z');
// The refusal expected when an id has already been spent.
const std::string kUnavailable = "下载解析 ID 不可用，请从来源重新解析版本";

// Each test follows the same path: resolved() yields an id, prepare() turns it into a preview to
// approve, and execute() gets the same arguments together with that prepared value. The set-up
// publishes one version, DlVers01, for them to fetch.
class DownloadToolsTest : public SourceWorld {
 protected:
  void SetUp() override {
    SourceWorld::SetUp();
    publish_file("DlVers01", "pack.zip", kBytes);
  }
  template <typename T>
  T query(std::string_view sql) {
    // A failed query is recorded as a test failure, but the test goes on with an empty value
    // instead of stopping.
    auto out = engine().db().conn()->query_row<T>(sql);
    EXPECT_TRUE(out.has_value()) << sql;
    return out ? *out : T{};
  }
  std::int64_t entries() { return query<std::int64_t>("SELECT COUNT(*) FROM mod_library_entries"); }
  // extra is pasted in before the closing brace, so it must begin with a comma: id "i" and extra
  // ,"author":"A" give {"resolution_id":"i","author":"A"}. Nothing is escaped, which is also what
  // lets the tests pass odd fields.
  static std::string args_text(const std::string& id, std::string_view extra = "") {
    return R"({"resolution_id":")" + id + "\"" + std::string(extra) + "}";
  }
  static json::Value args(const std::string& id, std::string_view extra = "") { return json_of(args_text(id, extra)); }
  // Returns the keys in the order the object holds them. Comparing the whole list catches an added
  // key as well as a missing one.
  static std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.members()) out.push_back(m.key);
    return out;
  }
};

// Without a game there is nowhere to file the download, so the preview has no destination and the
// receipt no gameId or artifactId.
TEST_F(DownloadToolsTest, AnOutsideClientWithoutAGameGetsThePlainReceiptAndNothingIsFiled) {
  const auto mcp = ResolutionScope::mcp_session("conv_1");
  const auto id = resolved("DlVers01", mcp);
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(mcp), args(id)));
  EXPECT_EQ(prepared.effect, tools::Effect::Change);
  EXPECT_EQ(prepared.preview.find("destination"), nullptr);
  EXPECT_EQ(prepared.preview.find("filename")->as_string(), "pack.zip");
  TVL_ASSIGN_OR_FAIL(auto receipt, tool("download_mod")->execute(context(mcp), args(id), prepared));
  EXPECT_EQ(keys(receipt), (std::vector<std::string>{"auto_install_allowed", "filename", "id", "integrity_verified",
                                                     "path", "requires_review", "sha256", "sha512", "size", "warnings"}));
  EXPECT_EQ(receipt.find("sha512")->as_string(), sha512_hex(kBytes));
  EXPECT_EQ(receipt.find("size")->as_unsigned(), kBytes.size());
  EXPECT_EQ(test::read_file(receipt.find("path")->as_string()), kBytes);
  // The library and the artifact catalog are separate: no library entry is made, yet the bytes are
  // kept as one catalog record.
  EXPECT_EQ(entries(), 0);
  TVL_ASSIGN_OR_FAIL(auto records, artifacts::list(engine()));
  EXPECT_EQ(records.size(), 1u);
}

// A name that matches no registered game is no error for an outside client. The preview and the
// receipt carry a null gameId beside the name, and the library entry is filed under the name
// alone.
TEST_F(DownloadToolsTest, AnOutsideClientNamingAnUnregisteredGameFilesUnderThatName) {
  const auto mcp = ResolutionScope::mcp_session("conv_1");
  const auto id = resolved("DlVers01", mcp);
  const auto a = args(id, R"(,"gameName":"Unregistered Game")");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(mcp), a));
  EXPECT_EQ(*prepared.preview.find("classification"), json_of(R"({"gameId":null,"gameName":"Unregistered Game"})"));
  EXPECT_EQ(prepared.preview.find("destination")->as_string(), "Mods/");
  TVL_ASSIGN_OR_FAIL(auto receipt, tool("download_mod")->execute(context(mcp), a, prepared));
  EXPECT_TRUE(receipt.find("gameId")->is_null());
  EXPECT_EQ(receipt.find("gameName")->as_string(), "Unregistered Game");
  // The artifactId in the receipt is the id of the library entry. The query has no WHERE clause
  // because this download is the only one filed.
  EXPECT_EQ(receipt.find("artifactId")->as_string(), query<std::string>("SELECT id FROM mod_library_entries"));
  EXPECT_EQ(query<std::string>("SELECT game_name FROM mod_library_entries"), "Unregistered Game");
}

// One id, resolved for conv_1, serves every row, even those of other origins. They still get
// errors about shape or game, not the one for an unavailable id, so those checks run before the id
// is looked up for its origin.
TEST_F(DownloadToolsTest, BadArgumentsAreRefusedBeforeAnythingIsTaken) {
  TVL_ASSERT_OK(test::rows::insert_conversation(
      engine().db(), {.id = "conv_ws", .workspace_game_ids_json = std::string(R"(["game_1"])")}));
  std::filesystem::create_directories(base_ / "game2");
  // game_2 is really registered, so the conv_ws rows that name it are refused for lying outside
  // the workspace. The unregistered game_9 gives NotFound instead.
  TVL_ASSERT_OK(test::rows::insert_game(engine().db(), {.id = "game_2", .name = "Other", .slug = "o", .root_path = base_ / "game2"}));
  const auto mcp = ResolutionScope::mcp_session("conv_1");
  const auto agent = ResolutionScope::conversation("conv_1");
  const auto ws = ResolutionScope::conversation("conv_ws");
  const std::string id = resolved("DlVers01", agent);
  // The same UUID in capitals and without hyphens. Both still spell the same value, but only the
  // exact lowercase form handed out by resolve_mod is accepted.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  // The two origins accept different fields and have their own wording for a bad shape. An outside
  // client may not send author, while an agent conversation may, as the approved download below
  // does.
  const std::string mcp_shape = "下载只接受 resolution_id 和可选的一个 gameId 或 gameName";
  const std::string agent_shape = "下载参数无效；只接受该工具所列字段及公开项目页";
  const struct {
    ResolutionScope scope;
    std::string arguments;
    Kind kind;
    std::string message;
  } cases[] = {
      {mcp, args_text(id, R"(,"gameId":"game_1","gameName":"G")"), Kind::Invalid, mcp_shape},
      {mcp, args_text(id, R"(,"author":"A")"), Kind::Invalid, mcp_shape},
      {mcp, args_text(id, R"(,"gameId":7)"), Kind::Invalid, mcp_shape},
      {mcp, args_text(id, R"(,"gameName":"  ")"), Kind::Invalid, "登记游戏 ID 或游戏名称格式无效"},
      {mcp, args_text(upper), Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"},
      {agent, args_text(id, R"(,"gameId":"game_1","url":"https://x")"), Kind::Invalid, agent_shape},
      {agent, args_text(id, R"(,"gameId":"game_1","projectPage":"http://example.com/p")"), Kind::Invalid,
       agent_shape},
      {agent, args_text(upper, R"(,"gameId":"game_1")"), Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"},
      {agent, args_text(bare, R"(,"gameId":"game_1")"), Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"},
      {agent, args_text(id), Kind::Invalid,
       "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）"},
      {agent, args_text(id, R"(,"gameId":"game_9")"), Kind::NotFound, ""},
      {ws, args_text(id, R"(,"gameId":"game_2")"), Kind::Invalid, "请明确提供当前工作区中的目标游戏 ID"},
      {ws, args_text(id, R"(,"gameName":"Other")"), Kind::Invalid, "下载游戏与对话关联的登记游戏不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto out = tool("download_mod")->prepare(context(c.scope), json_of(c.arguments));
    // An empty message means that only the kind of the error is checked.
    if (c.message.empty()) {
      EXPECT_THAT(out, IsError(c.kind, testing::_));
    }
    else
      EXPECT_THAT(out, IsError(c.kind, c.message));
  }
  // The id is still there for its own conversation.
  EXPECT_EQ(resolutions->size(), 1u);
  // Preparing leaves the id in place; it is execute() that spends it. So after all the refusals a
  // correct call still succeeds.
  TVL_ASSERT_OK(tool("download_mod")->prepare(context(agent), args(id, R"(,"gameId":"game_1")")));
  // Not even the successful prepare() touched the file server. The transfer belongs to execute().
  EXPECT_EQ(files.request_count(), 0u);
}

// Runs through the whole life of one download: approval, filing, a second use of the spent id, and
// a retry answered from the saved receipt.
TEST_F(DownloadToolsTest, AnApprovedDownloadIsFiledOnceAndTheIdIsSpent) {
  TVL_ASSERT_OK(test::rows::insert_conversation(
      engine().db(), {.id = "conv_ws", .workspace_game_ids_json = std::string(R"(["game_1"])")}));
  const auto ws = ResolutionScope::conversation("conv_ws");
  std::vector<json::Value> reports;
  progress = [&reports](const json::Value& v) { reports.push_back(v); };
  const auto id = resolved("DlVers01", ws);
  // The workspace's one game is bound; a name equal to its registered name
  // is replaced by the game.
  const auto a = args(id, R"(,"gameName":" G ","author":"Lantern Team")");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(ws), a));
  // The name " G " loses its spaces, matches the registered name G, and so comes back with the id
  // game_1.
  EXPECT_EQ(*prepared.preview.find("classification"),
            json_of(R"({"author":"Lantern Team","gameId":"game_1","gameName":"G"})"));
  TVL_ASSIGN_OR_FAIL(auto receipt, tool("download_mod")->execute(context(ws), a, prepared));
  EXPECT_EQ(receipt.find("gameId")->as_string(), "game_1");
  EXPECT_EQ(receipt.find("authorHint")->as_string(), "Lantern Team");
  EXPECT_EQ(receipt.find("sha256")->as_string(), util::sha256_bytes(kBytes));
  EXPECT_EQ(entries(), 1);
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_EQ(keys(r), std::vector<std::string>{"download"});
  // The last report has to be the completed one, so a listener can take it as the end of the
  // transfer.
  EXPECT_EQ(reports.back().find("download")->find("phase")->as_string(), "completed");
  // Kept so that the later steps can show that they cause no further request to the file server.
  const auto served = files.request_count();

  // The same approved call again: the id was taken.
  EXPECT_THAT(tool("download_mod")->execute(context(ws), a, prepared), IsError(Kind::Denied, kUnavailable));
  EXPECT_EQ(files.request_count(), served);

  // The receipt filed already is verified and answered again by the retry.
  const auto retry_args =
      json_of(R"({"artifactId":")" + receipt.find("artifactId")->as_string() + R"("})");
  // The retry is given only the artifactId. The author, hash and destination in its preview have
  // to come from what was saved when the download was filed.
  TVL_ASSIGN_OR_FAIL(auto retry_prepared, tool("retry_mod_library_download")->prepare(context(ws), retry_args));
  EXPECT_EQ(retry_prepared.effect, tools::Effect::Change);
  EXPECT_EQ(retry_prepared.preview.find("authorHint")->as_string(), "Lantern Team");
  EXPECT_EQ(retry_prepared.preview.find("destination")->as_string(), "Mods/");
  EXPECT_EQ(retry_prepared.preview.find("sha256")->as_string(), util::sha256_bytes(kBytes));
  // The agent reads the zh-CN action; the approval card renders its key.
  EXPECT_EQ(*retry_prepared.preview.find("actionMessage"),
            json_of(R"({"args":{},"key":"preview.retry_saved_receipt","message":")" +
                    retry_prepared.preview.find("action")->as_string() + R"("})"));
  TVL_ASSIGN_OR_FAIL(auto again, tool("retry_mod_library_download")->execute(context(ws), retry_args, retry_prepared));
  // The retry gives back an equal receipt, adds no second library entry and fetches nothing.
  EXPECT_EQ(again, receipt);
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(files.request_count(), served);
  // Only the approved size is altered, from 4100 to 1. execute() compares the approved preview
  // with the saved receipt, so even one differing field is refused.
  auto changed = retry_prepared;
  changed.preview.set("size", 1);
  EXPECT_THAT(tool("retry_mod_library_download")->execute(context(ws), retry_args, changed),
              IsError(Kind::Denied, "重试回执或游戏与审批预览不一致"));
}

// Approval covers exactly what was shown. A change in the preview or in the effect is refused
// before the id is taken, so nothing is fetched and the id can be used for a new approval.
TEST_F(DownloadToolsTest, APreviewThatChangedAfterApprovalDownloadsNothing) {
  const auto a = [](const std::string& id) { return args(id, R"(,"gameId":"game_1")"); };
  const auto id = resolved("DlVers01");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(), a(id)));
  // The game's registered name changes while the user decides.
  TVL_ASSERT_OK(engine().db().conn()->execute("UPDATE games SET name='Renamed' WHERE id='game_1'"));
  // The approved preview still names the game G, while the database now says Renamed.
  EXPECT_THAT(tool("download_mod")->execute(context(), a(id), prepared), IsError(Kind::Denied, "下载与审批预览不一致"));
  auto wrong = prepared;
  wrong.effect = tools::Effect::ReadOnly;
  TVL_ASSIGN_OR_FAIL(auto fresh, tool("download_mod")->prepare(context(), a(id)));
  // The fresh preview already holds the new name, so the effect is the only thing left that
  // differs and the only possible cause of the refusal.
  wrong.preview = fresh.preview;
  EXPECT_THAT(tool("download_mod")->execute(context(), a(id), wrong), IsError(Kind::Denied, "下载与审批预览不一致"));
  EXPECT_EQ(files.request_count(), 0u);
  EXPECT_EQ(resolutions->size(), 1u);  // still usable until it expires
}

// The counterpart to a refused preview: once a transfer has begun, the id is gone even if the
// transfer never finishes.
TEST_F(DownloadToolsTest, ACancelledTransferSpendsTheId) {
  publish_file("DlSlow01", "slow.zip", std::string(8192, 'P'));
  // Announces 8192 bytes, sends 1024 and then stalls. The transfer can't complete by itself, so
  // the cancellation has to be what ends it.
  files.route("/files/slow.zip", [](test::HttpExchange& ex) {
    ex.head(200, {}, test::Framing::ContentLength, 8192);
    ex.write(std::string(1024, 'P'));
    ex.stall();
  });
  // Cancels from inside the progress callback, once some bytes have arrived. Cancelling earlier
  // could stop the call before the id was taken, which is a different case.
  progress = [this](const json::Value& v) {
    const auto* d = v.find("download");
    if (d && d->find("phase")->as_string() == "downloading" && d->find("downloaded")->as_unsigned() > 0) cancel.cancel();
  };
  const auto a = args(resolved("DlSlow01"), R"(,"gameId":"game_1")");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(), a));
  EXPECT_THAT(tool("download_mod")->execute(context(), a, prepared), IsError(Kind::Cancelled, testing::_));
  const auto served = files.request_count();
  // A new token is needed, or the second call would fail as cancelled and say nothing about the
  // id.
  cancel = runtime::CancellationToken();
  EXPECT_THAT(tool("download_mod")->execute(context(), a, prepared), IsError(Kind::Denied, kUnavailable));
  EXPECT_EQ(files.request_count(), served);
  EXPECT_EQ(entries(), 0);
}

TEST_F(DownloadToolsTest, RetriesAreForAgentConversationsAndSavedReceiptsOnly) {
  // A well-formed id with no receipt behind it, so a call that passes every other check ends in
  // NotFound.
  const std::string id = "0b7f3c2e-8d4a-4f1b-9c6e-2a5d7e9f1b3c";
  const auto a = json_of(R"({"artifactId":")" + id + R"(","gameId":"game_1"})");
  // The same arguments give NotFound in an agent conversation, as the last row below shows. Here
  // the answer is Denied, so the origin is checked before the receipt is looked up.
  for (auto scope : {ResolutionScope::desktop(), ResolutionScope::mcp_session("conv_1")})
    EXPECT_THAT(tool("retry_mod_library_download")->prepare(context(scope), a),
                IsError(Kind::Denied, "下载入库重试只供桌面 Agent 使用"));
  const struct {
    std::string arguments;
    Kind kind;
    std::string message;
  } cases[] = {
      {R"({"artifactId":")" + id + R"(","gameId":"game_1","author":"A"})", Kind::Invalid,
       "只接受原下载回执 artifactId 和对应游戏 gameId 或 gameName"},
      {R"({"gameId":"game_1"})", Kind::Invalid, "只接受原下载回执 artifactId 和对应游戏 gameId 或 gameName"},
      {R"({"artifactId":"0B7F3C2E-8D4A-4F1B-9C6E-2A5D7E9F1B3C","gameId":"game_1"})", Kind::Invalid, "下载回执 ID 无效"},
      {R"({"artifactId":")" + id + R"(","gameId":"game_1"})", Kind::NotFound, "已保存的下载回执"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The capitals row is refused as a bad id, not as a missing receipt: as with resolution ids,
    // only the lowercase form counts.
    EXPECT_THAT(tool("retry_mod_library_download")->prepare(context(), json_of(c.arguments)),
                IsError(c.kind, c.message));
  }
}

}  // namespace
}  // namespace tvl::agent::source_tools
