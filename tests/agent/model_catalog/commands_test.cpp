// The operations of the model list and model metadata commands, with a real
// settings database and model services on 127.0.0.1.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "agent/model_catalog/model_catalog.h"
#include "http_server.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace mc = tvl::agent::model_catalog;
namespace st = tvl::settings;
using tvl::Result;
using tvl::error::Kind;
using tvl::settings::ReasoningEffort;
using tvl::test::HttpServer;

// Runs the list and metadata commands against loopback servers and checks both what they return
// and what they send. The fixture saves one service address and its key in a real settings
// database, then counts reads of the secret store, so a test can tell a saved key that was used
// from one that was never fetched. A second server with the same model list stands for a service
// that is not in the settings. The metadata test needs no settings and points the catalog address
// at its own server. Request counts on the servers accumulate through a test, so checks compare
// against an earlier count.
const tvl::test::HeaderList kCommandsJson = {{"Content-Type", "application/json"}};

// Keeps secrets in a map and counts lookups. The overridden methods are const, so the mutex, the
// map and the counter are mutable.
class MemoryStore : public st::SecretStore {
 public:
  Result<std::optional<st::SecretText>> read(std::string_view key) const override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a read that finds nothing counts too.
    ++reads;
    auto it = values_.find(std::string(key));
    // A missing key is a successful result holding an empty optional, not an error.
    if (it == values_.end()) return std::optional<st::SecretText>{};
    return std::optional<st::SecretText>(st::SecretText(it->second));
  }
  Result<void> write(std::string_view key, std::string_view value) const override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  mutable int reads = 0;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

// Members are destroyed in reverse order, so the settings and their open database go away before
// the directory object that holds the file.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = tvl::db::Db::open(dir_ / "manager.db", {});
    TVL_ASSERT_OK(db);
    store_ = std::make_shared<MemoryStore>();
    // The store is shared with the settings, which lets a test reset and read its counter from
    // outside.
    settings_.emplace(std::move(*db), store_);
    ASSERT_TRUE(settings_->write_secret("model.api_key", "saved-key"));
    st::AppSettings app;
    app.base_url = saved_.url("/v1");
    // The settings hold the name of the secret; its value, saved-key, is in the store under that
    // name.
    app.api_key_ref = "model.api_key";
    ASSERT_TRUE(settings_->save(app));
    // Drops whatever reads the setup caused, so a test starts counting at zero.
    store_->reads = 0;
    // One list covers several rules: b comes twice and out of order, " c" has a leading space, and
    // two ids contain one of the keys used below. Without a key the result is a, b, given-key,
    // x-saved-key-x.
    const std::string list = R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":" c"},{"id":"x-saved-key-x"},{"id":"given-key"}]})";
    saved_.route("/v1/models", HttpServer::text(200, list, kCommandsJson));
    other_.route("/v1/models", HttpServer::text(200, list, kCommandsJson));
  }

  Result<std::vector<std::string>> list(const HttpServer& server, std::string_view path,
                                        std::optional<std::string_view> key) {
    return mc::list_agent_models(*settings_, server.url(path), key, {});
  }

  tvl::test::TempDir dir_;
  std::shared_ptr<MemoryStore> store_;
  std::optional<st::Settings> settings_;
  HttpServer saved_;
  HttpServer other_;
};

