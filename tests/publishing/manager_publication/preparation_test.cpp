// The automatic preparation end to end: drafts and installed packages
// through the real plugin workflow and file engine, the maker site as the
// SDK's stand-in with a scripted account, the listing model as a scripted
// chat-completions server, both keys in a real encrypted credential store,
// records in the real manager.db.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_script.h"
#include "http_server.h"
#include "mcp_peer.h"
#include "maker_world.h"
#include "publication_world.h"
#include "publishing/manager_publication/preparation.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "result_matchers.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::manager_publication::automatic {
namespace {

using error::Kind;
using test::IsError;
using test::kMakerKey;
namespace chat = test::chat;

// Differs from kMakerKey, so a test can tell which of the two credentials turned up in a text.
constexpr std::string_view kModelKey = "sk-model-9876543210";

// The model's answer for a package of `slug` ("<slug> Game" is its game name).
std::string reply(std::string_view description = "Longer text.", std::string_view tags = R"(["Tools"])") {
  // The description is escaped, but `tags` is inserted as it stands and must already be the text
  // of a JSON array.
  return R"({"title":"Demo adapter","summary":"Installs mods.","description":")" + chat::json_escape(description) +
         R"(","tags":)" + std::string(tags) + "}";
}

// The release id is the plugin id plus 100, which the version test relies on. Slug and version are
// inserted without escaping.
std::string owned_json(std::int64_t id, const std::string& slug, const std::string& version) {
  return R"({"id":)" + std::to_string(id) + R"(,"releaseId":)" + std::to_string(id + 100) + R"(,"slug":")" + slug +
         R"(","version":")" + version + R"(","tags":["x"],"hidden":false,"name":"Old"})";
}

// Fixture that runs prepare_automatic between two local servers: start_maker scripts the catalog
// and model_answers the listing model. A test starts the maker site, commits a draft, scripts the
// answers and then calls prepare, which reads site_ at that moment.
class Preparation : public test::MakerWorld {
 protected:
  // The base must run first, because it creates the settings_ that receive the model's key and
  // address.
  void SetUp() override {
    MakerWorld::SetUp();
    TVL_ASSERT_OK(settings_->write_secret("model.api_key", kModelKey));
    choose_model("listing-model");
  }
  // An empty `model` stands for no model chosen; the address still points at the local server.
  void choose_model(const std::string& model) {
    settings::AppSettings app;
    app.base_url = model_.url("/v1");
    app.model = model;
    TVL_ASSERT_OK(settings_->save(app));
  }
  // The maker site with `account` (a JSON object text) and a fresh log.
  void start_maker(const std::string& account = R"({"plugins":[]})") { start("\"account\":" + account); }
  // Each call replaces the script and routes the path to the new one, so answers left over from an
  // earlier case are not served.
  void model_answers(std::vector<chat::Answer> answers) {
    script_.emplace(std::move(answers));
    model_.route("/v1/chat/completions", script_->handler());
  }
  void model_answers(const std::string& text) { model_answers({chat::Answer::sse(chat::answer(text))}); }

  // `version` counts only when `manifest` is empty, since a given manifest text carries its own
  // version.
  std::string draft(const std::string& slug, const std::string& version = "1.0.0", std::string manifest = {}) {
    if (manifest.empty()) manifest = test::package_manifest(slug, version);
    return committed_draft(slug, manifest, test::package_skill(slug)).draft.id;
  }
  // Exactly one of `draft_id` and `slug` should be set; the tests also pass both or neither to see
  // the refusal. A shorter `limit` lets a stalled model time out quickly.
  Result<PublicationRecord> prepare(std::optional<std::string> draft_id, std::optional<std::string> slug = {},
                                    std::chrono::milliseconds limit = publication_copy::kGenerationTime) {
    PreparationContext context{runtime_, site_, {}};
    context.listing.time_limit = limit;
    // Keeps any retry from slowing the tests.
    context.listing.client.first_retry_delay = std::chrono::milliseconds(1);
    return prepare_automatic(draft_id, slug, engine(), *settings_, token_, context);
  }
  std::int64_t records() { return query<std::int64_t>("SELECT COUNT(*) FROM manager_publications"); }

  // Declared before model_, so the server is destroyed first and the script outlives it.
  std::optional<chat::Script> script_;
  test::HttpServer model_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  runtime::CancellationToken token_;
};

