// The fallback vocabulary, the local tag rule and the organization locale.
#include <gtest/gtest.h>

#include "mods/mod_language/mod_language.h"
#include "mods/mod_organization/local_tags.h"
#include "mods/mod_organization_fallback/fallback.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace {

namespace fallback = tvl::mod_organization_fallback;
using tvl::mod_organization::local_tags;

// A script subtag outranks the region: "zh-TW" alone selects zh-Hant, but "zh-Hans-TW" stays
// zh-Hans. Letter case in the code is ignored ("ZH", "TR"), and a language without a row, like an
// empty code, gives a null pointer.
TEST(Vocabulary, LocaleRows) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> row;
  };
  const Case cases[] = {
      {"zh-CN", "zh-Hans"},     {"ZH", "zh-Hans"},      {"zh-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"},
      {"zh-MO", "zh-Hant"},     {"zh-Hant-CN", "zh-Hant"}, {"zh-Hans-TW", "zh-Hans"}, {"pt-BR", "pt"},
      {"en-US", "en"},          {"nl", std::nullopt},   {"", std::nullopt},   {"TR", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    const auto* row = fallback::vocabulary(c.code);
    if (!c.row) {
      EXPECT_EQ(row, nullptr);
    } else {
      // Fatal on purpose, since the next line dereferences the row.
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->locale, *c.row);
    }
  }
}

// Tag keys are matched with their case: "visuals" is not "Visuals" and so becomes the locale's
// word for Other. A locale without a row, here "nl", returns the tag unchanged.
TEST(Vocabulary, TagNames) {
  EXPECT_EQ(fallback::tag_name("Audio", "zh-Hant"), "音效");
  EXPECT_EQ(fallback::tag_name("visuals", "en"), "Other");
  EXPECT_EQ(fallback::tag_name("Visuals", "nl"), "Visuals");
  EXPECT_EQ(fallback::tag_name("Other", "fr"), "Autres");
}

// An answer comes only when a known phrase is recognised, otherwise nullopt. Underscores count as
// spaces, and archive endings such as .zip are dropped, but .tar is not, so "Texture Pack.tar" no
// longer matches. In "My Mod - ui-overhaul.7z" only the part after the dash is translated.
TEST(Vocabulary, DisplayNames) {
  struct Case {
    std::string_view name;
    std::string_view locale;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Texture_Pack.zip", "zh-Hans", "材质包"},
      {"My Mod - ui-overhaul.7z", "zh-Hans", "My Mod - 界面重制"},
      {"Textures.zip", "zh-Hans", std::nullopt},
      {"Pack de textures.rar", "zh-Hans", "材质包"},
      {"Texture Pack.zip", "nl", std::nullopt},
      {"weapon pack", "de", "Waffenpaket"},
      {"Texture Pack.tar", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.locale));
    EXPECT_EQ(fallback::display_name(c.name, c.locale), c.expected);
  }
}

// Each tag appears once, in the order it was found: "texture sound" with a .dds and a .wav still
// gives just two tags. "Other" is the answer when neither the words nor the extensions match.
TEST(LocalTags, KeywordsThenExtensions) {
  struct Case {
    std::string_view a, b;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"HD Texture Pack", "", {}, {"Visuals"}},
      {"Soundtrack", "", {"music.OGG", "a.dds"}, {"Audio", "Visuals"}},
      {"Core Lib", "framework", {}, {"Framework"}},
      {"Nothing here", "", {"x.jpeg"}, {"Other"}},
      {"texture sound", "", {"a.dds", "b.wav"}, {"Visuals", "Audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a));
    EXPECT_EQ(local_tags("en", c.a, c.b, c.paths), c.expected);
  }
  EXPECT_EQ(local_tags("zh-CN", "汉化补丁", "", {}), std::vector<std::string>{"本地化"});
}

// With no choice stored, locale stays empty and the effective locale is derived from the
// interface, ja-JP becoming "ja".
TEST(OrganizationLocale, FollowsTheInterfaceLocale) {
  tvl::test::TempDir dir;
  tvl::test::TestEnv env;
  env.set_locales({"ja-JP"});
  TVL_ASSIGN_OR_FAIL(auto db, tvl::db::Db::open(dir / "manager.db"));
  TVL_ASSIGN_OR_FAIL(auto answer, tvl::mod_language::get_mod_organization_locale(env, db));
  EXPECT_EQ(answer.locale, std::nullopt);
  EXPECT_EQ(answer.effective_locale, "ja");
  ASSERT_EQ(answer.languages.size(), 10u);
  EXPECT_EQ(answer.languages[0], (std::pair<std::string, std::string>{"zh-CN", "简体中文"}));
  TVL_ASSIGN_OR_FAIL(auto text, tvl::json::to_text(answer));
  // Only the first 45 characters are compared, which pins the key order without the language
  // table.
  EXPECT_EQ(text.substr(0, 45), R"({"locale":null,"effective_locale":"ja","langu)");
}

}  // namespace
