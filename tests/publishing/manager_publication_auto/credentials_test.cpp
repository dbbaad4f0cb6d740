// The configured key, the keyed binding over a real encrypted credential
// store, the pinned key store and the key search.

#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_auto/snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db_fixture.h"
#include "memory_secret_store.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::manager_publication::automatic {
namespace {

using error::Kind;
using test::IsError;

// Checks how the publishing key is read, bound, pinned and searched for. The tests write a key
// through Settings, derive a binding from it with CredentialBinding::from_key, and later let check
// compare that binding with whatever key is stored by then. Settings sit either on an encrypted
// store in a temporary directory, which stands for one installation, or on a memory store that can
// be told to fail. PinnedKey and contains_key are tested without any settings.
constexpr auto kChanged = "Brennix发布凭据已更改，请重新预览";

// The two directories act as two installations. Each call of over opens the store afresh, which is
// how a test imitates a restart, while in_memory hands out the one shared store so that its fail
// flag reaches settings made earlier.
class Credentials : public test::DbFixture {
 protected:
  // Settings over the credential store of installation `root`.
  settings::Settings over(const std::filesystem::path& root) {
    auto store = encrypted_store::open(root, std::nullopt);
    TVL_EXPECT_OK(store);
    // If opening failed, the failure is already recorded and the settings get a null store.
    return settings::Settings(db(), store ? *store : nullptr, env_);
  }
  settings::Settings in_memory() { return settings::Settings(db(), memory_, env_); }