TEST_F(Preparation, AFirstReleaseIsStoredIntendedAndPreparedOnceForTheSameContent) {
  start_maker();
  const auto id = draft("demo");
  // Two answers, so the second preparation can ask the model again.
  model_answers({chat::Answer::sse(chat::answer(reply())), chat::Answer::sse(chat::answer(reply()))});
  TVL_ASSIGN_OR_FAIL(auto record, prepare(id));
  EXPECT_EQ(record.state, PublicationState::Intended);
  // Preparing is not approving: the new record is intended but carries no approved digest.
  EXPECT_EQ(record.approved_digest, std::nullopt);
  const auto& p = record.preview;
  EXPECT_EQ(p.target.release(), std::nullopt);
  EXPECT_EQ(p.slug, "demo");
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_EQ(p.original_version, "1.0.0");
  EXPECT_EQ(p.remote_version, std::nullopt);
  EXPECT_EQ(p.destination, site_.endpoint);
  // The model offered just "Tools"; "demo Game" is the package's game name, placed in front of the
  // model's tags.
  EXPECT_EQ(p.tags, (std::vector<std::string>{"demo Game", "Tools"}));
  ASSERT_TRUE(p.listing);
  EXPECT_EQ(p.listing->tags, p.tags);
  EXPECT_EQ(p.listing->title, "Demo adapter");
  ASSERT_TRUE(p.snapshot);
  const auto source = test::package_files("demo", test::package_manifest("demo"), test::package_skill("demo"));
  // The hashes are those of the source files, although the files to be sent have different text.
  EXPECT_EQ(p.snapshot->source_sha256, (std::array<std::string, 2>{source[0].sha256, source[1].sha256}));
  EXPECT_EQ(p.snapshot->credential_binding, TVL_MUST(CredentialBinding::from_key(*settings_, kMakerKey)));
  // With no plugin of the slug in the account there is neither a release to follow nor a version
  // floor.
  EXPECT_EQ(p.snapshot->remote_release_id, std::nullopt);
  EXPECT_EQ(p.snapshot->historical_version_floor, std::nullopt);
  // What is sent is the publication copy, not the source.
  EXPECT_NE(p.files[0].text, source[0].text);
  EXPECT_EQ(p.files[1].name, "SKILL.md");
  ASSERT_NE(p.source.draft(), nullptr);
  EXPECT_EQ(p.source.draft()->draft_id, id);

  // The same content again: the same record, and the catalog only read.
  TVL_ASSIGN_OR_FAIL(auto again, prepare(id));
  // Same id and still one row: the second preparation found the stored record instead of adding
  // another.
  EXPECT_EQ(again.id, record.id);
  EXPECT_EQ(records(), 1);
  // The log is cleared only by start, so it covers both preparations.
  const auto calls = test::read_file(log_);
  EXPECT_NE(calls.find("call list_my_manager_plugins "), std::string::npos);
  EXPECT_EQ(calls.find("call publish_"), std::string::npos);
}

TEST_F(Preparation, TheVersionRisesAboveTheCatalogOrWhatThisApplicationCompleted) {
  struct Case {
    const char* name;
    std::string slug;
    std::string remote;
    std::string manifest;
    std::optional<std::string> completed;  // a completed publication of the plugin
    bool installed;
    std::string version;
    std::optional<std::string> floor;
  };
  // The first manifest equals the catalog's 1.2.3, so the patch rises to 1.2.4. In the second,
  // 1.3.0 is above the catalog but below the completed 1.4.0, which gives 1.4.1. In the third,
  // 1.9.0 is below 2.0.0-rc.1, and 2.0.0 is enough because a release ranks above its own
  // pre-release.
  const std::vector<Case> cases = {
      {"the catalog's version again", "same", "1.2.3", "1.2.3", std::nullopt, false, "1.2.4", std::nullopt},
      {"above a completed 1.4.0", "floor", "1.2.3", "1.3.0", "1.4.0", false, "1.4.1", "1.4.0"},
      {"a remote pre-release", "pre", "2.0.0-rc.1", "1.9.0", std::nullopt, true, "2.0.0", std::nullopt},
  };
  std::string account = R"({"plugins":[)";
  for (std::size_t i = 0; i < cases.size(); ++i)
    account += (i ? "," : "") + owned_json(static_cast<std::int64_t>(i + 7), cases[i].slug, cases[i].remote);
  start_maker(account + "]}");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Must match the ids given in the account above: 7, 8 and 9 in the order of the cases.
    const std::int64_t plugin = static_cast<std::int64_t>(i + 7);
    if (c.completed) {
      const auto done = test::v1_preview(c.slug, test::draft_source(), {"old"}, test::test_site(), plugin, {},
                                         *c.completed);
      // Stored before the preparation, which has to find it as the version floor.
      insert(done, "completed", true, test::receipt_for(done, plugin));
    }
    // The case's `manifest` is a version here, passed as draft's second argument.
    const auto id = draft(c.slug, c.manifest);
    model_answers(reply());
    std::optional<std::string> draft_id = id, slug;
    if (c.installed) {
      deploy(id);
      // The package is now chosen by its slug, so the draft id must go; giving both would be
      // refused.
      draft_id.reset();
      slug = c.slug;
    }
    TVL_ASSIGN_OR_FAIL(auto record, prepare(draft_id, slug));
    const auto& p = record.preview;
    EXPECT_EQ(p.target.release(), plugin);
    EXPECT_EQ(p.version, c.version);
    // The manifest's own version is kept beside the chosen one.
    EXPECT_EQ(p.original_version, c.manifest);
    EXPECT_EQ(p.remote_version, c.remote);
    ASSERT_TRUE(p.snapshot);
    EXPECT_EQ(p.snapshot->remote_release_id, plugin + 100);
    EXPECT_EQ(p.snapshot->historical_version_floor, c.floor);
    EXPECT_EQ(p.source.installed() != nullptr, c.installed);
    // The copy carries the chosen version.
    EXPECT_NE(p.files[0].text.find("\"" + c.version + "\""), std::string::npos);
  }
}

