// The Settings handle against a real database file and an in-memory store.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "store/settings/settings.h"
#include "rows.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace st = tvl::settings;
using tvl::AppError;
using tvl::Result;
using tvl::json::Value;

// A store that remembers values in memory, counts its calls, can be told to
// fail, and checks that it is never called with the database lock held.
class MemoryStore : public st::SecretStore {
 public:
  // A key the map lacks comes back as a successful Result holding nullopt, so a missing secret can
  // be told from a failed read. The lock expectation is non-fatal: a breach marks the test as
  // failed and the call still goes on. The count goes up before the lookup, so misses are counted
  // too.
  Result<std::optional<st::SecretText>> read(std::string_view key) const override {
    EXPECT_FALSE(tvl::db::lock_held_by_this_thread());
    std::lock_guard lock(mutex_);
    ++reads;
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<st::SecretText>{};
    return std::optional<st::SecretText>(st::SecretText(it->second));
  }
  // The call is counted before fail_writes is looked at, so a refused write still adds one to
  // writes while values stays as it was. On success the assignment replaces an earlier value for
  // the same key, and an empty value is kept as an entry of its own.
  Result<void> write(std::string_view key, std::string_view value) const override {
    EXPECT_FALSE(tvl::db::lock_held_by_this_thread());
    std::lock_guard lock(mutex_);
    ++writes;
    if (fail_writes) return tvl::fail(AppError::other("加密凭据保存失败，未登记凭据引用"));
    values[std::string(key)] = std::string(value);
    return {};
  }
  // The read and write overrides are const, yet they have to lock, count and store, which is why
  // the mutex, the map and both counters are mutable.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> values;
  mutable int reads = 0;
  mutable int writes = 0;
  bool fail_writes = false;
};

// GoogleTest builds a new fixture object for each test, so no rows, secrets or counts carry over
// from one test to the next. Members are destroyed in reverse order of declaration: settings_ goes
// first, while store_, dir_ and env_ still exist. Keep it last when adding members.
class SettingsTest : public ::testing::Test {
 protected:
  // settings_ is an optional because the handle is built from a database that has to be opened
  // first. A fatal failure here makes GoogleTest skip the test body, so the tests use settings_
  // without checking it.
  void SetUp() override {
    auto db = tvl::db::Db::open(dir_ / "manager.db", {});
    TVL_ASSERT_OK(db);
    store_ = std::make_shared<MemoryStore>();
    // The store pointer is copied, not moved, so the test and the handle share one MemoryStore:
    // counters read through store_ show what the handle did, and fail_writes set there changes
    // what the handle meets.
    settings_.emplace(std::move(*db), store_, env_);
  }
  // The tests use the returned value as a temporary, so it is gone when its statement ends. Don't
  // keep one in a local across a settings_ call that reaches the store: MemoryStore expects this
  // thread to hold no database lock at that point.
  tvl::db::Locked conn() { return settings_->db().conn(); }
  // Writes the text straight into the settings row, past the checks in save and set, so a test can
  // plant content those would refuse. The text is stored as given, so a JSON string needs its own
  // quotes inside the literal. Putting a key again replaces its row.
  void put(std::string_view key, std::string_view value) {
    TVL_ASSERT_OK(tvl::test::rows::put_setting(conn(), {std::string(key), std::string(value)}));
  }
  // Gives the stored text exactly as it is in the table. No row gives nullopt, which differs from
  // a row holding the text null, the form an unset value is saved in.
  std::optional<std::string> row(std::string_view key) {
    return *conn()->query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
  }
  // The parse result is dereferenced unchecked, so pass only literals that are valid JSON;
  // malformed text belongs in put.
  Value json(std::string_view text) { return *tvl::json::parse(text); }

  tvl::test::TestEnv env_;
  tvl::test::TempDir dir_;
  std::shared_ptr<MemoryStore> store_;
  std::optional<st::Settings> settings_;
};

