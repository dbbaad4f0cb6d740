// The settings page's commands through the command table, over a real
// "manager.db", the encrypted credential store and model services on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/model_catalog/model_catalog.h"
#include "core_world.h"
#include "http_server.h"
#include "platform/runtime/sync.h"

namespace tvl::commands {
namespace {

using world::detail_of;
using tvl::test::HttpServer;

// Sent with the scripted answers of both local services in ModelListAndMetadata, so that their
// bodies arrive declared as JSON.
const tvl::test::HeaderList kJson = {{"Content-Type", "application/json"}};

// The exact text get_settings answers for a record saved with nothing but a model. Callers compare
// it as text, so the key order and each spelled-out default count: a new field or a changed
// default has to be entered here too. The doubled braces are fmt's escape for one literal brace.
// The model is pasted in unescaped and must hold no quote or backslash.
std::string defaults_with(std::string_view model) {
  return fmt::format(
      R"({{"base_url":"{}","model":"{}","models":[],"permission_mode":"request_approval",)"
      R"("api_key_ref":null,"onboarding_completed":false}})",
      settings::kModelGatewayUrl, model);
}

// Commands go in as JSON text through the inherited ok and call, and their answers are compared as
// text. What a command does besides answering is seen in three places: the organizer's signal, the
// credential file's bytes and a later read command.
class SettingsCommands : public world::CoreWorld {
 protected:
  // Whether the organizer was woken since the last look (and takes the
  // wake-up, as the organizer does).
  bool organizer_woken() {
    // The zero deadline turns the wait into a poll: it takes a pending wake-up or comes back empty
    // at once. Because a look uses the wake-up up, a test has to look after a save it expects to
    // wake the organizer, or the left-over one would be blamed on the next step.
    return agent->files.organizer_signal()->wait(runtime::Deadline(std::chrono::milliseconds(0))).has_value();
  }
};

// A record is replaced as a whole: what the call leaves out takes its
// default, never the stored value.
TEST_F(SettingsCommands, SaveReplacesTheWholeRecordAndWakesTheOrganizerOnce) {
  // Written in the key order and spacing of the answer, since the same text is expected back from
  // get_settings. The model list, mode, key reference and onboarding flag all differ from the
  // values in defaults_with, so one that survived the second save would show.
  const std::string full =
      R"({"base_url":"http://127.0.0.1:9/v1","model":"b","models":[)"
      R"({"display_name":"Model A","id":"a","reasoning_levels":["low","high"]},)"
      R"({"display_name":"b","id":"b","reasoning_levels":[]}],)"
      R"("permission_mode":"auto_approve","api_key_ref":"model.api_key","onboarding_completed":true})";
  // The secret has to be stored before the settings are read: a reference to a key the store lacks
  // is answered as null, and the comparison with the full record would fail.
  EXPECT_EQ(ok("set_secret", R"({"key":"model.api_key","value":"sk-123"})"), "null");
  EXPECT_FALSE(organizer_woken()) << "a secret alone changes no model configuration";
  EXPECT_EQ(ok("set_settings", R"({"settings":)" + full + "}"), "null");
  EXPECT_TRUE(organizer_woken());
  EXPECT_FALSE(organizer_woken()) << "one save, one wake-up";
  EXPECT_EQ(ok("get_settings"), full);

  // Only the model is given. The list of two, auto_approve, the key reference and the finished
  // onboarding must all be gone from the answer, although the secret model.api_key itself is still
  // stored.
  EXPECT_EQ(ok("set_settings", R"({"settings":{"model":"m"}})"), "null");
  EXPECT_TRUE(organizer_woken());
  EXPECT_EQ(ok("get_settings"), defaults_with("m"));
}

// Older entries read in their answered form: a blank name becomes the id and
// a single effort a one-level list.
TEST_F(SettingsCommands, ModelEntriesAreAnsweredInTheirCurrentForm) {
  // The name of two blanks becomes "x" and the null name becomes "y"; the effort "high" becomes
  // ["high"], and an entry without one gets an empty list. The extra key context_budget is
  // accepted inside a model entry and left out of the answer, whereas an unexpected key at the top
  // of the record, such as baseUrl, is refused.
  EXPECT_EQ(ok("set_settings",
               R"({"settings":{"models":[{"id":"x","display_name":"  ","reasoning_effort":"high","context_budget":7},)"
               R"({"id":"y","display_name":null}]}})"),
            "null");
  auto answer = json::parse(ok("get_settings")).value();
  EXPECT_EQ(json::to_text(*answer.find("models")).value(),
            R"([{"display_name":"x","id":"x","reasoning_levels":["high"]},)"
            R"({"display_name":"y","id":"y","reasoning_levels":[]}])");
}

// Every refused record is answered with its rule's error, or the frame's
// argument text, and the stored settings stay as they were without waking
// the organizer.
TEST_F(SettingsCommands, RefusedRecordsChangeNothing) {
  // Sets a record that differs from the defaults, so that a refused call falling back to defaults
  // would be noticed. Its wake-up is taken on the next line; otherwise the first case would seem
  // to have woken the organizer.
  EXPECT_EQ(ok("set_settings", R"({"settings":{"model":"kept"}})"), "null");
  ASSERT_TRUE(organizer_woken());
  struct Case {
    const char* name;
    std::string settings;
    std::string error;  // the detail, or the whole frame text
  };
  const Case cases[] = {
      {"camelCase key", R"({"baseUrl":"http://127.0.0.1/v1"})", ""},
      {"wrong type", R"({"model":7})", ""},
      {"not a URL", R"({"base_url":"not a url"})", "无效的模型 base_url"},
      {"user name", R"({"base_url":"http://me@127.0.0.1/v1"})", "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"query", R"({"base_url":"http://127.0.0.1/v1?a=1"})", "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"scheme", R"({"base_url":"ftp://127.0.0.1/v1"})", "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"control character in the model", R"({"model":"a\u0007"})", "无效的模型名称"},
      {"duplicate ids", R"({"models":[{"id":"a"},{"id":"a"}]})", "模型列表含有重复 ID 或无效配置"},
      {"leading blank in a name", R"({"models":[{"id":"a","display_name":" A"}]})", "模型列表含有重复 ID 或无效配置"},
      {"level twice", R"({"models":[{"id":"a","reasoning_levels":["low","low"]}]})", "模型配置含有重复的思考等级"},
      {"unknown mode", R"({"permission_mode":"always"})", "无效的 permission_mode"},
      {"bad key reference", R"({"api_key_ref":"a/b"})", "无效的密钥引用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("set_settings", R"({"settings":)" + c.settings + "}");
    EXPECT_FALSE(r.ok);
    if (c.error.empty()) {
      // Only the start is compared, up to the colon; what follows differs with the reason the
      // record could not be read.
      EXPECT_TRUE(r.json.starts_with(R"("invalid args `settings` for command `set_settings`: )")) << r.json;
    }
    else
      EXPECT_EQ(detail_of(r), c.error) << r.json;
    // Signal and stored record are both checked inside the loop, so a partial save is pinned to
    // the case that made it.
    EXPECT_FALSE(organizer_woken());
    EXPECT_EQ(ok("get_settings"), defaults_with("kept"));
  }
  // A key that is absent altogether gets a fixed sentence, so here the whole text is compared.
  auto missing = call("set_settings");
  EXPECT_EQ(missing.json,
            R"("invalid args `settings` for command `set_settings`: command set_settings missing required key settings")");
}

// A reference to a secret that was never stored reads as none.
TEST_F(SettingsCommands, UnstoredKeyReferenceReadsAsNull) {
  // The save succeeds although nothing is stored under the key; the null appears only in the
  // answer.
  EXPECT_EQ(ok("set_settings", R"({"settings":{"model":"m","api_key_ref":"never.stored"}})"), "null");
  EXPECT_EQ(ok("get_settings"), defaults_with("m"));
  // No second save of the settings follows, yet the reference now shows. The record had kept it
  // all along, and each read checks it against the store. Having an entry is what counts, even one
  // with an empty value.
  EXPECT_EQ(ok("set_secret", R"({"key":"never.stored","value":""})"), "null") << "an empty secret is a secret";
  EXPECT_NE(ok("get_settings").find(R"("api_key_ref":"never.stored")"), std::string::npos);
}

// Refused secrets leave the credential file byte for byte as it was.
TEST_F(SettingsCommands, RefusedSecretsLeaveTheCredentialFileAlone) {
  // The key mixes upper and lower case, digits, a hyphen, a dot and an underscore, so these are
  // shown to be accepted before the refusals begin. The second write shows that a stored key may
  // be written again.
  EXPECT_EQ(ok("set_secret", R"({"key":"Model-1.api_key_2","value":"first"})"), "null");
  EXPECT_EQ(ok("set_secret", R"({"key":"Model-1.api_key_2","value":"second"})"), "null");
  const std::string before = tvl::test::read_file(credentials_file);
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string error;
  };
  // The two limits are passed by exactly one: 129 characters of key, and 16 * 1024 + 1 = 16385
  // bytes of value. The end of the test stores 128 characters and 16384 bytes, so together they
  // fix both limits from either side.
  const Case cases[] = {
      {"slash", "model/key", "v", "无效的密钥引用"},
      {"129 characters", std::string(129, 'k'), "v", "无效的密钥引用"},
      {"empty key", "", "v", "无效的密钥引用"},
      {"value over 16 KiB", "big", std::string(16 * 1024 + 1, 'v'), "凭据超过 16 KiB 上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Key and value are pasted in without JSON escaping, so a new case must not contain a quote, a
    // backslash or a control character.
    auto r = call("set_secret", fmt::format(R"({{"key":"{}","value":"{}"}})", c.key, c.value));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(detail_of(r), c.error) << r.json.substr(0, 200);
    // Looks for at most 64 characters of the value followed by a closing quote. An echo of the
    // long value would end that way, and the quote keeps the one-letter value "v" from matching a
    // v in the middle of a word.
    EXPECT_EQ(r.json.find(c.value.substr(0, 64) + "\""), std::string::npos) << "the value never comes back";
    EXPECT_EQ(tvl::test::read_file(credentials_file), before);
  }
  EXPECT_EQ(ok("set_secret", fmt::format(R"({{"key":"{}","value":"v"}})", std::string(128, 'k'))), "null");
  EXPECT_EQ(ok("set_secret", R"({"key":"exact","value":")" + std::string(16 * 1024, 'v') + "\"}"), "null");
}

// A secret write the pool never ran is answered with the command's own
// text, and nothing reaches the store.
TEST_F(SettingsCommands, SecretWriteThePoolDroppedIsReportedUnfinished) {
  EXPECT_EQ(ok("set_secret", R"({"key":"kept","value":"v"})"), "null");
  const std::string before = tvl::test::read_file(credentials_file);
  // A second dispatcher over the same states, whose pool reports the job as dropped and never
  // calls it. The command table has to be registered on it anew, and the call must go through
  // call_inline, because the fixture's call does not name this dispatcher.
  Dispatcher dropping(states, nullptr, [](std::function<void()>) { return BlockingOutcome::Dropped; });
  register_commands(dropping);
  auto r = call_inline(dropping, "set_secret", R"({"key":"other","value":"secret-value"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"({"key":"settings.secret_save_unfinished","args":{},"message":"凭据保存任务未完成"})");
  EXPECT_EQ(tvl::test::read_file(credentials_file), before);
}

// The limit counts keys, not writes. The loop stores k0 to k127, which fills the store to 128; a
// new key is then refused, while replacing k5 still works because the count stays at 128. The test
// needs a store that starts empty, or a key of the loop would already be the one too many.
TEST_F(SettingsCommands, The129thSecretIsRefused) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(ok("set_secret", fmt::format(R"({{"key":"k{}","value":"v"}})", i)), "null");
  const std::string before = tvl::test::read_file(credentials_file);
  auto r = call("set_secret", R"({"key":"one.more","value":"v"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(detail_of(r), "凭据存储超过 128 条上限") << r.json;
  EXPECT_EQ(tvl::test::read_file(credentials_file), before);
  EXPECT_EQ(ok("set_secret", R"({"key":"k5","value":"replaced"})"), "null") << "a stored key may still change";
}

// The preferences are one record whose fields are null until chosen. A refused record leaves the
// chosen one in place, and a stored value that cannot be read is answered like no choice at all.
TEST_F(SettingsCommands, ComposerPreferences) {
  constexpr std::string_view kNone = R"({"model":null,"reasoning_effort":null,"permission_mode":null})";
  EXPECT_EQ(ok("get_composer_preferences"), kNone);
  const std::string chosen = R"({"model":"deep-1","reasoning_effort":"high","permission_mode":"full_trust"})";
  EXPECT_EQ(ok("set_composer_preferences", R"({"preferences":)" + chosen + "}"), "null");
  EXPECT_EQ(ok("get_composer_preferences"), chosen);

  struct Case {
    const char* name;
    std::string preferences;
    std::string error;
  };
  // Each case gives a single field, and the read after it expects all three fields of the chosen
  // record, so a refused call can neither change one nor reset the others.
  const Case cases[] = {
      {"empty model", R"({"model":""})", "无效的模型名称"},
      {"model with a blank", R"({"model":"m "})", "无效的模型名称"},
      {"unknown mode", R"({"permission_mode":"trust"})", "无效的 permission_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("set_composer_preferences", R"({"preferences":)" + c.preferences + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(detail_of(r), c.error) << r.json;
    EXPECT_EQ(ok("get_composer_preferences"), chosen);
  }
  // An unexpected key fails while the arguments are read, so the answer is the frame's text and
  // not a rule's error.
  auto unknown = call("set_composer_preferences", R"({"preferences":{"effort":"high"}})");
  EXPECT_TRUE(unknown.json.starts_with(R"("invalid args `preferences` for command `set_composer_preferences`: )"))
      << unknown.json;

  // Writes past the command's checks, straight into the row that holds the record, to reach a
  // state set_composer_preferences would not store. The read must still succeed.
  run("UPDATE settings SET value = 'not json' WHERE key = 'composer_preferences'");
  EXPECT_EQ(ok("get_composer_preferences"), kNone);
}

// The model list comes from the service named by the call; the metadata
// from the catalog of model limits the process registered.
TEST_F(SettingsCommands, ModelListAndMetadata) {
  HttpServer service;
  // The ids come unsorted and with alpha twice; the command answers them sorted and once each:
  // alpha, mid, zeta.
  service.route("/v1/models",
                HttpServer::text(200, R"({"data":[{"id":"zeta"},{"id":"alpha"},{"id":"mid"},{"id":"alpha"}]})", kJson));
  EXPECT_EQ(ok("list_agent_models", R"({"baseUrl":")" + service.url("/v1") + R"(","apiKey":null})"),
            R"(["alpha","mid","zeta"])");
  // With a null key the request must carry no Authorization header at all, not an empty one.
  EXPECT_EQ(service.requests().back().header("Authorization"), std::nullopt);
  // The trailing slash of the base URL must not change the path: "/v1/" has to reach the same
  // /v1/models route as "/v1".
  EXPECT_EQ(ok("list_agent_models", R"({"baseUrl":")" + service.url("/v1/") + R"(","apiKey":"sk-given"})"),
            R"(["alpha","mid","zeta"])");
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer sk-given");
  auto bad_url = call("list_agent_models", R"({"baseUrl":"not a url"})");
  EXPECT_EQ(detail_of(bad_url), "无效的模型 base_url");

  HttpServer catalog;
  // The entry is found through its api address, which equals the baseUrl of the call. Its values
  // stand as high, low and are answered as low, high. The id "unknown" has no entry and is left
  // out of the answer.
  catalog.route("/llm-metadata/api/all.json", HttpServer::text(200, R"({
    "p": {"api": "https://p.example", "models": {
      "m": {"reasoning_options": [{"type": "effort", "values": ["high", "low"]}]}}}})", kJson));
  auto endpoints = std::make_shared<agent::model_catalog::Endpoints>();
  endpoints->model_catalog_url = catalog.url("/llm-metadata/api/all.json");
  // The endpoints have to be registered before the first metadata call, so that the catalog is
  // fetched from the local service.
  states->manage(endpoints);
  EXPECT_EQ(ok("get_agent_model_metadata", R"({"baseUrl":"https://p.example","modelIds":["m","unknown"]})"),
            R"([{"id":"m","reasoningLevels":["low","high"]}])");
  EXPECT_EQ(catalog.request_count(), 1u);
  // The second id starts with a blank, and that one id refuses the whole call, the good "m"
  // included.
  auto invalid = call("get_agent_model_metadata", R"({"baseUrl":"https://p.example","modelIds":["m"," m"]})");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(detail_of(invalid), "模型元数据查询参数无效");
  EXPECT_EQ(catalog.request_count(), 1u) << "refused before any request";
  auto not_a_list = call("get_agent_model_metadata", R"({"baseUrl":"https://p.example","modelIds":"m"})");
  EXPECT_TRUE(not_a_list.json.starts_with(R"("invalid args `modelIds` for command `get_agent_model_metadata`: )"))
      << not_a_list.json;
}

// The interface language and the organizer's language are one choice; the
// effective language falls back to the system's preferred locales.
TEST_F(SettingsCommands, LocaleCommands) {
  // Portuguese of Portugal is not among the offered languages; the effective language becomes
  // pt-BR, the only Portuguese one in the list below.
  env_.set_locales({"pt_PT.UTF-8"});
  struct Case {
    const char* command;
    std::string payload;
    bool ok;
    std::string answer;  // the value, or the error's detail
  };
  // The rows build on each other, so their order matters: each get_app_locale shows what the rows
  // above left. After "ja" is set and "zh-cn" refused, the read still says "ja"; "de", set through
  // the organizer's command, shows up as the app's language. Names match by exact case, which is
  // why "zh-cn" and "DE" are refused though zh-CN and de are offered. For the organizer's command
  // a missing locale clears the choice.
  const Case cases[] = {
      {"set_app_locale", R"({"locale":"ja"})", true, R"({"locale":"ja","effective_locale":"ja"})"},
      {"set_app_locale", R"({"locale":"zh-cn"})", false, "不支持此应用语言，请从语言列表中选择"},
      {"get_app_locale", "{}", true, R"({"locale":"ja","effective_locale":"ja"})"},
      {"set_app_locale", R"({"locale":null})", true, R"({"locale":null,"effective_locale":"pt-BR"})"},
      {"set_mod_organization_locale", R"({"locale":"de"})", true, "null"},
      {"get_app_locale", "{}", true, R"({"locale":"de","effective_locale":"de"})"},
      {"set_mod_organization_locale", R"({"locale":"DE"})", false, "不支持此应用语言，请从语言列表中选择"},
      {"set_mod_organization_locale", "{}", true, "null"},
      {"get_app_locale", "{}", true, R"({"locale":null,"effective_locale":"pt-BR"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_EQ(r.ok, c.ok) << r.json;
    EXPECT_EQ(c.ok ? r.json : detail_of(r), c.answer);
  }

  // The second piece needs the delimiter j: "Português (Brasil)" contains a closing parenthesis
  // followed by a quote, which would end a plain raw string there.
  const std::string languages =
      R"([["zh-CN","简体中文"],["en","English"],["ja","日本語"],["ko","한국어"],["de","Deutsch"],)"
      R"j(["fr","Français"],["es","Español"],["pt-BR","Português (Brasil)"],["ru","Русский"],["it","Italiano"]])j";
  EXPECT_EQ(ok("get_mod_organization_locale"),
            R"({"locale":null,"effective_locale":"pt-BR","languages":)" + languages + "}");
  // The opposite direction of the table: a language set through the app's command is read back
  // through the organizer's.
  EXPECT_EQ(ok("set_app_locale", R"({"locale":"it"})"), R"({"locale":"it","effective_locale":"it"})");
  EXPECT_EQ(ok("get_mod_organization_locale"),
            R"({"locale":"it","effective_locale":"it","languages":)" + languages + "}");
}

}  // namespace
}  // namespace tvl::commands
