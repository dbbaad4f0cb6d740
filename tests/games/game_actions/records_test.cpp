/*
 * Pins the JSON form of the records used when a game is changed, and the digest that ties an
 * approval to a state. Texts are compared in full where key order, nulls or left-out keys matter,
 * and then read back to show that nothing is lost. Reading differs by record: the binding ignores
 * unknown keys, while the removal preview refuses them. The last tests show which differences in
 * text, number or file identity count as a change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "adapter_fixture.h"
#include "games/game_actions/records.h"
#include "games/game_actions/review.h"
#include "result_matchers.h"

namespace tvl::game_actions {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

// The current adapter, the target game name and the flag stay unset, so the first test can show
// how their absence is written.
GameAdapterBinding binding() {
  GameAdapterBinding b;
  b.game_id = "game_1";
  b.game_name = "G";
  b.root_path = "/g";
  b.target_adapter_slug = "alpha";
  b.target_adapter_name = "Alpha";
  b.target_adapter_version = "1.0.0";
  b.matched_markers = {"alpha.exe"};
  b.state_sha256 = std::string(64, 'a');
  return b;
}

TEST(BindingJson, LeavesOutAnAbsentTargetNameAndAFalseFlag) {
  // Two kinds of absence meet here: the current adapter's slug and version are written as null,
  // while the target game name and the false flag leave no key at all.
  EXPECT_EQ(TVL_MUST(json::to_text(binding())),
            R"({"gameId":"game_1","gameName":"G","rootPath":"/g","currentAdapterSlug":null,)"
            R"("currentAdapterVersion":null,"targetAdapterSlug":"alpha","targetAdapterName":"Alpha",)"
            R"("targetAdapterVersion":"1.0.0","matchedMarkers":["alpha.exe"],"missingRequiredMarkers":[],)"
            R"("stateSha256":")" + std::string(64, 'a') + "\"}");
  auto b = binding();
  b.target_game_name = "Alpha Game";
  b.uses_adapter_game_name = true;
  const auto text = TVL_MUST(json::to_text(b));
  // Once set, the two optional keys stand between gameName and rootPath, so their place in the
  // order is fixed too.
  EXPECT_THAT(text, ::testing::StartsWith(
                        R"({"gameId":"game_1","gameName":"G","targetGameName":"Alpha Game","usesAdapterGameName":true,"rootPath")"));
  // Read back, unknown keys ignored.
  auto v = TVL_MUST(json::parse(text));
  v.add("future", 1);
  EXPECT_EQ(TVL_MUST(json::from_value<GameAdapterBinding>(v)), b);
}

TEST(RegistrationJson, WithoutAdapterWritesNulls) {
  // The fields are filled by position: the three empty ones are the adapter slug, the adapter
  // version and the Steam app id.
  RegistrationPreview p{"game_1", "G", "/g", "linux", std::nullopt, std::nullopt, std::nullopt, "/g/", "d"};
  EXPECT_EQ(TVL_MUST(json::to_text(p)),
            R"({"gameId":"game_1","gameName":"G","rootPath":"/g","platform":"linux","adapterSlug":null,)"
            R"("adapterVersion":null,"steamAppId":null,"requestedDirectory":"/g/","stateSha256":"d"})");
  EXPECT_EQ(TVL_MUST(json::from_text<RegistrationPreview>(TVL_MUST(json::to_text(p)))), p);
}

TEST(PreviewJson, ReviewPreviewsRefuseUnknownKeys) {
  RemovalPreview p{"game_1", "G", "/g", {{"profile", "/p"}}, "d"};
  auto v = TVL_MUST(json::to_value(p));
  EXPECT_EQ(TVL_MUST(json::from_value<RemovalPreview>(v)), p);
  v.add("extra", 1);
  // The same value was read without error just before, so the added key is the sole reason for the
  // refusal.
  EXPECT_THAT(json::from_value<RemovalPreview>(v), IsError(Kind::Json, HasSubstr("unknown field `extra`")));
  EXPECT_THAT(json::from_text<LaunchPreview>(R"({"gameId":"g"})"),
              IsError(Kind::Json, HasSubstr("missing field `gameName`")));
}

TEST(LaunchPathEditJson, Forms) {
  // A filled read is the value the text must give. With nullopt the text must fail, and error is a
  // part of the message. The rows show that a spare key beside the tag is ignored, that an array
  // is read by position (tag first, then path), and that a second kind is refused rather than
  // overriding the first.
  struct Case {
    std::string_view text;
    std::optional<LaunchPathEdit> read;
    std::string_view error;
  } cases[] = {
      {R"({"kind":"keep"})", LaunchPathEdit{LaunchPathEdit::Keep{}}, ""},
      {R"({"kind":"keep","other":3})", LaunchPathEdit{LaunchPathEdit::Keep{}}, ""},
      {R"({"kind":"clear"})", LaunchPathEdit{LaunchPathEdit::Clear{}}, ""},
      {R"({"kind":"set","path":"/g/a"})", LaunchPathEdit{LaunchPathEdit::Set{"/g/a"}}, ""},
      {R"(["set","/g/b"])", LaunchPathEdit{LaunchPathEdit::Set{"/g/b"}}, ""},
      {R"({"kind":"set"})", std::nullopt, "missing field `path`"},
      {R"({"kind":"set","path":5})", std::nullopt, "invalid type"},
      {R"({"kind":"keep","kind":"clear"})", std::nullopt, "duplicate field `kind`"},
      {R"({"path":"/x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"drop"})", std::nullopt, "unknown variant `drop`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<LaunchPathEdit>(c.text);
    if (c.read) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.read);
    } else {
      // Just a part of the message is compared, so details around it may differ.
      EXPECT_THAT(r, IsError(Kind::Json, HasSubstr(std::string(c.error))));
    }
  }
  EXPECT_EQ(TVL_MUST(json::to_text(LaunchPathEdit{LaunchPathEdit::Set{"/p"}})), R"({"kind":"set","path":"/p"})");
}

TEST(LaunchTargetJson, Forms) {
  EXPECT_EQ(TVL_MUST(json::from_text<LaunchTarget>(R"({"kind":"steam","url":"steam://rungameid/220"})")),
            (LaunchTarget{LaunchTarget::Steam{"steam://rungameid/220"}}));
  // The payload key depends on the variant: url for Steam, programPath for a program.
  EXPECT_EQ(TVL_MUST(json::to_text(LaunchTarget{LaunchTarget::Program{"/g/run"}})),
            R"({"kind":"program","programPath":"/g/run"})");
  EXPECT_THAT(json::from_text<LaunchTarget>(R"({"kind":"epic","url":"x"})"),
              IsError(Kind::Json, HasSubstr("unknown variant `epic`, expected `program` or `steam`")));
  // A bare number cannot carry a tag, so it gets an error of its own instead of the missing field
  // report below.
  EXPECT_THAT(json::from_text<LaunchTarget>("5"),
              IsError(Kind::Json, HasSubstr("expected internally tagged enum LaunchTarget")));
  EXPECT_THAT(json::from_text<LaunchTarget>(R"({"url":"x"})"), IsError(Kind::Json, HasSubstr("missing field `kind`")));
}

TEST(GameChangeJson, Texts) {
  EXPECT_EQ(TVL_MUST(json::to_text(GameChange::SelectAdapter)), R"("select_adapter")");
  // Read as an optional, null means no change was named.
  EXPECT_EQ(TVL_MUST(json::from_text<std::optional<GameChange>>("null")), std::nullopt);
  EXPECT_EQ(TVL_MUST(json::from_text<GameChange>(R"("remove")")), GameChange::Remove);
}

TEST(Digest, EscapesOnlyWhatJsonRequires) {
  const std::string root = "/g/\"a\"\x01/b\xc3\xa9";
  // The arguments become one JSON array in the order given, with null for the absent one, so a
  // missing value keeps its place.
  EXPECT_EQ(TVL_MUST(review::digest_text(root, std::optional<std::string>{}, std::uint64_t{7})),
            "[\"/g/\\\"a\\\"\\u0001/b\xc3\xa9\",null,7]");
  // The digest is the SHA-256 of that array text: a single x is hashed as ["x"], brackets and
  // quotes included.
  EXPECT_EQ(TVL_MUST(review::digest(std::string("x"))), util::sha256_bytes("[\"x\"]"));
  // The byte ff cannot occur in UTF-8, so there is no JSON text to hash and the call fails.
  EXPECT_THAT(review::digest(std::string("\xff")), IsError(Kind::Json, ::testing::_));
}

TEST(Digest, ConfidenceCountsToTheLastBit) {
  const double a = 0.7;
  // The next double above 0.7 differs from it in the last bit, a gap that a rounded decimal text
  // would hide.
  const double b = std::nextafter(a, 1.0);
  EXPECT_NE(TVL_MUST(review::digest(review::confidence_bits(a))), TVL_MUST(review::digest(review::confidence_bits(b))));
}

TEST(RequireSame, ComparesEveryPart) {
  safe_fs::FileIdentity a{1, {}, safe_fs::Birth{5, 6}};
  TVL_ASSERT_OK(review::require_same(a, a));
  // Each copy differs from a in one part: b has 7 nanoseconds instead of 6, c has no birth time, d
  // has another last byte in the object id. A comparison that skipped one of these parts would let
  // its copy pass.
  auto b = a;
  b.birth->nanoseconds = 7;
  auto c = a;
  c.birth.reset();
  auto d = a;
  d.object[15] = 1;
  for (const auto& other : {b, c, d}) {
    EXPECT_THAT(review::require_same(a, other),
                IsError(Kind::Conflict, "游戏或操作目标在审批期间已变化，请重新确认"));
  }
}

}  // namespace
}  // namespace tvl::game_actions