// With no rows, the result has to equal a default-constructed AppSettings. The built-in address is
// then checked by itself, so changing the constant to something that doesn't parse fails here and
// not at a user's first start.
TEST_F(SettingsTest, EmptyTableLoadsDefaults) {
  auto s = settings_->load();
  TVL_ASSERT_OK(s);
  EXPECT_EQ(*s, st::AppSettings{});
  EXPECT_EQ(s->base_url, st::kModelGatewayUrl);
  EXPECT_TRUE(st::parse_model_base_url(s->base_url));
  EXPECT_TRUE(s->base_url.ends_with("/v1"));
  EXPECT_TRUE(s->base_url.starts_with("https://"));
}

// The fields checked here each have a row under the field's own name, holding compact JSON: text
// keeps its quotes, a flag is true, an unset reference is null. The texts are compared exactly, so
// a change of spacing or member order in the models row fails the test.
TEST_F(SettingsTest, SaveWritesCompactRowsAndLoadReadsThem) {
  st::AppSettings s;
  s.base_url = "http://localhost:11434/v1";
  s.model = "qwen";
  s.models = {{"Qwen", "qwen", {st::ReasoningEffort::Low}}};
  s.permission_mode = "auto_approve";
  s.onboarding_completed = true;
  ASSERT_TRUE(settings_->save(s));
  EXPECT_EQ(row("base_url"), "\"http://localhost:11434/v1\"");
  EXPECT_EQ(row("models"), R"([{"display_name":"Qwen","id":"qwen","reasoning_levels":["low"]}])");
  EXPECT_EQ(row("api_key_ref"), "null");
  EXPECT_EQ(row("onboarding_completed"), "true");
  EXPECT_EQ(*settings_->load(), s);

  // A record that breaks a rule writes nothing at all.
  auto bad = s;
  // The model is changed along with the mode so that a partial save would show: if fields were
  // stored one by one, the model row could already read "changed" by the time the bad mode is
  // found.
  bad.model = "changed";
  bad.permission_mode = "yolo";
  auto r = settings_->save(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "无效的 permission_mode");
  EXPECT_EQ(row("model"), "\"qwen\"");
}

// The three rows planted first share the table but are not part of AppSettings. The first isn't
// even JSON, so load would fail on it if it parsed each row it found instead of just the keys it
// needs.
TEST_F(SettingsTest, LoadIgnoresOtherKeysAndFailsOnBadRows) {
  put("composer_preferences", "not json at all");
  put("mcp.local_server.startup_requested", "true");
  put("conversation.c1.permission_mode", "\"full_trust\"");
  EXPECT_TRUE(settings_->load());

  // The kind splits the failures: Json for text that doesn't parse or has the wrong shape, Invalid
  // for well-shaped content that breaks a rule. Two profiles with id "a" parse and are then
  // refused as duplicates, while the unknown member x already fails as Json. A null detail means
  // the message is not compared.
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    tvl::error::Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"not JSON", "model", "qwen", tvl::error::Kind::Json, nullptr},
      {"wrong type", "onboarding_completed", "\"yes\"", tvl::error::Kind::Json, nullptr},
      {"duplicate profile ids", "models", R"([{"id":"a"},{"id":"a"}])", tvl::error::Kind::Invalid,
       "模型列表含有重复 ID 或无效配置"},
      {"unknown profile member", "models", R"([{"id":"a","x":1}])", tvl::error::Kind::Json, nullptr},
      {"invalid reference", "api_key_ref", "\"a b\"", tvl::error::Kind::Invalid, "无效的密钥引用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a bad row left by an earlier case could make load fail first and hide what the
    // current case does.
    ASSERT_TRUE(conn()->execute("DELETE FROM settings"));
    put(c.key, c.value);
    auto r = settings_->load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.detail) {
      EXPECT_EQ(r.error().detail(), c.detail);
    }
    EXPECT_EQ(row(c.key), c.value);  // never writes
  }
}

// load reports the reference only when secrets_ref has a matching registration, so the same stored
// text reads as none, then as my.key once write_secret has registered it, then as none again.
// Nothing but the registration changes between the three loads.
TEST_F(SettingsTest, ApiKeyRefCountsOnlyWhenRegistered) {
  put("api_key_ref", "\"my.key\"");
  EXPECT_EQ(settings_->load()->api_key_ref, std::nullopt);
  EXPECT_EQ(row("api_key_ref"), "\"my.key\"");  // the row stays

  ASSERT_TRUE(settings_->write_secret("my.key", "sk-1"));
  EXPECT_EQ(settings_->load()->api_key_ref, std::optional<std::string>("my.key"));

  // The account still matches, so a different service is enough on its own to make the reference
  // not count.
  ASSERT_TRUE(conn()->execute("UPDATE secrets_ref SET service = 'keyring' WHERE key = 'my.key'"));
  EXPECT_EQ(settings_->load()->api_key_ref, std::nullopt);
}

