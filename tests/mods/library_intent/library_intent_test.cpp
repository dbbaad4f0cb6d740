/*
 * Checks how the game a download is meant for is normalized, validated, stored and matched again
 * on a retry. make() refuses bad ids and author hints, check_target() compares a retry with the
 * stored intent, and the JSON tests fix which forms can be read and which one is written.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "mods/library_intent/game_key.h"
#include "mods/library_intent/intent.h"
#include "result_matchers.h"

namespace tvl::mod_library {
namespace {

using error::Kind;
using test::IsError;

TEST(GameKey, SplitsLowersAndJoins) {
  EXPECT_EQ(game_key("  The   Witcher 3 "), "the witcher 3");
  EXPECT_EQ(game_key("ÄRGER"), "ärger");
  EXPECT_EQ(game_key("   "), "");
  // U+3000, the ideographic space, also separates words and comes out as a plain space, so
  // splitting on ASCII blanks alone would not do.
  EXPECT_EQ(game_key("Sky\u3000Rim"), "sky rim");
}

TEST(GameName, TrimmedOrRefused) {
  TVL_ASSIGN_OR_FAIL(auto v, validated_game_name("  Stardew Valley  "));
  EXPECT_EQ(v.name, "Stardew Valley");
  EXPECT_EQ(v.key, "stardew valley");
  for (std::string bad : {"   ", "Sky\trim"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(validated_game_name(bad), IsError(Kind::Invalid, "游戏名称为空或含控制字符"));
  }
}

TEST(Intent, GameIdAndHintRules) {
  // The game id is kept exactly as given, spaces included, because it is an identifier; the author
  // hint below is trimmed.
  TVL_ASSIGN_OR_FAIL(auto spaced, NativeDownloadIntent::make("G", std::string_view(" 42 "), {}));
  EXPECT_EQ(spaced.game_id, " 42 ");
  for (std::string bad : {std::string(513, 'a'), std::string("   ")}) {
    EXPECT_THAT(NativeDownloadIntent::make("G", std::string_view(bad), {}),
                IsError(Kind::Invalid, "原始下载归类的游戏标识无效"));
  }
  TVL_ASSIGN_OR_FAIL(auto hinted, NativeDownloadIntent::make("G", std::nullopt, {std::nullopt, "  Zedadavo "}));
  EXPECT_EQ(hinted.author_hint, "Zedadavo");
  // The limit is inclusive: 256 characters pass and 257 are refused.
  TVL_EXPECT_OK(NativeDownloadIntent::make("G", std::nullopt, {std::nullopt, std::string(256, 'a')}));
  for (std::string bad : {std::string(257, 'a'), std::string("https://x.example"), std::string("  ")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(NativeDownloadIntent::make("G", std::nullopt, {std::nullopt, bad}),
                IsError(Kind::Invalid, "作者提示必须是公开作者名，不能是链接"));
  }
}

TEST(Intent, RetryTargets) {
  // Without a stored id, names are compared by key, so the double space and the capitals do not
  // matter. Adding an id on the retry is refused even though the name fits.
  TVL_ASSIGN_OR_FAIL(auto by_name, NativeDownloadIntent::make("Skyrim  SE", std::nullopt, {}));
  TVL_EXPECT_OK(by_name.check_target("skyrim se", std::nullopt));
  EXPECT_THAT(by_name.check_target("skyrim se", std::string_view("g1")),
              IsError(Kind::Conflict, "重试必须使用原下载归类的游戏"));
  // Once an id is stored it alone decides: another name passes, and the right name without the id
  // is refused.
  TVL_ASSIGN_OR_FAIL(auto by_id, NativeDownloadIntent::make("Skyrim", std::string_view("g1"), {}));
  TVL_EXPECT_OK(by_id.check_target("Another Name", std::string_view("g1")));
  EXPECT_THAT(by_id.check_target("Skyrim", std::nullopt), IsError(Kind::Conflict, "重试必须使用原下载归类的游戏"));
}

TEST(Intent, TransportPageIsDropped) {
  TVL_ASSIGN_OR_FAIL(auto intent,
                     NativeDownloadIntent::make("G", std::nullopt, {"https://example.com/mod", std::nullopt}));
  // The query is left out of the comparison, so "?sig=1" does not hide that both are the same
  // page. The next call still finds the page, so this one did not change the intent.
  EXPECT_FALSE(intent.without_transport_page("https://example.com/mod?sig=1").project_page);
  EXPECT_TRUE(intent.without_transport_page("https://example.com/other").project_page);
}

TEST(Intent, JsonForms) {
  // Unknown members are skipped and a missing id reads as none, but a missing or repeated
  // game_name is an error.
  TVL_ASSIGN_OR_FAIL(auto read, json::from_text<NativeDownloadIntent>(R"({"game_name":"G","extra":1})"));
  EXPECT_EQ(read.game_name, "G");
  EXPECT_FALSE(read.game_id);
  EXPECT_THAT(json::from_text<NativeDownloadIntent>(R"({"game_id":"x"})"), IsError(Kind::Json, testing::_));
  EXPECT_THAT(json::from_text<NativeDownloadIntent>(R"({"game_name":"G","game_name":"H"})"),
              IsError(Kind::Json, testing::_));
  EXPECT_THAT(json::from_text<NativeDownloadIntent>(R"(["G"])"), IsError(Kind::Json, testing::_));
  // The array form goes by position and needs its places filled, with null for none; ["G"] alone
  // is refused. Writing gives the object form, nulls included.
  TVL_ASSIGN_OR_FAIL(auto array, json::from_text<NativeDownloadIntent>(R"(["G","g1",null,"A"])"));
  EXPECT_EQ(array.game_id, "g1");
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(array));
  EXPECT_EQ(text, R"({"game_name":"G","game_id":"g1","project_page":null,"author_hint":"A"})");
}

}  // namespace
}  // namespace tvl::mod_library
