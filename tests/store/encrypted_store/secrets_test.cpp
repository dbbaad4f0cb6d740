// Settings over the real credential store: secrets live only in the store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "store/encrypted_store/encrypted_store.h"
#include "platform/logging/logging.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) { return fs::exists(p) ? tvl::test::read_file(p) : std::string(); }

TEST(Secrets, NeverReachTheDatabase) {
  tvl::test::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  auto log = tvl::logging::init(root / "data" / "logs");
  ASSERT_TRUE(log && *log);
  auto store = tvl::encrypted_store::open(root, std::nullopt);
  TVL_ASSERT_OK(store);
  auto db = tvl::db::Db::open(root / "data" / "manager.db", {});
  ASSERT_TRUE(db);
  const tvl::test::TestEnv env;
  tvl::settings::Settings settings(*db, *store, env);

  const std::string secret = "sk-live-Zq8v3LmN0pQrStUvWxYz";
  ASSERT_TRUE(settings.write_secret("model.api_key", secret));
  ASSERT_TRUE(settings.write_secret("mcp.local_server.token", secret + "-token"));
  EXPECT_EQ(**settings.read_secret("model.api_key"), secret);

  // Every text and blob of every table, cast to text.
  {
    auto conn = db->conn();
    auto tables = *conn->query_all<std::string>(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    for (const auto& t : tables) {
      SCOPED_TRACE(t);
      auto cols = *conn->query_all<std::string>("SELECT name FROM pragma_table_info(?1)", t);
      for (const auto& c : cols) {
        auto hits = *conn->query_row<std::int64_t>(
            fmt::format("SELECT count(*) FROM \"{}\" WHERE instr(CAST(\"{}\" AS TEXT), ?1) > 0", t, c), secret);
        EXPECT_EQ(hits, 0) << c;
      }
    }
    ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(FULL)"));
  }
  (*log)->flush();
  // The log was live during all of this (the migration wrote to it).
  std::string logs;
  for (const auto& entry : fs::directory_iterator(root / "data" / "logs")) logs += bytes_of(entry.path());
  EXPECT_NE(logs.find("migrated"), std::string::npos);
  // Nor in any byte on disk: the database, its journal, the store, the key.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(bytes_of(entry.path()).find("sk-live"), std::string::npos);
  }
  // Registration rows name the key only.
  auto rows = *db->conn()->query_all<std::string>("SELECT key FROM secrets_ref ORDER BY key");
  EXPECT_EQ(rows, (std::vector<std::string>{"mcp.local_server.token", "model.api_key"}));
}

TEST(SecretsDeathTest, StoreRefusesCallsUnderTheDatabaseLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child runs this test again from its start and never gets to
  // remove a folder of its own: it works in the parent's, named to it in
  // the environment it inherits.
  constexpr const char* kParentFolder = "TVL_TEST_DEATH_FOLDER";
  std::optional<tvl::test::TempDir> tmp;
  fs::path root;
  if (const char* given = std::getenv(kParentFolder)) {
    root = given;
  } else {
    tmp.emplace();
    root = fs::canonical(tmp->path());
    ::setenv(kParentFolder, root.c_str(), 1);
  }
  auto store = tvl::encrypted_store::open(root, std::nullopt);
  ASSERT_TRUE(store);
  auto db = tvl::db::Db::open(root / "manager.db", {});
  ASSERT_TRUE(db);
  EXPECT_DEATH(
      {
        auto conn = db->conn();
        (void)(*store)->read("model.api_key");
      },
      "credential store used while the database lock is held");
  ::unsetenv(kParentFolder);
}

}  // namespace
