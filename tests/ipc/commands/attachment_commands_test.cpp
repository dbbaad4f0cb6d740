// The attachment commands through the real dispatcher, with raw-body
// calls, over a real "manager.db" whose built-in "markitdown" row starts
// the SDK peer in its converter mode, and TMPDIR pointing at a test folder.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "driver_fixture.h"
#include "ipc/commands/command_table.h"
#include "inline_call.h"
#include "ipc/commands/commands.h"
#include "mcp/agent_attachment/conversion.h"
#include "mcp/agent_attachment/conversions.h"
#include "mcp/config/migrations.h"
#include "mcp/config/servers.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "mcp_fixture.h"
#include "mcp_peer.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;
using agent_attachment::AttachmentConversions;
using agent_attachment::ConverterServices;

// A UUID with its hyphens, the form the commands accept. The first test removes the hyphens from
// this same id to get an invalid one.
constexpr std::string_view kId = "6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c";
// Compared as a whole: a cancelled conversion has its own code, apart from the `conversion_failed`
// that `failed` builds.
constexpr std::string_view kCancelled = R"({"code":"cancelled","message":"附件转换已取消。"})";
constexpr std::string_view kAdvice = "MarkItDown 不支持转换结果分页。请按页或章节拆分源文档，或另存为 UTF-8 文本。";

// The doubled braces are fmt's way of writing literal ones. The message goes in without JSON
// escaping, so this fits only messages free of quotes, backslashes and line feeds.
std::string failed(std::string_view message) {
  return fmt::format(R"({{"code":"conversion_failed","message":"{}"}})", message);
}