// The settings page shows a refused model setting in the window's language:
// each refusal is keyed, while the text the log and the agent read stays.
TEST_F(SettingsTest, ModelRefusalsAreKeyedForTheWindow) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown_key;
    const char* display;
  };
  const Case cases[] = {
      {"base_url", R"("not a url")", "settings.invalid_model_url", "无效输入: 无效的模型 base_url"},
      {"base_url", R"("ftp://h/v1")", "settings.model_url_plain", "无效输入: base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"permission_mode", R"("yolo")", "settings.invalid_permission_mode", "无效输入: 无效的 permission_mode"},
      {"models", R"([{"id":"m","reasoning_levels":["low","low"]}])", "settings.duplicate_reasoning_levels",
       "无效输入: 模型配置含有重复的思考等级"},
      {"models", R"([{"id":"m"},{"id":"m"}])", "settings.duplicate_models", "无效输入: 模型列表含有重复 ID 或无效配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    auto r = settings_->set(c.key, json(c.value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    // display() is the detail with the kind's prefix in front: 无效的 permission_mode becomes 无效输入:
    // 无效的 permission_mode. presentation() has to carry that same text as its message and add the
    // key.
    const auto shown = r.error().presentation();
    EXPECT_EQ(shown.key, c.shown_key);
    EXPECT_EQ(shown.message, c.display);
  }
}

TEST_F(SettingsTest, SetChecksOneValueAgainstDefaults) {
  // Stored rows that would fail a load do not matter to set().
  put("models", R"([{"id":"a"},{"id":"a"}])");
  // A conversation's permission key is accepted only when that conversation exists, so the two ids
  // that the accepted cases use are inserted first.
  ASSERT_TRUE(conn()->execute(
      "INSERT INTO conversations (id, created_at, updated_at) VALUES ('conv_1', 't', 't')"));
  // A conversation id of 128 characters is still accepted; the case that appends one more c,
  // making 129, is refused as an unsupported key.
  const std::string id128(128, 'c');
  ASSERT_TRUE(conn()->execute("INSERT INTO conversations (id, created_at, updated_at) VALUES (?1, 't', 't')", id128));
  const char* credentials = "base_url 仅支持无认证信息的 HTTP(S) 地址";
  struct Case {
    std::string key;
    const char* value;
    const char* error;   // null: accepted
    const char* stored;  // expected row after success
  };
  // The accepted models value shows the rewriting on the way in: context_budget is dropped,
  // reasoning_effort "high" becomes the one-entry list reasoning_levels, and the absent
  // display_name is filled from the id m. Conversation ids that are empty, contain a dot or run to
  // 129 characters fail as unsupported keys, while the well-formed id "missing" gets as far as the
  // lookup and fails with 会话.
  const Case cases[] = {
      {"permission_mode", R"("full_trust")", nullptr, R"("full_trust")"},
      {"base_url", R"("http://10.0.0.2:8000/openai/v1")", nullptr, R"("http://10.0.0.2:8000/openai/v1")"},
      {"base_url", R"("https://h/v1?x=1")", credentials, nullptr},
      {"base_url", R"("https://h/v1#f")", credentials, nullptr},
      {"base_url", R"("https://u@h/v1")", credentials, nullptr},
      {"base_url", R"("ftp://h/v1")", credentials, nullptr},
      {"onboarding_completed", "true", nullptr, "true"},
      {"onboarding_completed", "\"true\"", "invalid type: string \"true\", expected a boolean", nullptr},
      {"api_key_ref", "null", nullptr, "null"},
      {"api_key_ref", R"("sources.nexus")", nullptr, R"("sources.nexus")"},
      {"models", R"([{"id":"m","context_budget":5,"reasoning_effort":"high"}])", nullptr,
       R"([{"display_name":"m","id":"m","reasoning_levels":["high"]}])"},
      {"model", "5", "invalid type: integer `5`, expected a string", nullptr},
      {"conversation.conv_1.permission_mode", R"("auto_approve")", nullptr, R"("auto_approve")"},
      {"conversation." + id128 + ".permission_mode", R"("full_trust")", nullptr, R"("full_trust")"},
      {"conversation.conv_1.permission_mode", "1", "permission_mode 必须为字符串", nullptr},
      {"conversation.conv_1.permission_mode", R"("FULL_TRUST")", "无效的 permission_mode", nullptr},
      {"conversation.missing.permission_mode", R"("full_trust")", "会话", nullptr},
      {"conversation..permission_mode", R"("full_trust")", "不支持的设置键", nullptr},
      {"conversation.a.b.permission_mode", R"("full_trust")", "不支持的设置键", nullptr},
      {"conversation." + id128 + "c.permission_mode", R"("full_trust")", "不支持的设置键", nullptr},
      {"composer_preferences", "{}", "不支持的设置键", nullptr},
      {"app_locale", R"("en")", "不支持的设置键", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    auto before = row(c.key);
    auto r = settings_->set(c.key, json(c.value));
    if (!c.error) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(row(c.key), c.stored);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.error);
    EXPECT_EQ(row(c.key), before);
  }
  // The table compares messages only, so the kind is checked here: an unknown conversation is
  // NotFound, not Invalid.
  EXPECT_EQ(settings_->set("conversation.missing.permission_mode", json(R"("full_trust")")).error().kind(),
            tvl::error::Kind::NotFound);
  // The list with duplicate ids planted at the start is gone, replaced by the normalised form of
  // the accepted case.
  EXPECT_EQ(row("models"), R"([{"display_name":"m","id":"m","reasoning_levels":["high"]}])");
}

// get has three outcomes: an error for an unsupported key or a row that isn't JSON, an empty
// optional when there is no row, and a value. It doesn't require the conversation to exist: the id
// "none" was never inserted and reads as empty, where set fails for such an id.
TEST_F(SettingsTest, GetReadsAcceptedKeys) {
  EXPECT_EQ(*settings_->get("conversation.none.permission_mode"), std::nullopt);
  put("model", "\"qwen\"");
  auto v = settings_->get("model");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, Value("qwen"));
  put("model", "{broken");
  EXPECT_EQ(settings_->get("model").error().kind(), tvl::error::Kind::Json);
  EXPECT_EQ(settings_->get("app_locale").error().detail(), "不支持的设置键");
}

// In brace order, the first flag is the completed setting, the second is true while onboarding is
// not completed and there are no games, and the third is the in-progress mark, shown only while
// not completed. Adding a game therefore turns {false, true, true} into {false, false, true}, and
// completing gives {true, false, false} whether or not games remain.
TEST_F(SettingsTest, OnboardingFlags) {
  using O = st::OnboardingState;
  EXPECT_EQ(*settings_->onboarding_state(), (O{false, true, false}));
  ASSERT_TRUE(settings_->start_onboarding());
  // The second call has to succeed too and must not add another row, which the count below checks.
  ASSERT_TRUE(settings_->start_onboarding());
  EXPECT_EQ(*conn()->query_row<std::int64_t>("SELECT count(*) FROM settings WHERE key = 'onboarding_in_progress'"), 1);
  EXPECT_EQ(row("onboarding_in_progress"), "true");
  EXPECT_EQ(*settings_->onboarding_state(), (O{false, true, true}));
  TVL_ASSERT_OK(tvl::test::rows::insert_game(conn(), {.id = "g", .root_path = "/g"}));
  EXPECT_EQ(*settings_->onboarding_state(), (O{false, false, true}));
  ASSERT_TRUE(settings_->set("onboarding_completed", Value(true)));
  EXPECT_EQ(*settings_->onboarding_state(), (O{true, false, false}));
  ASSERT_TRUE(conn()->execute("DELETE FROM games"));
  EXPECT_EQ(*settings_->onboarding_state(), (O{true, false, false}));
  // No new start_onboarding call is made, yet the third flag is true again: completion hides the
  // in-progress mark from the state without ending it.
  ASSERT_TRUE(settings_->set("onboarding_completed", Value(false)));
  EXPECT_EQ(*settings_->onboarding_state(), (O{false, true, true}));
  // The text 1 is valid JSON but not a boolean, and here that is an error, not a fallback to the
  // default.
  put("onboarding_completed", "1");
  EXPECT_EQ(settings_->onboarding_state().error().kind(), tvl::error::Kind::Json);
}

// Bad content is dropped at two levels. Text that doesn't fit the record at all (broken JSON, an
// extra member, a wrong type, an unknown level) loses everything, so "turbo" costs the good model
// m as well. A record that fits but has a bad model or mode loses just that field: "m " is dropped
// while Low and auto_approve stay.
TEST_F(SettingsTest, ComposerPreferencesFallBackOnBadContent) {
  using C = st::ComposerPreferences;
  using E = st::ReasoningEffort;
  EXPECT_EQ(*settings_->load_composer_preferences(), C{});
  struct Case {
    const char* name;
    const char* stored;
    C expected;
  };
  const Case cases[] = {
      {"complete", R"({"model":"m","reasoning_effort":"max","permission_mode":"full_trust"})",
       {"m", E::Max, "full_trust"}},
      {"not JSON", "{", {}},
      {"extra member", R"({"model":"m","extra":true})", {}},
      {"wrong type", R"({"model":7,"permission_mode":"full_trust"})", {}},
      {"unknown level", R"({"model":"m","reasoning_effort":"turbo"})", {}},
      {"model with trailing blank", R"({"model":"m ","reasoning_effort":"low","permission_mode":"auto_approve"})",
       {std::nullopt, E::Low, "auto_approve"}},
      {"unknown mode", R"({"model":"m","permission_mode":"sudo"})", {"m", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("composer_preferences", c.stored);
    auto got = settings_->load_composer_preferences();
    // None of the bad rows may surface as an error, unlike load and onboarding_state, which fail
    // on theirs.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// Saving is strict where loading is lenient: a bad field is refused with an error, not dropped.
// Unset fields are written out as null, so the row has all three members in a fixed order.
TEST_F(SettingsTest, ComposerPreferencesSave) {
  ASSERT_TRUE(settings_->save_composer_preferences({}));
  EXPECT_EQ(row("composer_preferences"), R"({"model":null,"reasoning_effort":null,"permission_mode":null})");
  ASSERT_TRUE(settings_->save_composer_preferences({"m", st::ReasoningEffort::XHigh, "request_approval"}));
  EXPECT_EQ(row("composer_preferences"), R"({"model":"m","reasoning_effort":"xhigh","permission_mode":"request_approval"})");
  for (std::string model : {std::string(257, 'm'), std::string(), std::string(" m")}) {
    SCOPED_TRACE(model);
    auto r = settings_->save_composer_preferences({model, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "无效的模型名称");
  }
  EXPECT_EQ(settings_->save_composer_preferences({std::nullopt, std::nullopt, "x"}).error().detail(),
            "无效的 permission_mode");
  // The four refused saves must have left the row of the last good one untouched.
  EXPECT_EQ(row("composer_preferences"), R"({"model":"m","reasoning_effort":"xhigh","permission_mode":"request_approval"})");
}

TEST_F(SettingsTest, SecretsGoThroughTheStoreAndAreRegistered) {
  // Never written: none, and the store is not asked.
  EXPECT_EQ(*settings_->read_secret("model.api_key"), std::nullopt);
  // The registration is looked up first, so an unregistered key is answered from the database
  // without a call to the store.
  EXPECT_EQ(store_->reads, 0);

  ASSERT_TRUE(settings_->write_secret("model.api_key", "sk-live-123"));
  auto back = settings_->read_secret("model.api_key");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "sk-live-123");
  auto reg = *conn()->query_row<std::tuple<std::string, std::string, std::string>>(
      "SELECT service, account, updated_at FROM secrets_ref WHERE key = 'model.api_key'");
  EXPECT_EQ(std::get<0>(reg), st::kSecretService);
  EXPECT_EQ(std::get<1>(reg), "model.api_key");
  EXPECT_EQ(std::get<2>(reg).size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  EXPECT_TRUE(std::get<2>(reg).ends_with("Z"));

  // Writing again replaces the value and refreshes the time.
  ASSERT_TRUE(conn()->execute("UPDATE secrets_ref SET updated_at = '2000-01-01T00:00:00.000Z'"));
  ASSERT_TRUE(settings_->write_secret("model.api_key", ""));
  EXPECT_EQ(**settings_->read_secret("model.api_key"), "");  // empty, not none
  EXPECT_NE(*conn()->query_row<std::string>("SELECT updated_at FROM secrets_ref"), "2000-01-01T00:00:00.000Z");
  // The time is the handle's Env's.
  env_.set_wall(std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(14) +
                std::chrono::minutes(5) + std::chrono::milliseconds(7'042));
  ASSERT_TRUE(settings_->write_secret("model.api_key", "sk-2"));
  // The 7,042 milliseconds run over into whole seconds: 14 h, 5 min and 7.042 s give 14:05:07.042,
  // with the milliseconds kept as three digits.
  EXPECT_EQ(*conn()->query_row<std::string>("SELECT updated_at FROM secrets_ref"), "2026-03-09T14:05:07.042Z");

  // A registration with another service or account does not count.
  for (const char* sql : {"UPDATE secrets_ref SET service = 'other' WHERE ?1 IS NOT NULL",
                          "UPDATE secrets_ref SET service = ?1, account = 'someone'"}) {
    SCOPED_TRACE(sql);
    int reads = store_->reads;
    // Both statements take the service as ?1 so that one call can bind it; the first merely tests
    // it for null. The second puts the right service back, which leaves the account as the sole
    // mismatch.
    ASSERT_TRUE(conn()->execute(sql, st::kSecretService));
    EXPECT_EQ(*settings_->read_secret("model.api_key"), std::nullopt);
    EXPECT_EQ(store_->reads, reads);
  }

  // A registered key the store does not hold reads as none.
  ASSERT_TRUE(conn()->execute("INSERT INTO secrets_ref (key, service, account, updated_at) VALUES ('ghost', ?1, 'ghost', 't')",
                              st::kSecretService));
  EXPECT_EQ(*settings_->read_secret("ghost"), std::nullopt);

  // The secret itself never reaches the settings or registration tables.
  EXPECT_EQ(*conn()->query_row<std::int64_t>(
                "SELECT count(*) FROM settings WHERE value LIKE '%sk-live%' OR key LIKE '%sk-live%'"),
            0);
}

// The store is written before the reference is registered. The other way round, a failed store
// write would leave a row in secrets_ref pointing at a secret that was not saved.
TEST_F(SettingsTest, StoreFailureRegistersNothing) {
  store_->fail_writes = true;
  auto r = settings_->write_secret("sources.nexus", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "加密凭据保存失败，未登记凭据引用");
  EXPECT_EQ(*conn()->query_row<std::int64_t>("SELECT count(*) FROM secrets_ref"), 0);
  // A bad key never reaches the store.
  int writes = store_->writes;
  EXPECT_EQ(settings_->write_secret("bad key", "k").error().detail(), "无效的密钥引用");
  EXPECT_EQ(settings_->read_secret("").error().detail(), "无效的密钥引用");
  // The failed write above was already counted, so the comparison is with the earlier count and
  // not with zero.
  EXPECT_EQ(store_->writes, writes);
}

// The override ends up in the app_locale row, a key that set refuses. Matching is by exact case,
// so "FR" is refused where "fr" is taken, and clearing the override stores null and keeps the row.
TEST_F(SettingsTest, ModOrganizationLocaleGoesToTheAppLocale) {
  ASSERT_TRUE(st::set_mod_organization_locale_override(settings_->db(), "fr"));
  EXPECT_EQ(row("app_locale"), "\"fr\"");
  EXPECT_EQ(st::set_mod_organization_locale_override(settings_->db(), "FR").error().presentation().key,
            "locale.unsupported");
  ASSERT_TRUE(st::set_mod_organization_locale_override(settings_->db(), std::nullopt));
  EXPECT_EQ(row("app_locale"), "null");
}

}  // namespace