// The saved key goes only to the saved service, and a key given by the caller replaces it. An id
// that contains the key in use is left out of the answer: with saved-key, x-saved-key-x disappears
// and given-key stays; with given-key it is the other way round.
TEST_F(ModelCommands, ListChoosesTheKey) {
  struct Case {
    const char* name;
    bool saved_service;
    std::string path;
    std::optional<std::string> key;
    // The expected header; nullopt means that the request must carry none.
    std::optional<std::string> authorization;
    int secret_reads;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {"a", "b", "given-key", "x-saved-key-x"};
  const Case cases[] = {
      {"no key for the saved service", true, "/v1", std::nullopt, "Bearer saved-key", 1, {"a", "b", "given-key"}},
      {"empty key counts as none", true, "/v1/", "", "Bearer saved-key", 1, {"a", "b", "given-key"}},
      {"given key even for the saved service", true, "/v1", "given-key", "Bearer given-key", 0,
       {"a", "b", "x-saved-key-x"}},
      {"another service gets no key", false, "/v1", std::nullopt, std::nullopt, 0, all},
      {"another service with a given key", false, "/v1", "given-key", "Bearer given-key", 0,
       {"a", "b", "x-saved-key-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer& server = c.saved_service ? saved_ : other_;
    const auto before = server.request_count();
    store_->reads = 0;
    // The view points into the string of the case, which outlives the call.
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    auto ids = list(server, c.path, key);
    ASSERT_TRUE(ids) << ids.error().detail();
    EXPECT_EQ(*ids, c.ids);
    // The assertion must hold before back() is used, so that the request inspected below is the
    // one this case sent.
    ASSERT_EQ(server.request_count(), before + 1);
    const auto request = server.requests().back();
    // Both /v1 and /v1/ must lead here, without a doubled slash.
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    // Zero for the other service shows that the saved key is not even looked up when it may not be
    // sent.
    EXPECT_EQ(store_->reads, c.secret_reads);
  }
}

// Addresses that are refused and a service that answers with an error give different messages. A
// list with no usable id is still a success.
TEST_F(ModelCommands, ListFailures) {
  struct Case {
    const char* name;
    std::string base;
    std::string detail;
  };
  // The command appends /models to the base address, so the base /missing reaches this route.
  saved_.route("/missing/models", HttpServer::text(404, "{}", kCommandsJson));
  const Case cases[] = {
      {"not a URL", "not a url", "无效的模型 base_url"},
      {"query", saved_.url("/v1?x=1"), "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"user name", "http://me@127.0.0.1:9/v1", "base_url 仅支持无认证信息的 HTTP(S) 地址"},
      {"not found", saved_.url("/missing"), "读取模型列表失败 (HTTP 404 Not Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = mc::list_agent_models(*settings_, c.base, std::nullopt, {});
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().detail(), c.detail);
  }
  // The raw literal leaves the escape to the JSON parser, which yields a control character. That
  // id and the empty one are dropped.
  saved_.route("/empty/models", HttpServer::text(200, R"({"data":[{"id":""},{"id":"\u0001"}]})", kCommandsJson));
  auto empty = mc::list_agent_models(*settings_, saved_.url("/empty"), std::nullopt, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Metadata is looked up by service address and then by model id, with a fresh catalog download for
// each accepted call. Bad arguments are refused before any download.
TEST_F(ModelCommands, Metadata) {
  HttpServer catalog;
  catalog.route("/llm-metadata/api/all.json", HttpServer::text(200, R"({
    "p": {"api": "https://p.example", "models": {
      "m": {"reasoning_options": [{"type": "effort", "values": ["low", "high"]}]},
      "plain": {}
    }}
  })", kCommandsJson));
  mc::Endpoints endpoints;
  endpoints.model_catalog_url = catalog.url("/llm-metadata/api/all.json");
  using E = ReasoningEffort;
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<mc::ModelMetadata> expected;
  };
  const Case cases[] = {
      {"no ids still downloads", {}, {}},
      {"unknown left out, repeats kept, order kept",
       {"plain", "unknown", "m", "plain"},
       {{"plain", {}}, {"m", {E::Low, E::High}}, {"plain", {}}}},
  };
  std::size_t downloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing slash is absent from the catalog's api value, yet the provider must still
    // match.
    auto r = mc::get_agent_model_metadata("https://p.example/", c.ids, {}, endpoints);
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(*r, c.expected);
    // Goes to 1 and then 2: a second call does not reuse the first download, and an empty id list
    // does not skip it.
    EXPECT_EQ(catalog.request_count(), ++downloads);
  }
  // One empty id refuses the whole query, although m is known.
  const std::vector<std::string> bad = {"m", ""};
  auto invalid = mc::get_agent_model_metadata("https://p.example", bad, {}, endpoints);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), Kind::Invalid);
  EXPECT_EQ(invalid.error().detail(), "模型元数据查询参数无效");
  auto bad_url = mc::get_agent_model_metadata("ftp://p.example", {}, {}, endpoints);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().detail(), "base_url 仅支持无认证信息的 HTTP(S) 地址");
  // Still 2, so neither the empty id nor the ftp address caused a request.
  EXPECT_EQ(catalog.request_count(), downloads);

  // Replaces the answer with a provider that has no models member. The call fails even with no ids
  // to look up, so the catalog's shape is checked regardless of what was asked.
  catalog.route("/llm-metadata/api/all.json", HttpServer::text(200, R"({"p": {"api": "https://p.example"}})", kCommandsJson));
  auto broken = mc::get_agent_model_metadata("https://p.example", {}, {}, endpoints);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "读取 BaseLLM 模型元数据失败，响应格式无效");
}

}  // namespace
