// The application locale against a real database file.

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/app_locale/app_locale.h"
#include "rows.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace al = tvl::app_locale;
using tvl::db::Db;

// Replaces the system locale source for one test.
class SystemLocales {
 public:
  // The setter returns the source it replaced, and the destructor puts that one back, so nested
  // instances unwind in reverse order. The lambda holds its own copy of the list.
  explicit SystemLocales(std::vector<std::string> locales)
      : previous_(al::set_system_locales([locales] { return locales; })) {}
  ~SystemLocales() { al::set_system_locales(previous_); }

 private:
  al::SystemLocales previous_;
};

class AppLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(dir_ / "manager.db", {});
    TVL_ASSERT_OK(db);
    db_.emplace(std::move(*db));
  }
  // Takes the raw column text: a JSON string needs its own quotes, as in store("\"ja\"").
  void store(const char* value) {
    TVL_ASSERT_OK(tvl::test::rows::put_setting(*db_, {"app_locale", value}));
  }
  // No row gives nullopt, while a stored JSON null gives the text "null". The query itself has to
  // succeed, so the settings table must exist.
  std::optional<std::string> stored() {
    return *db_->conn()->query_optional<std::string>("SELECT value FROM settings WHERE key = 'app_locale'");
  }
  // Declared before db_, so the database is closed before the folder object is destroyed.
  tvl::test::TempDir dir_;
  std::optional<Db> db_;
};