// Wires the parts in the order they depend on each other: database, server table, connections,
// then the states the commands look up through the dispatcher. Tests arrange the converter's row,
// send uploads, and then look at the reply, the staged files and the entries still registered.
class AttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.freeze();
    tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from `getenv` may no longer hold the old value after the
    // `setenv` below.
    if (old) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);

    db::MigrationHooks hooks;
    mcp::config::install_migration_hooks(hooks, [] { return mcp::config::LegacyBases{}; });
    auto opened = db::Db::open(dir.path() / "manager.db", hooks);
    ASSERT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
    // Creates the `markitdown` row that the seeding helpers below change and give consent to.
    TVL_ASSERT_OK(mcp::config::McpServers(*db, env).seed_presets());
    table = mcp::mcp_connections::configured_servers(*db, env);
    mcp::mcp_connections::RegistryOptions options;
    // No launcher of the shipped preset is found here.
    options.connect.env = [](std::string_view name) -> std::optional<std::string> {
      // PATH names a folder that does not exist and every other variable reads as unset, so
      // finding a launcher does not depend on what the test machine has installed.
      if (name == "PATH") return std::string("/nonexistent");
      return std::nullopt;
    };
    services = std::make_shared<ConverterServices>(ConverterServices{
        mcp::mcp_connections::McpConnections(table, options),
        settings::Settings(*db, std::make_shared<test::MemorySecretStore>(), env), agent::tools::ToolRegistry()});
    conversions = std::make_shared<AttachmentConversions>(env);
    // The dispatcher was built over this same registry, so states added now reach the commands
    // registered below.
    states->manage(conversions);
    states->manage(services);
    register_commands(dispatcher);
  }
  void TearDown() override {
    // `services` is still null when SetUp stopped early. The result is dropped because many tests
    // never connect. Disconnecting comes first, since a converter still connected would keep its
    // child running and the wait below would fail.
    if (services) (void)services->connections.disconnect(services->tools, "markitdown");
    EXPECT_TRUE(test::wait_until([] { return test::child_processes().empty(); }));
    // The environment belongs to the whole process, so later tests would see the changed TMPDIR. A
    // variable that was unset before is unset again and not left empty.
    if (old_tmpdir)
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // The "markitdown" row made to start the converter peer with `options`;
  // its consent remembered or not.
  void seed_converter(const std::string& options, bool remembered = true) {
    auto args = test::mcp_stdio_args("converter", options);
    json::Value list = json::Value::array();
    for (auto& a : args) list.push_back(a);
    {
      // The block gives the connection back before `remember` goes through the server table to the
      // same database.
      auto conn = db->conn();
      TVL_ASSERT_OK(conn->execute("UPDATE mcp_servers SET command=?1, args_json=?2 WHERE id='markitdown'",
                                  test::node_program(), json::to_text(list).value()));
    }
    // Must follow the update: the consent is then given for the converter's command and arguments
    // and not for the preset's.
    remember(remembered);
  }
  // Enabling and consent are separate steps. With false the server is switched on but its start is
  // not remembered, which is what the "no consent" case needs. The config is read back from the
  // table first, so the consent matches the stored row.
  void remember(bool remembered = true) {
    TVL_ASSERT_OK(table->set_enabled("markitdown", true));
    if (!remembered) return;
    TVL_ASSIGN_OR_FAIL(auto config, table->get("markitdown"));
    TVL_ASSERT_OK(table->remember_start(config));
  }
  void run(std::string_view sql) {
    auto conn = db->conn();
    TVL_ASSERT_OK(conn->exec(sql));
  }

  // The payload's type decides the kind of call: a string is sent as JSON arguments, bytes as a
  // raw body that goes with the headers.
  Reply call(const std::string& command, std::variant<std::string, std::vector<std::uint8_t>> payload,
             std::map<std::string, std::string> headers = {}, std::string window = "main") {
    return call_inline(dispatcher, command, std::move(payload), std::move(headers), std::move(window));
  }
  Reply begin(std::string_view id, std::string window = "main") {
    return call("begin_agent_attachment", fmt::format(R"({{"conversionId":"{}"}})", id), {}, std::move(window));
  }
  Reply cancel(std::string_view id) {
    return call("cancel_agent_attachment", fmt::format(R"({{"conversionId":"{}"}})", id));
  }
  // Without an id the header is left out altogether and not sent empty. The name is passed on as
  // it is, so a test that wants other than plain characters has to percent-encode it first.
  Reply upload(std::string_view name, std::string_view body, std::optional<std::string_view> id = std::nullopt) {
    std::map<std::string, std::string> headers{{"x-attachment-name", std::string(name)}};
    if (id) headers["x-attachment-conversion-id"] = std::string(*id);
    return call("convert_agent_attachment", std::vector<std::uint8_t>(body.begin(), body.end()), std::move(headers));
  }
  // Looks only directly under `tmp`; a test that points TMPDIR elsewhere has to check that folder
  // itself.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("tvl-attachment-")) out.push_back(e.path().string());
    return out;
  }
  std::string log_path() const { return (dir.path() / "converter.log").string(); }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // dispatcher and its states go before the connections and the server table, and the database
  // goes before the folder it lies in.
  test::TempDir dir;
  test::TestEnv env;
  fs::path tmp;
  std::optional<std::string> old_tmpdir;
  std::optional<db::Db> db;
  std::shared_ptr<const mcp::client::ServerTable> table;
  std::shared_ptr<ConverterServices> services;
  std::shared_ptr<AttachmentConversions> conversions;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher{states, nullptr, nullptr};
};

TEST_F(AttachmentCommands, BeginAndCancelAnswerNullOrTheErrorObject) {
  EXPECT_EQ(begin(kId).json, "null");
  auto again = begin(kId);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, failed("冲突: 附件转换标识已使用。"));
  // An id has to be unique only within its window, so `second` may begin the one that `main`
  // already holds.
  EXPECT_EQ(begin(kId, "second").json, "null");
  auto bad = cancel("6f1c2b3a0d4e4f5a9b8c7d6e5f4a3b2c");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, failed("无效输入: 附件转换标识无效。"));
  // A well-formed id that nobody began is answered with null, unlike the malformed one above.
  auto unknown = cancel("00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json, "null");
  EXPECT_EQ(cancel(kId).json, "null");
  // The cancelled waiting entry is gone: its upload is a cancelled one.
  auto late = upload("a.txt", "text", kId);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.json, kCancelled);
}

