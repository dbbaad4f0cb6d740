// The three source keys read through the secret settings into the providers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "sites_fixture_impl.h"
#include "test_support.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::IsError;

// Keeps secrets in a map for the tests. Both overrides are const, so the mutex and the map are
// mutable for read to lock and write to store.
class MemoryStore : public settings::SecretStore {
 public:
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override {
    std::lock_guard lock(mu);
    // Checked before the lookup, so a key that is stored still gives the error while failing is
    // set.
    if (failing) return fail(AppError::other("凭据读取失败"));
    auto it = values.find(std::string(key));
    // A key that is not there is a success holding an empty optional, which keeps "absent" apart
    // from "could not read".
    if (it == values.end()) return std::optional<settings::SecretText>{};
    return std::optional<settings::SecretText>(settings::SecretText(it->second));
  }
  Result<void> write(std::string_view key, std::string_view value) const override {
    std::lock_guard lock(mu);
    values[std::string(key)] = std::string(value);
    return {};
  }
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> values;
  bool failing = false;
};

class KeysTest : public SitesTest {
 protected:
  KeysTest() {
    auto db = db::Db::open(dir / "manager.db", {});
    EXPECT_TRUE(db.has_value());
    store = std::make_shared<MemoryStore>();
    // Settings takes over the opened database, so the handle starts empty and is filled here.
    // Members go in reverse order: the handle is destroyed before dir, the directory its database
    // file lies in.
    handle.emplace(std::move(*db), store, env);
  }
  test::TempDir dir;
  std::shared_ptr<MemoryStore> store;
  std::optional<settings::Settings> handle;
};

TEST_F(KeysTest, KeysComeFromTheSecretSettings) {
  TVL_ASSERT_OK(handle->write_secret(kNexusKey, "nexus-key-9"));
  // The line feed is stored without complaint; it shows up later as InvalidKey on the source at
  // index 4.
  TVL_ASSERT_OK(handle->write_secret(kR7qKey, "r7q\nkey"));
  // Stored but never registered: read as absent, the store is not asked.
  store->values[std::string(kCurseforgeKey)] = "unregistered";
  TVL_ASSIGN_OR_FAIL(auto keys, read_keys(*handle));
  EXPECT_FALSE(keys.curseforge);
  ASSERT_TRUE(keys.nexus);
  EXPECT_EQ(keys.nexus->view(), "nexus-key-9");
  TVL_ASSIGN_OR_FAIL(auto list, builtins(test::site_options(sites, state), std::move(keys)));
  EXPECT_EQ(list[2]->status().state, SourceState::MissingKey);
  EXPECT_EQ(list[3]->status().state, SourceState::Limited);
  EXPECT_EQ(list[4]->status().state, SourceState::InvalidKey);

  TVL_ASSERT_OK(list[3]->search(query_for("nexus", "skyrimspecialedition", "12345"), token));
  ASSERT_EQ(sites.requests().size(), 1u);
  EXPECT_EQ(sites.requests()[0].header("apikey"), "nexus-key-9");
}

TEST_F(KeysTest, AFailingStoreIsReported) {
  TVL_ASSERT_OK(handle->write_secret(kNexusKey, "nexus-key-9"));
  // Set after the write, which needs a working store. The key must be registered, because the
  // store is not asked for unregistered ones and its failure would go unseen.
  store->failing = true;
  EXPECT_THAT(read_keys(*handle), IsError(Kind::Other, "凭据读取失败"));
}

}  // namespace
}  // namespace tvl::sources::providers
