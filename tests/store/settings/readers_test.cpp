// The strict readers of the settings records and the validation rules.
// These read text from the page and from the database file, so they run
// under the sanitizers too.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/settings/settings.h"
#include "result_matchers.h"

namespace {

namespace st = tvl::settings;
using st::ReasoningEffort;

std::string error_text(const tvl::AppError& e) { return e.detail(); }

// Messages are compared in full, position included. The column is that of the last character read:
// in {"theme":"dark"} the key's closing quote is character 8. A missing member takes its default,
// but null is accepted only for api_key_ref.
TEST(AppSettingsReader, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // null: accepted
  };
  // For the repeated member, {"model":"a", takes 13 characters and the second "model" with its
  // quotes 7 more, hence column 20.
  const Case cases[] = {
      {"empty object takes defaults", "{}", nullptr},
      {"every member", R"({"base_url":"http://h:1/p","model":"m","models":[],"permission_mode":"full_trust",)"
                       R"("api_key_ref":"k","onboarding_completed":true})", nullptr},
      {"api_key_ref null", R"({"api_key_ref":null})", nullptr},
      {"unknown member", R"({"theme":"dark"})",
       "unknown field `theme`, expected one of `base_url`, `model`, `models`, `permission_mode`, `api_key_ref`, "
       "`onboarding_completed` at line 1 column 8"},
      {"repeated member", R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {"null base_url", R"({"base_url":null})", "invalid type: null, expected a string at line 1 column 16"},
      {"null model", R"({"model":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"null models", R"({"models":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"null permission_mode", R"({"permission_mode":null})",
       "invalid type: null, expected a string at line 1 column 23"},
      {"number for boolean", R"({"onboarding_completed":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {"not an object", "[1]", nullptr},  // checked below: an array form is refused by length/type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::json::from_text<st::AppSettings>(c.json);
    // This row has no expected message although it must fail, so it is handled before the branch
    // that takes a null error as success. The string_view makes this a comparison of text and not
    // of pointers.
    if (std::string_view(c.name) == "not an object") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), tvl::error::Kind::Json);
      continue;
    }
    if (!c.error) {
      TVL_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Json);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

// The JSON is compared as text, so the order of members counts, and so does writing unset ones: an
// empty model, an empty list and a null key reference.
TEST(AppSettingsWriter, AllMembersInOrder) {
  st::AppSettings s;
  // Doubled braces are literal ones for fmt. The default address is filled in from the constant,
  // so changing it does not break this test.
  EXPECT_EQ(*tvl::json::to_text(s),
            fmt::format(R"({{"base_url":"{}","model":"","models":[],"permission_mode":"request_approval",)"
                        R"("api_key_ref":null,"onboarding_completed":false}})",
                        st::kModelGatewayUrl));
  // The fields are display name, id and levels. High stands before None to show that the writer
  // keeps the given order and does not sort.
  s.models.push_back({"Display", "id-1", {ReasoningEffort::High, ReasoningEffort::None}});
  s.api_key_ref = "model.api_key";
  EXPECT_EQ(*tvl::json::to_text(s.models[0]), R"({"display_name":"Display","id":"id-1","reasoning_levels":["high","none"]})");
  // Reads back what was written, now with a profile and a key reference set, so no member may be
  // lost or altered on the way.
  auto round = tvl::json::from_text<st::AppSettings>(*tvl::json::to_text(s));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, s);
}

// A stored profile may lack members or use the single reasoning_effort; reading turns it into a
// full record. The expected values are listed as display name, id, levels.
TEST(ModelProfiles, StoredFormBecomesLive) {
  struct Case {
    const char* name;
    const char* json;
    st::AgentModelSettings expected;
  };
  using E = ReasoningEffort;
  const Case cases[] = {
      {"only id", R"({"id":"gpt"})", {"gpt", "gpt", {}}},
      {"blank display name", R"({"id":"gpt","display_name":" \u3000\t"})", {"gpt", "gpt", {}}},
      {"null display name", R"({"id":"gpt","display_name":null})", {"gpt", "gpt", {}}},
      {"leading blank kept", R"({"id":"gpt","display_name":" G"})", {" G", "gpt", {}}},
      {"single effort", R"({"id":"m","reasoning_effort":"high"})", {"m", "m", {E::High}}},
      {"empty list wins over effort", R"({"id":"m","reasoning_levels":[],"reasoning_effort":"high"})", {"m", "m", {}}},
      {"null list falls back to effort", R"({"id":"m","reasoning_levels":null,"reasoning_effort":"low"})",
       {"m", "m", {E::Low}}},
      {"null effort", R"({"id":"m","reasoning_effort":null})", {"m", "m", {}}},
      {"list in user order", R"({"id":"m","reasoning_levels":["ultra","none","xhigh"]})",
       {"m", "m", {E::Ultra, E::None, E::XHigh}}},
      {"unit-variant object form", R"({"id":"m","reasoning_levels":[{"max":null}]})", {"m", "m", {E::Max}}},
      {"context budget number", R"({"id":"m","context_budget":128000})", {"m", "m", {}}},
      {"context budget null", R"({"id":"m","context_budget":null})", {"m", "m", {}}},
      {"context budget object", R"({"id":"m","context_budget":{"a":[1]}})", {"m", "m", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::json::from_text<st::AgentModelSettings>(c.json);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(*r, c.expected);
    // context_budget is accepted with a number, null or a nested object, but it is not kept, so
    // writing the profile again must leave it out.
    EXPECT_EQ(tvl::json::to_text(*r)->find("context_budget"), std::string::npos);
  }
}

// Only the id is required. Level names must match exactly, so neither "High" nor "x-high" is taken
// for a known level.
TEST(ModelProfiles, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // A missing member is known only when the object closes, so the first row reports column 20, the
  // closing brace of {"display_name":"x"}. An unknown or repeated member is reported at its key,
  // before its value is read.
  const Case cases[] = {
      {"missing id", R"({"display_name":"x"})", "missing field `id` at line 1 column 20"},
      {"null id", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"unknown member", R"({"id":"m","temperature":1})",
       "unknown field `temperature`, expected one of `display_name`, `id`, `context_budget`, `reasoning_levels`, "
       "`reasoning_effort` at line 1 column 23"},
      {"repeated member", R"({"id":"m","id":"n"})", "duplicate field `id` at line 1 column 14"},
      {"upper-case level", R"({"id":"m","reasoning_levels":["High"]})",
       "unknown variant `High`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, "
       "`ultra` at line 1 column 36"},
      {"hyphenated level", R"({"id":"m","reasoning_effort":"x-high"})",
       "unknown variant `x-high`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, "
       "`ultra` at line 1 column 37"},
      {"display name number", R"({"id":"m","display_name":3})",
       "invalid type: integer `3`, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::json::from_text<st::AgentModelSettings>(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Json);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
  // A level of another JSON type is refused too.
  auto number = tvl::json::from_text<st::AgentModelSettings>(R"({"id":"m","reasoning_effort":3})");
  ASSERT_FALSE(number);
  // Only the kind is checked here; the wording for a number in place of a level is left open.
  EXPECT_EQ(number.error().kind(), tvl::error::Kind::Json);
}

// validate_settings reports one error, the first in a fixed order, so rows with two faults show
// which check comes first.
TEST(ValidateSettings, FirstFailureInOrder) {
  using E = ReasoningEffort;
  // Starts from the defaults, which the first row shows to be valid, and applies one edit, so a
  // refusal can only come from that edit.
  auto with = [](auto edit) {
    st::AppSettings s;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    st::AppSettings settings;
    const char* error;  // null: valid
  };
  // The longest model name still accepted; one more byte is refused. The lambdas that capture it
  // by reference run while the table is being built.
  const std::string m256(256, 'm');
  // Ids must be unique and are compared with case, so "Gpt" and "gpt" may stand together, while
  // display names may repeat. The model itself may be empty or have blanks around it, but control
  // characters are refused, both DEL and U+0085, which takes two bytes in UTF-8.
  const Case cases[] = {
      {"defaults", st::AppSettings{}, nullptr},
      {"empty model", with([](auto& s) { s.model = ""; }), nullptr},
      {"model of 256 bytes", with([&](auto& s) { s.model = m256; }), nullptr},
      {"model with blanks around", with([](auto& s) { s.model = " m "; }), nullptr},
      {"model of 257 bytes", with([&](auto& s) { s.model = m256 + "m"; }), "无效的模型名称"},
      {"model with DEL", with([](auto& s) { s.model = "a\x7f"; }), "无效的模型名称"},
      {"model with C1 control", with([](auto& s) { s.model = "a\xc2\x85"; }), "无效的模型名称"},
      {"bad base url first", with([&](auto& s) {
         // Both members are wrong here, and the message must be the one for base_url, because that
         // is checked before the model.
         s.base_url = "ftp://x";
         s.model = m256 + "m";
       }),
       "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"ids differing in case", with([](auto& s) { s.models = {{"a", "Gpt", {}}, {"b", "gpt", {}}}; }), nullptr},
      {"shared display names", with([](auto& s) { s.models = {{"a", "x", {}}, {"a", "y", {}}}; }), nullptr},
      {"equal ids", with([](auto& s) { s.models = {{"a", "x", {}}, {"b", "x", {}}}; }),
       "模型列表含有重复 ID 或无效配置"},
      {"display name with leading blank", with([](auto& s) { s.models = {{" G", "x", {}}}; }),
       "模型列表含有重复 ID 或无效配置"},
      {"repeated level", with([](auto& s) { s.models = {{"a", "x", {E::Low, E::High, E::Low}}}; }),
       "模型配置含有重复的思考等级"},
      // Ids are checked over every profile before any level.
      {"ids before levels", with([](auto& s) { s.models = {{"a", "x", {E::Low, E::Low}}, {"b", "", {}}}; }),
       "模型列表含有重复 ID 或无效配置"},
      {"permission mode", with([](auto& s) { s.permission_mode = "Full_Trust"; }), "无效的 permission_mode"},
      {"api key ref", with([](auto& s) { s.api_key_ref = "has space"; }), "无效的密钥引用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st::validate_settings(c.settings);
    // A null error means the settings must pass; the remaining rows must fail with the Invalid
    // kind and exactly this text.
    if (!c.error) {
      TVL_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), c.error);
  }
  // The catalog reports these under their own keys.
  auto name = st::validate_settings(with([&](auto& s) { s.model = m256 + "m"; }));
  EXPECT_EQ(name.error().presentation().key, "settings.invalid_model_name");
}

// Separates text that is no absolute URL from a URL that parses but is not allowed; each group has
// its own message.
TEST(BaseUrl, Rules) {
  // Shared by all refusals of a parsed URL: another scheme, user information, a query or a
  // fragment. A bare "?" with nothing after it counts as a query, and a password without a user
  // name counts as user information.
  const char* credentials = "base_url 仅支持无认证信息的 HTTP(S) 地址";
  // Used when parsing itself fails: no scheme, no host, or a blank inside the host.
  const char* unparsable = "无效的模型 base_url";
  struct Case {
    const char* url;
    const char* error;
    const char* href;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", nullptr, "https://api.example.com/v1"},
      {"http://127.0.0.1:8080/openai/v1", nullptr, "http://127.0.0.1:8080/openai/v1"},
      {"HTTPS://Example.COM", nullptr, "https://example.com/"},
      {"https://example.com:443/v1", nullptr, "https://example.com/v1"},
      {"https://example.com/v1?x=1", credentials, nullptr},
      {"https://example.com/v1?", credentials, nullptr},
      {"https://example.com/v1#top", credentials, nullptr},
      {"https://user@example.com/v1", credentials, nullptr},
      {"https://:pw@example.com/v1", credentials, nullptr},
      {"ftp://example.com/v1", credentials, nullptr},
      {"file:///etc/passwd", credentials, nullptr},
      {"mailto:a@b", credentials, nullptr},
      {"example.com/v1", unparsable, nullptr},
      {"", unparsable, nullptr},
      {"https://", unparsable, nullptr},
      {"http://exa mple.com", unparsable, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = st::parse_model_base_url(c.url);
    if (!c.error) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->href(), c.href);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), c.error);
  }
  // The window looks messages up by key, so the unparsable case must carry its own.
  EXPECT_EQ(st::parse_model_base_url("%").error().presentation().key, "settings.invalid_model_url");
}

// Stricter than the model name in the settings: an id may not be empty or have blanks at either
// end, and that includes Unicode blanks such as U+3000 and U+00A0.
TEST(ModelId, Rules) {
  const std::string b256(256, 'b');
  struct Case {
    std::string text;
    bool valid;
  };
  // Blanks inside an id are allowed, but a tab, DEL or a C1 control is refused wherever it stands,
  // as is a byte that is not valid UTF-8. Of the two long rows, 256 characters pass and 257 do
  // not.
  const Case cases[] = {
      {"gpt-4o", true},
      {"org/model:tag", true},
      {"模型", true},
      {b256, true},
      {b256 + "b", false},
      {"", false},
      {" gpt", false},
      {"gpt ", false},
      {"gpt\xe3\x80\x80", false},  // ideographic space at the end
      {"\xc2\xa0gpt", false},      // no-break space at the start
      {"g p t", true},             // inner blanks are fine
      {"gp\tt", false},
      {"gpt\x7f", false},
      {"g\xc2\x9fpt", false},
      {"g\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(st::valid_model_id(c.text), c.valid);
  }
}

// A key is valid if it is one of the six fixed names or has the form
// conversation.<id>.permission_mode. Other names are refused even when they look like settings,
// and case matters.
TEST(SettingKeys, Rules) {
  const std::string id128(128, 'a');
  struct Case {
    std::string key;
    bool valid;
  };
  // The id part has 1 to 128 characters. It may hold underscores and hyphens but no dot or blank,
  // so an extra dot, as in conversation.a.b.permission_mode, makes the key invalid instead of
  // lengthening the id.
  const Case cases[] = {
      {"model", true},
      {"models", true},
      {"base_url", true},
      {"api_key_ref", true},
      {"permission_mode", true},
      {"onboarding_completed", true},
      {"conversation.conv_0123-abc.permission_mode", true},
      {"conversation." + id128 + ".permission_mode", true},
      {"conversation." + id128 + "a.permission_mode", false},
      {"conversation..permission_mode", false},
      {"conversation.permission_mode", false},
      {"conversation.a.b.permission_mode", false},
      {"conversation.a b.permission_mode", false},
      {"conversation.a.permission_mode.x", false},
      {"composer_preferences", false},
      {"app_locale", false},
      {"onboarding_in_progress", false},
      {"mcp.local_server.startup_requested", false},
      {"Model", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = st::validate_setting_key(c.key);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().detail(), "不支持的设置键");
    }
  }
  // The built key has the form accepted above, so the builder and the validator must be changed
  // together.
  EXPECT_EQ(st::conversation_permission_key("c1"), "conversation.c1.permission_mode");
}

// Secret names are limited to 1 to 128 ASCII letters, digits, dots, underscores and hyphens. A
// slash, blank, line break or non-ASCII letter is refused.
TEST(SecretKeys, Rules) {
  const std::string k128(128, 'k');
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"model.api_key", true},   {"mcp.brennix_r7q.api_key", true}, {"A-Z_0.9", true}, {k128, true},
      {k128 + "k", false},       {"", false},                       {"has space", false},
      {"a/b", false},            {"ключ", false},                   {"a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = st::validate_secret_key(c.key);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
      // The same text that validate_settings gives for a bad api_key_ref.
      EXPECT_EQ(r.error().detail(), "无效的密钥引用");
    }
  }
}

// Here null is allowed for the model and means the same as leaving it out, unlike in AppSettings,
// where a null model is refused. Unknown and repeated members are refused in both.
TEST(ComposerReader, Rules) {
  auto ok = tvl::json::from_text<st::ComposerPreferences>(
      R"({"model":"m","reasoning_effort":"medium","permission_mode":"auto_approve"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (st::ComposerPreferences{"m", ReasoningEffort::Medium, "auto_approve"}));
  auto nulls = tvl::json::from_text<st::ComposerPreferences>(R"({"model":null,"reasoning_effort":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, st::ComposerPreferences{});
  EXPECT_FALSE(tvl::json::from_text<st::ComposerPreferences>(R"({"model":"m","extra":1})"));
  EXPECT_FALSE(tvl::json::from_text<st::ComposerPreferences>(R"({"model":"m","model":"n"})"));
  // Unset preferences are written as null and not left out, and that form can be read back.
  EXPECT_EQ(*tvl::json::to_text(st::ComposerPreferences{}),
            R"({"model":null,"reasoning_effort":null,"permission_mode":null})");
}

// Moving must leave the source empty, so that the secret is held in one place only. The sources
// are therefore examined on purpose after the move.
TEST(SecretText, WipesWhatItReleases) {
  st::SecretText a("0123456789abcdef0123456789abcdef");
  st::SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b, "0123456789abcdef0123456789abcdef");
  st::SecretText c("short");
  // Moves onto an object that already holds a value, so the assignment has to replace "short" as
  // well as empty its source.
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), "0123456789abcdef0123456789abcdef");
  // A string's spare capacity is wiped as well as its contents.
  std::string s = "secret-value-longer-than-sso";
  // Shortening leaves "sec" as the contents, while "value", from byte 7 on, still lies in the
  // buffer beyond the new size.
  s.resize(3);
  // Pointer and capacity are taken before the wipe, because afterwards the string is empty and its
  // size no longer covers these bytes. The check relies on wipe keeping the buffer allocated.
  const char* data = s.data();
  std::size_t cap = s.capacity();
  st::wipe(s);
  EXPECT_TRUE(s.empty());
  // Building the string with an explicit length searches the full capacity; a search that stopped
  // at the first NUL would pass without looking at the rest.
  EXPECT_EQ(std::string(data, cap).find("value"), std::string::npos);
}

}  // namespace