  test::TestEnv env_;
  test::TempDir first_;
  test::TempDir second_;
  std::shared_ptr<test::MemorySecretStore> memory_ = std::make_shared<test::MemorySecretStore>();
};

TEST_F(Credentials, OnlyAUsableStoredKeyIsConfigured) {
  const auto s = in_memory();
  TVL_ASSIGN_OR_FAIL(auto none, configured_key(s));
  EXPECT_FALSE(none);
  struct Case {
    std::string key;
    bool usable;
  };
  // The length limit is inclusive: 8192 passes and 8193 does not. Control characters are refused,
  // U+0085 among them, but other non-ASCII text is allowed.
  const std::vector<Case> cases = {
      {std::string(8192, 'k'), true}, {std::string(8193, 'k'), false}, {"", false},
      {"key\n", false},               {"k\tey", false},                 {"key\u0085", false},
      {"ключ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    // Writing succeeds for the unusable keys too, so the filter lies in configured_key, which
    // reports them as absent and not as an error.
    TVL_EXPECT_OK(s.write_secret(kApiKeySecret, c.key));
    TVL_ASSIGN_OR_FAIL(auto key, configured_key(s));
    EXPECT_EQ(key.has_value(), c.usable);
    if (key) {
      EXPECT_EQ(key->view(), c.key);
    }
  }
  // A store that cannot be read must give an error; reporting "no key" would hide the failure.
  memory_->fail = true;
  EXPECT_THAT(configured_key(s), IsError(Kind::Other, "无法读取 Brennix凭据"));
}

TEST_F(Credentials, TheBindingIsKeyedPerInstallationAndSurvivesARestart) {
  const std::string key = "sk-live-0123456789";
  // Declared outside the block so that the binding outlives the settings and store that produced
  // it, before the same directory is opened again.
  std::string bound;
  {
    const auto s = over(first_.path());
    TVL_EXPECT_OK(s.write_secret(kApiKeySecret, key));
    bound = TVL_MUST(CredentialBinding::from_key(s, key));
  }
  EXPECT_EQ(bound.size(), 64u);
  EXPECT_TRUE(lower_hex64(bound));
  // The store opened again over the same data: the same binding, proven.
  const auto again = over(first_.path());
  EXPECT_EQ(TVL_MUST(CredentialBinding::from_key(again, key)), bound);
  TVL_ASSIGN_OR_FAIL(auto proven, CredentialBinding::check(bound, again));
  EXPECT_EQ(proven.view(), key);
  // Another installation binds the same key otherwise.
  EXPECT_NE(TVL_MUST(CredentialBinding::from_key(over(second_.path()), key)), bound);
  // It is no plain hash of the tag, the zero byte and the key, nor of the key.
  std::string message(CredentialBinding::kDomainTag);
  // The zero byte is pushed separately, since appending a string literal would stop at it.
  message.push_back('\0');
  message += key;
  // A plain hash could be recomputed from the key alone; the binding has to depend on the
  // installation as well.
  EXPECT_NE(bound, util::sha256_bytes(message));
  EXPECT_NE(bound, util::sha256_bytes(key));
  // The store's entries are untouched by the derivation.
  EXPECT_EQ(test::read_file(first_.path() / "private" / "credentials.json").find("binding"), std::string::npos);
}

// The binding follows the current key, not its history: storing the first key again makes it valid
// once more. An unusable key, here one ending in a newline, gives the same conflict as a different
// key.
TEST_F(Credentials, AReplacedOrMissingKeyNoLongerProvesTheBinding) {
  const auto s = over(first_.path());
  TVL_EXPECT_OK(s.write_secret(kApiKeySecret, "first key"));
  const auto bound = TVL_MUST(CredentialBinding::from_key(s, "first key"));
  TVL_EXPECT_OK(s.write_secret(kApiKeySecret, "second key"));
  EXPECT_THAT(CredentialBinding::check(bound, s), IsError(Kind::Conflict, kChanged));
  TVL_EXPECT_OK(s.write_secret(kApiKeySecret, "first key\n"));
  EXPECT_THAT(CredentialBinding::check(bound, s), IsError(Kind::Conflict, kChanged));
  TVL_EXPECT_OK(s.write_secret(kApiKeySecret, "first key"));
  EXPECT_TRUE(CredentialBinding::check(bound, s));
  // A malformed binding, 63 characters instead of 64, is also a conflict, although the right key
  // is stored.
  EXPECT_THAT(CredentialBinding::check(std::string(63, 'a'), s), IsError(Kind::Conflict, kChanged));
}

// Names match exactly, including case. An unknown name reads as absent without an error, but a
// write is denied for every name tried, the pinned one included.
TEST(PinnedKeyStore, ReadsOnlyItsOneKeyAndRefusesWrites) {
  const PinnedKey pinned(std::make_shared<const settings::SecretText>("pinned"));
  TVL_ASSIGN_OR_FAIL(auto key, pinned.read(kApiKeySecret));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), "pinned");
  for (std::string_view name : {"mcp.brennix_http.api_keyx", "other", "MCP.BRENNIX_HTTP.API_KEY"}) {
    TVL_ASSIGN_OR_FAIL(auto other, pinned.read(name));
    EXPECT_FALSE(other) << name;
  }
  EXPECT_THAT(pinned.write(kApiKeySecret, "new"), IsError(Kind::Denied, "发布连接使用只读凭据"));
  EXPECT_THAT(pinned.write("other", "new"), IsError(Kind::Denied, "发布连接使用只读凭据"));
}

TEST(KeySearch, FindsTheKeyInTextsAndNamesButNeverInNumbers) {
  const auto v = [](std::string_view text) { return TVL_MUST(json::parse(text)); };
  EXPECT_TRUE(contains_key(v(R"({"a":["x 12345 y"]})"), "12345"));
  EXPECT_TRUE(contains_key(v(R"({"a":{"k12345":1}})"), "12345"));
  EXPECT_FALSE(contains_key(v(R"({"a":12345,"b":[123456],"c":true,"d":null})"), "12345"));
  EXPECT_FALSE(contains_key(v(R"({"a":"1234"})"), "12345"));
  // An empty key must match nothing. As a substring it occurs in every string, so without this
  // rule any text would count as containing it.
  EXPECT_FALSE(contains_key(v(R"({"a":"x"})"), ""));
}

}  // namespace
}  // namespace tvl::manager_publication::automatic