// Every case shares one account and a set of drafts made beforehand. The loop restores a good key
// and model, applies the case's change, and expects the exact error with no record stored.
TEST_F(Preparation, BadInputGetsItsMessageAndStoresNothing) {
  const std::string game_tag_error =
      "无法生成游戏名称标签：请在适配清单的 gameName 中填写可公开的游戏名称后重新预览";
  start_maker(R"({"plugins":[)" + owned_json(1, "twin", "1.0.0") + "," + owned_json(2, "twin", "1.0.0") + "]}");
  // The key replaced while the model writes: the preview would be bound to
  // a key that is no longer configured.
  settings::Settings* settings = &*settings_;
  // The handler below captures a copy of this script, yet late.served() is read from the original
  // at the end, so copies share their count.
  const chat::Script late({chat::Answer::sse(chat::answer(reply()))});
  const test::Handler replace_key = [settings, late](test::HttpExchange& ex) {
    // Runs before the answer goes out, so the key changes after preparation has begun and before
    // it has the listing.
    TVL_EXPECT_OK(settings->write_secret(kApiKeySecret, "sk-maker-replaced"));
    late.handler()(ex);
  };

  struct Case {
    const char* name;
    std::optional<std::string> draft_id;
    std::optional<std::string> slug;
    // Runs after the defaults are restored and before the answers are scripted.
    std::function<void()> arrange;
    std::vector<chat::Answer> answers;
    Kind kind;
    std::string message;
    std::chrono::milliseconds limit = publication_copy::kGenerationTime;
  };
  const auto plain = [] {};
  const auto key = [&](std::string value) {
    // Captures `value` by copy, because the case runs long after key() has returned.
    return [&, value] { TVL_EXPECT_OK(settings_->write_secret(kApiKeySecret, value)); };
  };
  const auto answer = [](const std::string& text, std::string_view finish = "stop") {
    return std::vector<chat::Answer>{chat::Answer::sse(chat::answer(text, finish))};
  };
  // Shared by the reply cut off by its length and the one that asks for a tool.
  const std::string unfinished = "生成发布介绍需要完整的文本回复，模型请求了工具或提前结束";
  // Shared by the empty, malformed and oversized keys; the loop also uses it to recognise cases
  // that must not connect.
  const std::string no_key = "请先在设置中配置 Brennix API Key";
  const std::string demo = draft("demo");
  const std::string twin = draft("twin");
  const std::string servers = draft("servers", "1.0.0", test::package_manifest("servers", "1.0.0", "tools"));
  const auto linked = test::manifest_adapter("domain", "1.0.0", "Go to domain.example");
  const std::string domain = draft("domain", "1.0.0", TVL_MUST(plugins::manifest_text(linked)));
  // Cases without answers fail before a model is needed. The sizes sit just past their limits:
  // 8193 bytes of key against 8192, and a description of 1 MiB whose JSON around it makes the
  // reply longer still. The maker key "Use the pak root" is usable as a key, so its case fails
  // only once the preview is found to contain that text. The stalled model sends one brace and
  // hangs until the 300 ms limit.
  std::vector<Case> cases = {
      {"both sources", demo, "demo", plain, {}, Kind::Invalid, "请选择一个已提交草稿或已安装的插件"},
      {"neither source", std::nullopt, std::nullopt, plain, {}, Kind::Invalid, "请选择一个已提交草稿或已安装的插件"},
      {"no key", demo, std::nullopt, key(""), {}, Kind::Denied, no_key},
      {"a key with a control character", demo, std::nullopt, key("sk-\x01-key"), {}, Kind::Denied, no_key},
      {"a key over 8192 bytes", demo, std::nullopt, key(std::string(8193, 'k')), {}, Kind::Denied,
       no_key},
      {"two plugins of the slug", twin, std::nullopt, plain, answer(reply()), Kind::Conflict,
       "Brennix账号下有多个相同 slug 的插件，请核对后重新预览"},
      {"declared MCP servers", servers, std::nullopt, plain, answer(reply()), Kind::Invalid,
       "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"},
      {"a game name with a domain", domain, std::nullopt, plain, answer(reply()), Kind::Invalid, game_tag_error},
      {"no model chosen", demo, std::nullopt, [&] { choose_model(""); }, answer(reply()), Kind::Invalid,
       "请先在设置中选择用于生成发布介绍的模型"},
      {"a fenced reply", demo, std::nullopt, plain, answer("```json\n" + reply() + "\n```"), Kind::Invalid,
       "模型须返回一个有界的发布介绍 JSON 对象"},
      {"a reply with a fifth key", demo, std::nullopt, plain,
       answer(R"({"title":"T","summary":"S","description":"D","tags":[],"extra":1})"), Kind::Invalid,
       "模型返回的发布介绍 JSON 无效，请检查文案字段"},
      {"a reply over 1 MiB", demo, std::nullopt, plain, answer(reply(std::string(1024 * 1024, 'a'))), Kind::Invalid,
       "生成发布介绍的模型回复过长"},
      {"a reply finished by its length limit", demo, std::nullopt, plain, answer(reply(), "length"), Kind::Invalid,
       unfinished},
      {"a reply asking for a tool", demo, std::nullopt, plain,
       {chat::Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "c1", "search", "{}")))}, Kind::Invalid,
       unfinished},
      {"a reply holding the model key", demo, std::nullopt, plain, answer(reply("Use " + std::string(kModelKey))),
       Kind::Denied, "生成的文案包含模型凭据，不用于发布"},
      {"a maker key the preview holds", demo, std::nullopt, key("Use the pak root"), answer(reply()), Kind::Denied,
       "插件发布预览包含 Brennix凭据"},
      {"a stalled model", demo, std::nullopt, plain,
       {chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Hang)}, Kind::Other,
       "生成发布介绍超时，请检查模型连接后重试", std::chrono::milliseconds(300)},
  };
  // start removes the log, so a missing file counts as an empty one.
  const auto maker_log = [&] { return std::filesystem::exists(log_) ? test::read_file(log_) : std::string(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede arrange, since earlier cases leave a bad key or no model behind.
    TVL_ASSERT_OK(settings_->write_secret(kApiKeySecret, kMakerKey));
    choose_model("listing-model");
    c.arrange();
    model_answers(c.answers);
    // One log serves all cases, so it is compared with its own earlier content and not with an
    // empty text.
    const auto seen = maker_log();
    EXPECT_THAT(prepare(c.draft_id, c.slug, c.limit), IsError(c.kind, c.message));
    EXPECT_EQ(records(), 0);
    // Without one source or a usable key, nothing was connected.
    const bool unconnected = c.draft_id.has_value() == c.slug.has_value() || c.message == no_key;
    if (unconnected) {
      EXPECT_EQ(maker_log(), seen);
    }
  }

  TVL_ASSERT_OK(settings_->write_secret(kApiKeySecret, kMakerKey));
  choose_model("listing-model");
  model_.route("/v1/chat/completions", replace_key);
  EXPECT_THAT(prepare(demo), IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));
  EXPECT_EQ(records(), 0);
  // The model was asked once, so the conflict was found after the answer and not by the check at
  // the start.
  EXPECT_EQ(late.served(), 1u);

  // A cancelled token: nothing proven, connected or asked.
  const auto seen = maker_log();
  const auto asked = model_.request_count();
  // Cancelling comes last because every prepare of this test shares token_. The replaced key is
  // still a usable one, so the error is due to the token.
  token_.cancel();
  EXPECT_THAT(prepare(demo), IsError(Kind::Cancelled, testing::_));
  EXPECT_EQ(maker_log(), seen);
  // Neither the maker's log nor the model's request count moved, so the token is honoured before
  // any outside call.
  EXPECT_EQ(model_.request_count(), asked);
}

}  // namespace
}  // namespace tvl::manager_publication::automatic