TEST(Match, SystemLocalesByLanguagePart) {
  struct Case {
    std::vector<std::string> locales;
    std::optional<std::string_view> expected;
  };
  // Only the language part counts, so zh_TW gives zh-CN and pt_PT gives pt-BR. The first entry
  // with a match wins: sv_SE is passed over and de_AT@euro gives de. The part must match whole, so
  // "english" is not en.
  const Case cases[] = {
      {{"zh_TW.UTF-8"}, "zh-CN"},
      {{"pt_PT"}, "pt-BR"},
      {{"EN_us"}, "en"},
      {{"sv_SE"}, std::nullopt},
      {{"sv_SE", "de_AT@euro"}, "de"},
      {{"  ja  "}, "ja"},
      {{"ko.UTF-8"}, "ko"},
      {{"C", "POSIX"}, std::nullopt},
      {{".UTF-8", ""}, std::nullopt},
      {{"fr-CA", "en_US"}, "fr"},
      {{"e"}, std::nullopt},
      {{"english"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locales.empty() ? "none" : c.locales[0]);
    EXPECT_EQ(al::match_locale(c.locales), c.expected);
  }
}

TEST(Match, EnvironmentOrder) {
  // Copies the value, because a later setenv may invalidate the pointer getenv returned.
  auto save = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (auto n : names) saved.push_back(save(n));
  // LANGUAGE is split at colons and its empty middle element dropped. The empty LC_ALL and the
  // unset LC_MESSAGES add nothing, so LANG comes third.
  setenv("LANGUAGE", "sv::fr_FR", 1);
  setenv("LC_ALL", "", 1);
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(al::environment_locales(), (std::vector<std::string>{"sv", "fr_FR", "de_DE.UTF-8"}));
  // Unset and empty are restored as different states. The check above is an EXPECT so that this
  // loop runs even when it fails.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

TEST_F(AppLocale, StoredValuesAndTheSystemFallback) {
  // No case stores a Portuguese code, so an effective pt-BR can only come from the system
  // fallback.
  SystemLocales system({"pt_PT.UTF-8"});
  struct Case {
    const char* name;
    const char* stored;  // null: no row
    std::optional<std::string> locale;
    std::string effective;
  };
  const Case cases[] = {
      {"no row", nullptr, std::nullopt, "pt-BR"},
      {"json string", "\"zh-CN\"", "zh-CN", "zh-CN"},
      {"bare code", "zh-CN", std::nullopt, "pt-BR"},
      {"null", "null", std::nullopt, "pt-BR"},
      {"unsupported", "\"sv\"", std::nullopt, "pt-BR"},
      {"other json", "[\"ja\"]", std::nullopt, "pt-BR"},
      {"escaped", "\"j\\u0061\"", "ja", "ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's row, which "no row" would otherwise read.
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM settings"));
    if (c.stored) store(c.stored);
    auto got = al::get(*db_);
    TVL_ASSERT_OK(got);
    EXPECT_EQ(*got, (al::AppLocale{c.locale, c.effective}));
    EXPECT_EQ(al::effective(*db_), c.effective);
  }
}

TEST_F(AppLocale, NoSystemMatchFallsBackToEnglish) {
  SystemLocales system({"sv_SE"});
  EXPECT_EQ(al::effective(*db_), "en");
  // Stacks on the override above. An empty system list ends in the same English default as an
  // unmatched one.
  SystemLocales none({});
  EXPECT_EQ(al::get(*db_)->effective_locale, "en");
}

TEST_F(AppLocale, SetStoresJsonAndRefusesUnsupportedCodes) {
  SystemLocales system({"ko_KR"});
  auto ja = al::set(*db_, "ja");
  ASSERT_TRUE(ja);
  EXPECT_EQ(*tvl::json::to_text(*ja), R"({"locale":"ja","effective_locale":"ja"})");
  EXPECT_EQ(stored(), "\"ja\"");
  // What set returns equals what a new read finds.
  EXPECT_EQ(*al::get(*db_), *ja);

  auto wrong_case = al::set(*db_, "zh-cn");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().presentation().key, "locale.unsupported");
  EXPECT_EQ(stored(), "\"ja\"");  // nothing written

  // Clearing keeps the row and writes JSON null into it. The choice then falls to the system's
  // ko_KR, hence ko.
  auto cleared = al::set(*db_, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*tvl::json::to_text(*cleared), R"({"locale":null,"effective_locale":"ko"})");
  EXPECT_EQ(stored(), "null");
}

TEST_F(AppLocale, ReadFailureCountsAsNoChoice) {
  SystemLocales system({"it_IT"});
  store("\"ja\"");
  // The stored "ja" can no longer be read: effective drops the error and uses the system's
  // Italian, while get reports it.
  ASSERT_TRUE(db_->conn()->exec("DROP TABLE settings"));
  EXPECT_EQ(al::effective(*db_), "it");
  auto got = al::get(*db_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), tvl::error::Kind::Db);
}

TEST_F(AppLocale, MigrateMovesTheOlderKey) {
  struct Case {
    const char* name;
    const char* old_value;
    const char* existing;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"both present: existing wins", "\"fr\"", "\"de\"", "\"de\""},
      {"carried over unchanged", "\"fr\"", nullptr, "\"fr\""},
      {"unsupported: only deleted", "\"xx\"", nullptr, std::nullopt},
      {"not json: only deleted", "fr", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM settings"));
    TVL_ASSERT_OK(tvl::test::rows::put_setting(*db_, {"mod_organization_locale", c.old_value}));
    if (c.existing) store(c.existing);
    ASSERT_TRUE(al::migrate(*db_));
    EXPECT_EQ(stored(), c.expected);
    // The older key is gone in each case, even where its value was not carried over.
    EXPECT_EQ(*db_->conn()->query_row<std::int64_t>(
                  "SELECT count(*) FROM settings WHERE key = 'mod_organization_locale'"),
              0);
  }
  // Nothing to move: nothing changes.
  ASSERT_TRUE(al::migrate(*db_));
}

TEST(Supported, ExactCodesOnly) {
  for (auto code : {"zh-CN", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "it"}) EXPECT_TRUE(al::supported(code));
  // Unlike match_locale, which accepts "  ja  " and "EN_us", this neither trims nor folds case.
  for (auto code : {"", "EN", "zh", "pt", "pt-br", "en ", "zh_CN"}) EXPECT_FALSE(al::supported(code)) << code;
  // Same codes, same order as the catalog's languages.
  ASSERT_EQ(std::size(al::kSupported), std::size(tvl::error::kLocales));
  // The size check above ends the test on a mismatch, so the index stays inside both arrays.
  for (std::size_t i = 0; i < std::size(al::kSupported); ++i) EXPECT_EQ(al::kSupported[i].code, tvl::error::kLocales[i]);
}

}  // namespace
