// ModelConfig::configured against a real settings database.

#include <gtest/gtest.h>

#include "agent/client/client.h"
#include "memory_secret_store.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace client = tvl::agent::client;
namespace st = tvl::settings;
using tvl::Result;

// Each case runs the same steps on its own database and checks which source wins. The composer's
// model counts only when a saved profile has that id, and its effort only when that profile offers
// it. So "pro" with Low gives "pro" and no effort, while "stranger" falls back to "base-model" and
// loses its High.
TEST(ModelConfig, ConfiguredFromSettingsAndComposer) {
  using E = st::ReasoningEffort;
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> composer_model;
    std::optional<E> composer_effort;
    std::optional<std::string> key_ref;
    bool expect_config;
    std::string expect_model;
    std::optional<E> expect_effort;
    std::optional<std::string> expect_key;
  };
  const Case cases[] = {
      {"no model chosen", "", std::nullopt, std::nullopt, std::nullopt, false, "", std::nullopt, std::nullopt},
      {"blank model", "  ", std::nullopt, std::nullopt, std::nullopt, false, "", std::nullopt, std::nullopt},
      {"settings model with the default key", "base-model", std::nullopt, E::High, std::nullopt, true, "base-model",
       std::nullopt, "default-secret"},
      {"composer names a profile", "base-model", "pro", E::High, std::nullopt, true, "pro", E::High, "default-secret"},
      {"effort the profile does not offer", "base-model", "pro", E::Low, std::nullopt, true, "pro", std::nullopt,
       "default-secret"},
      {"composer model without a profile", "base-model", "stranger", E::High, std::nullopt, true, "base-model",
       std::nullopt, "default-secret"},
      {"key reference", "base-model", std::nullopt, std::nullopt, "custom.key", true, "base-model", std::nullopt,
       "custom-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps saved settings and secrets from leaking into the next one.
    tvl::test::TempDir dir;
    auto db = tvl::db::Db::open(dir / "manager.db", {});
    TVL_ASSERT_OK(db);
    const tvl::test::TestEnv env;
    st::Settings settings(std::move(*db), std::make_shared<tvl::test::MemorySecretStore>(), env);
    // Both secrets exist in every case, so the key that comes back shows which reference was
    // followed: "custom.key" when api_key_ref is set, "model.api_key" when it is not.
    ASSERT_TRUE(settings.write_secret("model.api_key", "default-secret"));
    ASSERT_TRUE(settings.write_secret("custom.key", "custom-secret"));
    st::AppSettings app;
    app.base_url = "http://127.0.0.1:9/v1";
    app.model = c.model;
    // The only profile. It offers Medium and High, which is what makes Low the unsupported effort.
    app.models = {st::AgentModelSettings{"Pro", "pro", {E::Medium, E::High}}};
    app.api_key_ref = c.key_ref;
    ASSERT_TRUE(settings.save(app));
    st::ComposerPreferences prefs;
    prefs.model = c.composer_model;
    prefs.reasoning_effort = c.composer_effort;
    ASSERT_TRUE(settings.save_composer_preferences(prefs));

    auto config = client::ModelConfig::configured(settings);
    TVL_ASSERT_OK(config);
    // An empty or blank model is a success holding no config, not an error, so the outer result
    // and the inner optional are checked separately.
    ASSERT_EQ(config->has_value(), c.expect_config);
    // Must come before the double dereference below, which needs a config.
    if (!c.expect_config) continue;
    const auto& m = **config;
    EXPECT_EQ(m.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(m.model_id, c.expect_model);
    EXPECT_EQ(m.reasoning_effort, c.expect_effort);
    ASSERT_EQ(m.api_key.has_value(), c.expect_key.has_value());
    if (c.expect_key) {
      EXPECT_EQ(m.api_key->view(), *c.expect_key);
    }
    auto copy = m.copy();
    EXPECT_EQ(copy.model_id, m.model_id);
  }
}

}  // namespace