TEST_F(AttachmentCommands, TextFilesAreAnsweredWithoutTheConverter) {
  // No converter row at all: a text file never needs it.
  run("DELETE FROM mcp_servers WHERE id='markitdown'");
  // The upper-case suffix still counts as text, and the byte order mark is dropped: the three
  // bytes EF BB BF are gone from the answer while the line feed stays.
  auto text = upload("NOTES.MD", "\xEF\xBB\xBF# 标题\nbody");
  EXPECT_TRUE(text.ok) << text.json;
  EXPECT_EQ(text.json, "\"# 标题\\nbody\"");
  EXPECT_EQ(begin(kId).json, "null");
  // White space alone counts as no text, so the conversion fails, and a failure has to free the id
  // as well.
  EXPECT_EQ(upload("a.txt", " \n ", kId).json, failed("无效输入: 附件未提取到文本，请选择含可读取文字的文件后重试。"));
  // The same id is free again once its conversion ended.
  EXPECT_EQ(begin(kId).json, "null");
  EXPECT_TRUE(staged().empty());
  // The one entry left is the id begun again just above, whose upload never comes.
  EXPECT_EQ(conversions->size(), 1u);
}

TEST_F(AttachmentCommands, BadRequestsAreRefusedBeforeAnythingStarts) {
  // A working converter is in place, so each refusal below comes from the request itself.
  seed_converter(R"({"log":")" + log_path() + R"("})");
  struct Case {
    std::string_view name;
    std::variant<std::string, std::vector<std::uint8_t>> payload;
    std::map<std::string, std::string> headers;
    std::string answer;
  };
  const std::vector<std::uint8_t> body{'x'};
  // The name is judged after decoding: `dir%2Fa.pdf` becomes `dir/a.pdf` and is refused as a path,
  // while `a%zz.pdf` cannot be decoded at all. The last id is well formed but was never begun, so
  // its upload counts as cancelled and not as invalid.
  const std::vector<Case> cases = {
      {"json body", std::string(R"({"bytes":"eA=="})"), {{"x-attachment-name", "a.pdf"}},
       failed("无效输入: 请通过二进制附件上传接口传入文件内容（ArrayBuffer）。")},
      {"no name", body, {}, failed("无效输入: 附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。")},
      // The bridge joins a repeated header's values with a line feed.
      {"repeated name", body, {{"x-attachment-name", "a.pdf\na.pdf"}},
       failed("无效输入: 附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。")},
      {"repeated id", body,
       {{"x-attachment-name", "a.pdf"}, {"x-attachment-conversion-id", std::string(kId) + "\n" + std::string(kId)}},
       failed("无效输入: 附件转换标识无效。")},
      {"bad escape", body, {{"x-attachment-name", "a%zz.pdf"}},
       failed("无效输入: 附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。")},
      {"a path", body, {{"x-attachment-name", "dir%2Fa.pdf"}},
       failed("无效输入: 附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。")},
      {"empty body", std::vector<std::uint8_t>{}, {{"x-attachment-name", "a.pdf"}},
       failed("无效输入: 附件为空，请选择包含内容的文件。")},
      {"bad id", body, {{"x-attachment-name", "a.pdf"}, {"x-attachment-conversion-id", "nope"}},
       failed("无效输入: 附件转换标识无效。")},
      {"unregistered id", body, {{"x-attachment-name", "a.pdf"}, {"x-attachment-conversion-id", std::string(kId)}},
       std::string(kCancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("convert_agent_attachment", c.payload, c.headers);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.answer);
  }
  EXPECT_FALSE(fs::exists(log_path())) << "the converter was reached";
  // No connection was opened and no entry is left, whichever check refused the upload.
  EXPECT_TRUE(services->connections.list().empty());
  EXPECT_EQ(conversions->size(), 0u);
}

TEST_F(AttachmentCommands, TheConverterRowMustBeTheBuiltInStdioOneWithConsentAndTheTool) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string answer;
  };
  // The consent case has a code of its own, `consent_required`, so it can be told from the other
  // four, which all answer `conversion_failed`.
  const std::vector<Case> cases = {
      {"no row", [&] { run("DELETE FROM mcp_servers WHERE id='markitdown'"); },
       failed("未找到: 缺少内置 MarkItDown MCP，请重启应用恢复预设后，在「设置 → 工具」中启动它。")},
      {"not built in",
       [&] {
         seed_converter("{}");
         run("UPDATE mcp_servers SET builtin=0 WHERE id='markitdown'");
       },
       failed("无效输入: 聊天附件需要内置的 stdio MarkItDown MCP。请在「设置 → 工具」中恢复该预设并启动。")},
      {"no consent", [&] { seed_converter("{}", false); },
       R"({"code":"consent_required","message":"此 MarkItDown MCP 配置需要启动授权。请确认 stdio 进程使用当前用户的系统权限，或前往「设置 → 工具」启动它。"})"},
      {"the shipped preset", [&] { remember(); }, ""},
      {"no tool", [&] { seed_converter(R"({"noTool":true})"); },
       failed("不支持: MarkItDown MCP 未提供 convert_to_markdown。请在「设置 → 工具」中检查内置预设并重新启动。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass ends by deleting the row, so the preset is put back here and no case sees the flag
    // or command another one changed. On the first pass the row is already there from SetUp, and
    // seeding again must do no harm.
    TVL_ASSERT_OK(mcp::config::McpServers(*db, env).seed_presets());
    c.arrange();
    auto r = upload("scan.pdf", "%PDF-1.7");
    EXPECT_FALSE(r.ok);
    // An empty expected answer marks the shipped preset, whose launcher is not found. Only the
    // beginning of that message is compared; the rest is left open.
    if (c.answer.empty()) {
      EXPECT_TRUE(r.json.starts_with(R"({"code":"conversion_failed","message":"无法使用 MarkItDown MCP。请在「设置 → 工具」中检查连接后重试。)"))
          << r.json;
    }
    else
      EXPECT_EQ(r.json, c.answer);
    EXPECT_TRUE(staged().empty());
    (void)services->connections.disconnect(services->tools, "markitdown");
    // The "no tool" case gets as far as a connection before it is refused, so a pass has to close
    // the connection as well as remove the row.
    run("DELETE FROM mcp_servers WHERE id='markitdown'");
  }
  EXPECT_EQ(conversions->size(), 0u);
}

TEST_F(AttachmentCommands, TheConverterAnswersAreJoinedOrRefused) {
  struct Case {
    std::string_view name;
    std::string options;
    bool ok;
    std::string answer;
  };
  // Text items are joined with an empty line between them and others are skipped: "a", an image
  // and "b" give "a\n\nb". Items that hold only white space count as no text. The error flag wins
  // over any text that comes with it, so "words" is not returned.
  const std::vector<Case> cases = {
      {"the file's text", "{}", true, "\"%PDF body\""},
      {"two items", R"({"items":[{"type":"text","text":"a"},{"type":"image","data":"eA==","mimeType":"image/png"},{"type":"text","text":"b"}]})",
       true, "\"a\\n\\nb\""},
      {"white space only", R"({"items":[{"type":"text","text":" \n"},{"type":"text","text":"\t"}]})", false,
       failed("无效输入: 附件未提取到文本，请选择含可读取文字的文件后重试。")},
      {"flagged", R"({"isError":true,"items":[{"type":"text","text":"words"}]})", false,
       failed("无效输入: MarkItDown 未能转换此文件。请检查文件格式、是否损坏或加密，再重新选择附件。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_converter(c.options);
    auto r = upload("scan.pdf", "%PDF body");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.json, c.answer);
    EXPECT_TRUE(staged().empty());
    // The connection stays for the next conversion, its tool visible.
    EXPECT_EQ(services->connections.list().size(), 1u);
    EXPECT_TRUE(services->tools.get(mcp::client::namespaced_tool_name("markitdown", "convert_to_markdown")));
    // The next case puts other arguments into the row, and a process that is already running
    // cannot take them up. Closing the connection makes the next upload start a new one.
    TVL_EXPECT_OK(services->connections.disconnect(services->tools, "markitdown"));
  }
}

TEST_F(AttachmentCommands, AConnectionIsReusedAndTheFileUrlNamesTheStagedFile) {
  // A space and a percent sign both have to be escaped in a file URL, yet the converter's log must
  // show the plain path again.
  fs::create_directories(tmp / "a b%");
  ::setenv("TMPDIR", (tmp / "a b%").c_str(), 1);
  seed_converter(R"({"log":")" + log_path() + R"("})");
  // The encoded name has characters outside ASCII, but only its suffix is looked for in the staged
  // file's name.
  EXPECT_EQ(upload("%E6%96%87%E6%A1%A3.Docx", "one").json, "\"one\"");
  EXPECT_EQ(upload("b.docx", "two").json, "\"two\"");
  auto log = test::read_file(log_path());
  // One start (one listing is not logged for stdio); two calls through it.
  const auto first = log.find("convert " + (tmp / "a b%").string() + "/tvl-attachment-");
  ASSERT_NE(first, std::string::npos) << log;
  // The suffix keeps the letter case it was sent with, `.Docx` and then `.docx`, so the two
  // searches cannot match the same entry.
  EXPECT_NE(log.find(".Docx 600 3"), std::string::npos) << log;
  EXPECT_NE(log.find(".docx 600 3", first + 1), std::string::npos) << log;
  EXPECT_EQ(services->connections.list().size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp / "a b%"));
}

TEST_F(AttachmentCommands, ACancelledOrDestroyedConversionLeavesNoFileAndNoChild) {
  // A stalled converter keeps the upload waiting until the case stops it.
  seed_converter(R"({"behave":"stall","log":")" + log_path() + R"("})");
  struct Case {
    std::string_view name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"cancelled by id", [&] { EXPECT_EQ(cancel(kId).json, "null"); }},
      {"window destroyed", [&] { conversions->cancel_window("main"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log of the previous case would satisfy the wait below at once. On the first pass there
    // is none, and `remove` does not treat that as an error.
    std::filesystem::remove(log_path());
    ASSERT_EQ(begin(kId).json, "null");
    std::optional<Reply> r;
    // The upload returns only when its conversion ends, so it needs its own thread. `r` is read
    // only after the join.
    std::thread t([&] { r = upload("scan.pdf", "%PDF body", kId); });
    // Both signs are needed: the log shows that the converter was reached, and the staged file has
    // to be there for the check of its mode.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(log_path()) && !staged().empty(); }));
    // While the converter holds it, the staged file is the owner's alone.
    auto files = staged();
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    // `lstat` does not follow a link, so the mode is that of the entry itself. The mask removes
    // the file type and keeps the permission and special bits, which must be exactly 0600.
    ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    c.stop();
    t.join();
    EXPECT_EQ(r->json, kCancelled);
    EXPECT_TRUE(staged().empty());
    EXPECT_EQ(conversions->size(), 0u);
    // The child may still be ending when the answer arrives, so its end is waited for and not
    // checked at once.
    EXPECT_TRUE(test::wait_until([] { return test::child_processes().empty(); }));
  }
}

TEST_F(AttachmentCommands, OneConversionAtATimeUsesTheConverterAndAWaiterCanBeCancelled) {
  seed_converter(R"({"behave":"stall","log":")" + log_path() + R"("})");
  constexpr std::string_view kSecond = "00000000-0000-4000-8000-000000000002";
  ASSERT_EQ(begin(kId).json, "null");
  // Both ids are begun before either upload, so cancelling the second finds its entry whether or
  // not its upload has started.
  ASSERT_EQ(begin(kSecond).json, "null");
  std::optional<Reply> first, second;
  std::thread a([&] { first = upload("a.pdf", "first", kId); });
  // The first upload must have reached the converter before the second is sent; otherwise the
  // second could be the one that gets it.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(log_path()); }));
  std::thread b([&] { second = upload("b.pdf", "second", kSecond); });
  // However far the second got (not started, or waiting for the lock), it
  // ends cancelled without reaching the converter.
  EXPECT_EQ(cancel(kSecond).json, "null");
  b.join();
  EXPECT_EQ(second->json, kCancelled);
  EXPECT_EQ(cancel(kId).json, "null");
  a.join();
  EXPECT_EQ(first->json, kCancelled);
  auto log = test::read_file(log_path());
  // The first and last match being at the same place means there is no more than one call in the
  // log. Had the second upload got through, the two positions would differ.
  EXPECT_EQ(log.find("convert "), log.rfind("convert ")) << log;
  EXPECT_TRUE(staged().empty());
  EXPECT_EQ(conversions->size(), 0u);
}

TEST_F(AttachmentCommands, ARelativeTemporaryDirectoryIsRefusedAndLeftEmpty) {
  seed_converter(R"({"log":")" + log_path() + R"("})");
  const auto cwd = fs::current_path();
  fs::create_directories(dir.path() / "rel");
  // A relative TMPDIR is resolved against the working directory. Moving here makes `rel` an
  // existing folder, so the refusal must come from the path being relative and not from a missing
  // folder.
  fs::current_path(dir.path());
  ::setenv("TMPDIR", "rel", 1);
  auto r = upload("scan.pdf", "x");
  // The working directory belongs to the whole process, so it is put back before the checks.
  fs::current_path(cwd);
  EXPECT_EQ(r.json, failed("无效输入: 附件临时目录必须是本机的绝对路径，请检查系统临时目录设置。"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "rel"));
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(AttachmentCommands, AConverterThatExitsDuringTheCallFailsAndIsReaped) {
  seed_converter(R"({"behave":"exit"})");
  auto r = upload("scan.pdf", "%PDF body");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, failed(fmt::format("MarkItDown MCP 调用失败。{}也可在「设置 → 工具」中重新启动 MarkItDown 后重试。", kAdvice)));
  EXPECT_TRUE(staged().empty());
  // There is no waiting here, unlike in TearDown: the child must already be reaped when the failed
  // answer arrives.
  EXPECT_TRUE(test::child_processes().empty());
  // The next conversion starts a fresh connection in place of the closed one.
  seed_converter("{}");
  EXPECT_EQ(upload("scan.pdf", "again").json, "\"again\"");
}

TEST_F(AttachmentCommands, AnUploadWithoutAnIdStillRegistersAndEnds) {
  seed_converter("{}");
  // No id header is sent; the upload must still be converted and leave no entry behind.
  EXPECT_EQ(upload("scan.pdf", "x").json, "\"x\"");
  EXPECT_EQ(conversions->size(), 0u);
}

// The same commands through the headless driver as the page calls them,
// from two windows, with the driver's own "markitdown" row set to start the
// converter peer and its start remembered.
class AttachmentDriver : public DriverTest {
 protected:
  // The driver's database is opened from this process between `prepare` and `start`, so the
  // converter's row and its consent are in place before the driver runs. Each block closes its own
  // handle when it ends.
  void SetUp() override {
    // A fatal assertion inside `prepare` returns only from `prepare`. The wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(prepare());
    {
      auto opened = db::Db::open(driver.database());
      ASSERT_TRUE(opened) << opened.error().debug();
      json::Value list = json::Value::array();
      for (auto& a : test::mcp_stdio_args("converter", R"({"log":")" + log_path() + R"("})")) list.push_back(a);
      auto conn = opened->conn();
      TVL_ASSERT_OK(conn->execute("UPDATE mcp_servers SET command=?1, args_json=?2 WHERE id='markitdown'",
                                  test::node_program(), json::to_text(list).value()));
    }
    {
      auto opened = db::Db::open(driver.database());
      ASSERT_TRUE(opened) << opened.error().debug();
      auto table = mcp::mcp_connections::configured_servers(*opened, env);
      TVL_ASSERT_OK(table->set_enabled("markitdown", true));
      TVL_ASSIGN_OR_FAIL(auto config, table->get("markitdown"));
      // Comes after the block that changed the command and arguments, so the start that is
      // remembered is the converter peer's.
      TVL_ASSERT_OK(table->remember_start(config));
    }
    ASSERT_NO_FATAL_FAILURE(start());
  }

  test::HeadlessAnswer begin(std::string_view id, std::string_view window) {
    return driver.call("begin_agent_attachment", fmt::format(R"({{"conversionId":"{}"}})", id), window);
  }
  test::HeadlessAnswer cancel(std::string_view id, std::string_view window) {
    return driver.call("cancel_agent_attachment", fmt::format(R"({{"conversionId":"{}"}})", id), window);
  }
  std::string log_path() const { return (driver.home() / "converter.log").string(); }
  // Looks in the driver's own temporary folder, since the files are staged by the driver and not
  // by this process.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(driver.temp_dir()))
      if (e.path().filename().string().starts_with("tvl-attachment-")) out.push_back(e.path().string());
    return out;
  }

  test::TestEnv env;
};

TEST_F(AttachmentDriver, ConversionsBelongToTheWindowThatBeganThem) {
  EXPECT_EQ(begin(kId, "main").value, "null");
  EXPECT_EQ(begin(kId, "second").value, "null");
  auto again = begin(kId, "main");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, failed("冲突: 附件转换标识已使用。"));
  // Cancelling in one window leaves the other's conversion alone.
  EXPECT_EQ(cancel(kId, "second").value, "null");
  // `second` can begin the id again because its entry was cancelled, while `main` is still
  // refused: the same id stands for two separate entries.
  EXPECT_EQ(begin(kId, "second").value, "null");
  EXPECT_EQ(begin(kId, "main").value, failed("冲突: 附件转换标识已使用。"));
  auto unknown = cancel("00000000-0000-4000-8000-000000000000", "main");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, "null");
  EXPECT_EQ(cancel("nope", "main").value, failed("无效输入: 附件转换标识无效。"));
  // A call from a page that is not a window's own gets the frame's text.
  EXPECT_EQ(begin(kId, "").value, test::json_quote("current page is not the main page of a window"));
  EXPECT_EQ(driver.call("begin_agent_attachment", "{}").value,
            test::json_quote("invalid args `conversionId` for command `begin_agent_attachment`: command "
                             "begin_agent_attachment missing required key conversionId"));

  // The upload names the conversion main began.
  auto converted = driver.call_bytes("convert_agent_attachment", "# 报告\n正文",
                                     {{"x-attachment-name", "report.pdf"}, {"x-attachment-conversion-id", std::string(kId)}},
                                     "main");
  EXPECT_TRUE(converted.ok) << converted.value;
  // In this raw string `\n` is a backslash and an n, the JSON form of the real line feed in the
  // uploaded body.
  EXPECT_EQ(converted.value, R"("# 报告\n正文")");
  // Kept until the end of the test, where the log must still be equal to it.
  const auto log = test::read_file(log_path());
  EXPECT_NE(log.find("convert "), std::string::npos) << log;
  // Together with the check above that there is at least one call, equal positions mean exactly
  // one.
  EXPECT_EQ(log.find("convert "), log.rfind("convert ")) << log;
  EXPECT_NE(log.find(".pdf 600 "), std::string::npos) << log;
  EXPECT_TRUE(staged().empty());
  // Its entry ended with it; second's is still there.
  EXPECT_EQ(begin(kId, "main").value, "null");
  EXPECT_EQ(begin(kId, "second").value, failed("冲突: 附件转换标识已使用。"));

  // These three uploads carry no conversion id, so the entry that `main` has just begun plays no
  // part in their refusal.
  auto json_body = driver.call("convert_agent_attachment", R"({"bytes":"eA=="})", "main");
  EXPECT_EQ(json_body.value, failed("无效输入: 请通过二进制附件上传接口传入文件内容（ArrayBuffer）。"));
  auto unnamed = driver.call_bytes("convert_agent_attachment", "x", {}, "main");
  EXPECT_EQ(unnamed.value, failed("无效输入: 附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。"));
  auto empty = driver.call_bytes("convert_agent_attachment", "", {{"x-attachment-name", "a.pdf"}}, "main");
  EXPECT_EQ(empty.value, failed("无效输入: 附件为空，请选择包含内容的文件。"));
  EXPECT_EQ(test::read_file(log_path()), log) << "the refused uploads never reached the converter";
  EXPECT_TRUE(staged().empty());
}

}  // namespace
}  // namespace tvl::commands
