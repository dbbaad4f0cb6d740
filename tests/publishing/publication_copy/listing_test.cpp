// The listing's text rules, its stored form, the public facts and the
// listing made from the model's reply.

#include "publishing/publication_copy/listing.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "result_matchers.h"

namespace tvl::publication_copy {
namespace {

using error::Kind;
using tvl::test::IsError;

// These messages are compared with what the library returns, so a change of wording there has to
// be made here as well.
constexpr std::string_view kBadTitle = "发布标题须为非空单行纯文本，最多 256 个 UTF-8 字节";
constexpr std::string_view kBadSummary = "发布摘要须为非空单行纯文本，最多 1024 个字符";
constexpr std::string_view kBadDescription = "发布介绍不能为空，也不能包含保留的发布标记或不可见控制字符";
constexpr std::string_view kBadTags = "发布标签最多 8 个且不能重复，除完整游戏名称外每个最多 32 个字符";
constexpr std::string_view kNoGameName =
    "无法生成游戏名称标签：请在适配清单的 gameName 中填写可公开的游戏名称后重新预览";

// The game name is raw JSON text, so a string argument carries its own quotes, as in
// R"("Skyrim")". An empty argument stands for a manifest without a gameName, which the test of the
// fallback tag relies on.
plugins::GameAdapter manifest(std::string_view game_name_json = R"("Skyrim Special Edition")",
                              std::string_view cover = "") {
  return TVL_MUST(plugins::read_manifest(test::manifest_text(game_name_json, cover)));
}

// Each row holds one reason to accept or refuse a line, so a failing row points at a single rule.
// Accepted and refused neighbours come in pairs: "Tom & Jerry" passes while "Tom &amp; Jerry"
// fails, so a bare ampersand is fine and an entity is not.
TEST(PlainLine, Table) {
  const struct {
    // The views take their length from the literal's terminating NUL, so a row cannot hold text
    // with an embedded NUL.
    std::string_view text;
    bool plain;
  } cases[] = {
      {"Skyrim Special Edition", true},
      {"SkyUI_5.2", false},            // underscore
      {"Requires SKSE64.dll", false},  // domain-like word
      {"Tom &amp; Jerry", false},      // entity
      {"Tom &#38; Jerry", false},
      {"Tom & Jerry", true},
      {"get it via ftp: now", false},  // scheme and colon
      {"MAILTO:x", false},
      {"see HTTPS:x", false},
      {"Update 1.2", true},  // no two letters after the full stop
      {"Update v1.2a", true},
      {"www.example.com", false},
      {"trailing ", false},
      {" leading", false},
      {"tab\tinside", false},
      {"line\nfeed", false},
      {"", false},
      {"《上古卷轴5》：天际", true},
      {"上古卷轴\u3000天际", false},  // a full-width space
      {"“引号”‘单’·—–…，。！？；：、（）「」『』", true},
      {"Ⅻ ½ ٣", true},   // numbers of every kind
      {"café", true},
      {"e\u0301", false},  // a combining mark is not alphanumeric
      {"a<b", false},
      {"a/b", false},
      {"50%", false},
      {"\xff", false},  // not UTF-8
      {"a\u202eb", false},
      // The boundary after a domain-like word is Unicode's: a letter, digit
      // or alphabetic mark continues the word, another number does not.
      {"ab.cd½", false},
      {"ab.cd天", true},
      {"ab.cd7", true},
      {"ab.cd\u093f", true},   // an alphabetic vowel sign continues the word
      {"ab.c\u212a", false},   // the Kelvin sign folds to k
      {"ab.cdⒶ", true},        // a circled letter is alphabetic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(plain_line(c.text), c.plain);
  }
}

TEST(PlainLine, LongRunsOfWordCharactersStayLinear) {
  // One word of a mebibyte: without the run-start guard the pattern would
  // rescan it from every position.
  const std::string word(1 << 20, 'a');
  // 1,048,576 plain letters are accepted, which also shows that plain_line sets no length limit at
  // this size. The byte limit of a title belongs to validate_text.
  EXPECT_TRUE(plain_line(word));
  // The domain-like ending sits at the very end, so the whole word has to be passed over before
  // the line can be refused.
  EXPECT_FALSE(plain_line(word + ".com"));
}

// A description may hold Markdown, links, HTML, tabs and CRLF line ends, all of which plain_line
// would refuse. What stays out is blank text, control and direction characters, and the
// publication marker, whether opening or closing and whether v1 or v2.
TEST(ValidDescription, Table) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"# Heading\n\n- one\n- two\n\n[link](https://example.com) <b>ok</b>\r\n\ttabbed", true},
      {"x\u202ey", false},
      {"x\u2066y", false},
      {"x\u061cy", false},
      {"  \n \n\n", false},
      {"", false},
      {"a <!-- tvl-publication-display:v2 --> b", false},
      {"a <!-- /tvl-publication-display:v1 -->", false},
      {"bell\a", false},
      {"c1\u0085", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(valid_description(c.text), c.valid);
  }
}

// The key folds case and turns each inner run of white space into one hyphen. Two tags count as
// the same when their keys match, so "Special  Edition" with two spaces collides with "special
// edition".
TEST(TagKey, LowerCaseAndWhiteSpaceRuns) {
  EXPECT_EQ(tag_key("Special  Edition"), "special-edition");
  EXPECT_EQ(tag_key("special edition"), "special-edition");
  // White space here is Unicode's: the leading space and U+3000 and the trailing no-break space
  // vanish, while the inner tab becomes the hyphen.
  EXPECT_EQ(tag_key(" \u3000Ünïcode\tTAG\u00a0"), "ünïcode-tag");
  EXPECT_EQ(tag_key("\u0130stanbul"), "istanbul");
  EXPECT_EQ(tag_key("天际"), "天际");
}

// Each case breaks at most one rule of a listing that starts out valid, so the message it gets can
// come from that rule alone.
TEST(ValidateText, EachRuleInOrder) {
  const auto ok = test::listing();
  TVL_EXPECT_OK(ok.validate_text());

  // An empty message means the changed listing must still pass. The change is a plain function
  // pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*change)(PublicationListing&);
    std::string_view message;
  };
  // The limits are probed on both sides and in their own units. A title is counted in bytes: 253
  // letters plus one three-byte character make exactly 256 and pass, and 257 fail.
  const Case cases[] = {
      {"title of 256 bytes", [](PublicationListing& l) { l.title = std::string(253, 'a') + "天"; }, ""},
      {"title of 257 bytes", [](PublicationListing& l) { l.title = std::string(257, 'a'); }, kBadTitle},
      {"title with a link", [](PublicationListing& l) { l.title = "Get it at nexus.com"; }, kBadTitle},
      {"summary of 1024 CJK characters", [](PublicationListing& l) {
         // A summary is counted in characters: 1024 of these take 3072 bytes and still pass, which
         // a byte count would refuse.
         l.summary.clear();
         for (int i = 0; i < 1024; ++i) l.summary += "天";
       }, ""},
      {"summary of 1025 characters", [](PublicationListing& l) { l.summary = std::string(1025, 'a'); }, kBadSummary},
      {"summary over two lines", [](PublicationListing& l) { l.summary = "a\nb"; }, kBadSummary},
      {"description with U+202E", [](PublicationListing& l) { l.description = "a\u202eb"; }, kBadDescription},
      {"blank description", [](PublicationListing& l) { l.description = " \n\n "; }, kBadDescription},
      {"no tags", [](PublicationListing& l) { l.tags.clear(); }, kBadTags},
      {"nine tags", [](PublicationListing& l) {
         // The game name counts towards the limit of eight, so it and eight others make nine.
         l.tags = {"Skyrim Special Edition", "a", "b", "c", "d", "e", "f", "g", "h"};
       }, kBadTags},
      {"eight tags", [](PublicationListing& l) {
         l.tags = {"Skyrim Special Edition", "a", "b", "c", "d", "e", "f", "g"};
       }, ""},
      {"tag keys repeat", [](PublicationListing& l) { l.tags = {"Skyrim", "Special  Edition", "special edition"}; }, kBadTags},
      {"tags differ in case", [](PublicationListing& l) { l.tags = {"Skyrim", "skyrim"}; }, kBadTags},
      {"later tag of 33 characters", [](PublicationListing& l) { l.tags = {"Skyrim", std::string(33, 'a')}; }, kBadTags},
      {"later tag of 32 CJK characters", [](PublicationListing& l) {
         // 32 characters of three bytes are 96 bytes, so the limit for later tags counts
         // characters too. The first tag is exempt from that limit, as it holds the full game
         // name: 200 characters pass there, but 257 bytes do not.
         std::string t;
         for (int i = 0; i < 32; ++i) t += "天";
         l.tags = {"Skyrim", t};
       }, ""},
      {"first tag of 200 characters", [](PublicationListing& l) { l.tags = {std::string(200, 'a'), "UI"}; }, ""},
      {"first tag of 257 bytes", [](PublicationListing& l) { l.tags = {std::string(257, 'a')}; }, kBadTags},
      {"tag with a full-width space", [](PublicationListing& l) { l.tags = {"Skyrim", "上古\u3000卷轴"}; }, kBadTags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one change from leaking into the next case.
    auto l = ok;
    c.change(l);
    if (c.message.empty()) {
      TVL_EXPECT_OK(l.validate_text());
    } else {
      EXPECT_THAT(l.validate_text(), IsError(Kind::Invalid, std::string(c.message)));
    }
  }
}

// The order of the checks decides which message the user sees when several fields are wrong. With
// title and description both empty the title is reported, and the description shows up once the
// title is mended.
TEST(ValidateText, FirstBrokenRuleWins) {
  auto l = test::listing();
  l.title = "";
  l.description = "";
  EXPECT_THAT(l.validate_text(), IsError(Kind::Invalid, std::string(kBadTitle)));
  l.title = "Fine";
  EXPECT_THAT(l.validate_text(), IsError(Kind::Invalid, std::string(kBadDescription)));
}

// The game tag must match byte for byte, unlike the duplicate check, which compares folded keys.
// "Skyrim special edition" has the same key as the real name but is still a conflict, although the
// text rules accept the listing.
TEST(RequireGameTag, ByteEqualityOfTheTrimmedName) {
  auto l = test::listing("Skyrim special edition");
  TVL_EXPECT_OK(l.validate_text());
  EXPECT_THAT(l.require_game_tag("Skyrim Special Edition"),
              IsError(Kind::Conflict, "此预览缺少游戏名称标签，请重新预览后发布"));
  l = test::listing();
  // The name is trimmed before the comparison, including the full-width space, and the trimmed
  // form is what comes back.
  EXPECT_EQ(l.require_game_tag("  Skyrim Special Edition\u3000"), "Skyrim Special Edition");
  // A name that could never be a tag gives Invalid with advice to correct the manifest, not
  // Conflict, since a new preview alone would not help. The underscore makes this one unusable,
  // and the next one is too long.
  EXPECT_THAT(l.require_game_tag("Skyrim_SE"), IsError(Kind::Invalid, std::string(kNoGameName)));
  EXPECT_THAT(l.require_game_tag(std::string(257, 'a')), IsError(Kind::Invalid, std::string(kNoGameName)));
}

TEST(ListingJson, WrittenFormAndBothReadForms) {
  auto l = test::listing();
  // A listing without a cover is written without either cover key, and the remaining keys keep a
  // fixed order.
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(l));
  EXPECT_EQ(text,
            R"({"title":"Skyrim Special Edition Adapter","summary":"Install and sort Skyrim mods.",)"
            R"("description":"# About\n\n- sorts plugins\n- installs mods\n\nSee [the guide](https://docs.example.com/guide).",)"
            R"("tags":["Skyrim Special Edition","UI"]})");
  TVL_ASSIGN_OR_FAIL(auto back, json::from_text<PublicationListing>(text));
  EXPECT_EQ(back, l);

  l.cover_png = "AAAA";
  l.cover_url = "https://img.example.com/c.png";
  TVL_ASSIGN_OR_FAIL(auto full, json::to_text(l));
  // Once set, the cover keys follow the tags, the image data before the address.
  EXPECT_TRUE(full.ends_with(R"(,"coverPng":"AAAA","coverUrl":"https://img.example.com/c.png"})")) << full;
  TVL_ASSIGN_OR_FAIL(auto full_back, json::from_text<PublicationListing>(full));
  EXPECT_EQ(full_back, l);

  // The array form has no names, so its values are read by position, in the same order in which
  // the object form is written.
  TVL_ASSIGN_OR_FAIL(auto array, json::from_text<PublicationListing>(
                                     R"(["t","s","d",["x"],"AAAA","https://img.example.com/c.png"])"));
  EXPECT_EQ(array.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(array.cover_png, "AAAA");
  EXPECT_EQ(array.cover_url, "https://img.example.com/c.png");

  // A null coverUrl reads as absent, and a missing coverPng reads as the empty string.
  TVL_ASSIGN_OR_FAIL(auto nulled,
                     json::from_text<PublicationListing>(R"({"title":"t","summary":"s","description":"d","tags":[],"coverUrl":null})"));
  EXPECT_EQ(nulled.cover_url, std::nullopt);
  EXPECT_EQ(nulled.cover_png, "");

  // In turn: an unknown key, a repeated key, a missing description, and a null coverPng, which is
  // refused although a null coverUrl is accepted.
  const char* refused[] = {
      R"({"title":"t","summary":"s","description":"d","tags":[],"extra":1})",
      R"({"title":"t","title":"u","summary":"s","description":"d","tags":[]})",
      R"({"title":"t","summary":"s","tags":[]})",
      R"({"title":"t","summary":"s","description":"d","tags":[],"coverPng":null})",
  };
  for (const char* r : refused) {
    SCOPED_TRACE(r);
    EXPECT_THAT(json::from_text<PublicationListing>(r), IsError(Kind::Json, testing::_));
  }

  // The order of the tags is part of equality, because the first one has the special role of the
  // game tag.
  auto reordered = test::listing();
  std::swap(reordered.tags[0], reordered.tags[1]);
  EXPECT_NE(reordered, test::listing());
}

TEST(PublicFacts, ExactlyTheEightKeysAndAtMostSixteenOfEach) {
  auto m = manifest(R"("Skyrim Special Edition")", "https://img.example.com/c.png");
  // The added save path must change a flag and nothing else: the expected text has
  // declaresSavePaths as true, but neither the path "Saves" nor the cover address appears in it.
  m.save_paths.push_back({"game", "Saves", {plugins::Platform::Linux}});
  const json::Value facts = public_facts(m, "Skyrim Special Edition");
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(facts));
  EXPECT_EQ(text,
            R"({"archiveLayouts":[{"layout":"mod_directory","type":"plugin"}],"declaresLogPaths":false,)"
            R"("declaresSavePaths":true,"gameName":"Skyrim Special Edition","loadOrder":"bethesda_plugins",)"
            R"("modTypes":["plugin"],"platforms":["windows","linux"],"slug":"skyrim-se"})");

  // Twenty more of each on top of the existing entry exceed the cap, and 16 must remain. The
  // archive rules are identical copies, so reaching 16 also shows that equal entries are not
  // merged.
  for (int i = 0; i < 20; ++i) {
    m.mod_types.push_back(m.mod_types[0]);
    m.mod_types.back().id = "t" + std::to_string(i);
    m.archive_rules.push_back(m.archive_rules[0]);
  }
  const json::Value many = public_facts(m, "x");
  EXPECT_EQ(many.find("modTypes")->items().size(), 16u);
  EXPECT_EQ(many.find("archiveLayouts")->items().size(), 16u);
  EXPECT_EQ(many.members().size(), 8u);
}

// Two messages divide the failures. A reply that is too long or does not begin as an object gets
// the first, and one that begins as an object but fails to parse into the expected fields gets the
// second. Text after the object therefore counts as bad JSON, while a code fence in front of it
// counts as no object.
TEST(ListingFromReply, RefusedReplies) {
  const auto m = manifest();
  const std::string ok = R"({"title":"T","summary":"S","description":"D","tags":["UI"]})";
  TVL_EXPECT_OK(listing_from_reply(m, ok));
  const std::string unbounded = "模型须返回一个有界的发布介绍 JSON 对象";
  const std::string bad = "模型返回的发布介绍 JSON 无效，请检查文案字段";
  std::string oversized = ok;
  // The padding goes inside the closing brace, so the reply is still valid JSON and only its size
  // can be the reason for refusal.
  oversized.insert(oversized.size() - 1, std::string(kMaxReplyBytes, ' '));
  std::string at_cap = ok;
  // Filled up to exactly kMaxReplyBytes, the reply is still accepted, so the limit is inclusive
  // and trailing spaces are allowed.
  at_cap.append(kMaxReplyBytes - ok.size(), ' ');
  TVL_EXPECT_OK(listing_from_reply(m, at_cap));
  // The rows own their strings because several are put together at run time. In the row with nine
  // tags the last one is the game name, so the count is taken before that repeated tag is dropped.
  const struct {
    std::string reply;
    std::string message;
  } cases[] = {
      {oversized, unbounded},
      {"```json\n" + ok + "\n```", unbounded},
      {"[1]", unbounded},
      {"", unbounded},
      {R"({"title":"T","summary":"S","description":"D","tags":["UI"],"notes":"x"})", bad},
      {R"({"title":"T","summary":"S","description":"D"})", bad},
      {R"({"title":1,"summary":"S","description":"D","tags":[]})", bad},
      {ok + " trailing", bad},
      {R"({"title":"T","title":"T","summary":"S","description":"D","tags":[]})", bad},
      {R"({"title":"T","summary":"S","description":"D","tags":["a","b","c","d","e","f","g","h","Skyrim Special Edition"]})",
       "发布标签最多 8 个"},
      {R"({"title":"T_1","summary":"S","description":"D","tags":[]})", std::string(kBadTitle)},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 bytes because the oversized reply would flood the output.
    SCOPED_TRACE(c.reply.substr(0, 80));
    EXPECT_THAT(listing_from_reply(m, c.reply), IsError(Kind::Invalid, c.message));
  }
}

TEST(ListingFromReply, GameTagFirstAndReplyTagsKeptAsGiven) {
  const std::string reply = R"(  {"title":"T","summary":"S","description":"D","tags":["Skyrim","UI","skyrim"," spaced "]} )";
  // The reply's " spaced " is not trimmed, and then is no plain line.
  EXPECT_THAT(listing_from_reply(manifest(R"("  Skyrim  ")"), reply), IsError(Kind::Invalid, std::string(kBadTags)));
  const std::string fine = R"({"title":"T","summary":"S","description":"D","tags":["Skyrim","UI","skyrim"]})";
  // The manifest's name is trimmed to "Skyrim" and goes first. Both "Skyrim" and "skyrim" from the
  // reply have its key and are dropped, which leaves "UI".
  TVL_ASSIGN_OR_FAIL(auto tags, listing_from_reply(manifest(R"("  Skyrim  ")"), fine));
  EXPECT_EQ(tags.tags, (std::vector<std::string>{"Skyrim", "UI"}));
  EXPECT_EQ(tags.cover_png, "");
  EXPECT_EQ(tags.cover_url, std::nullopt);

  // Without gameName the manifest's name is the tag; of eight other tags
  // seven remain.
  const std::string eight = R"({"title":"T","summary":"S","description":"D","tags":["a","b","c","d","e","f","g","h"]})";
  // Eight tags in the reply are within the limit, but the game tag takes one of the places, so the
  // last one, "h", falls away.
  TVL_ASSIGN_OR_FAIL(auto named, listing_from_reply(manifest(""), eight));
  EXPECT_EQ(named.tags, (std::vector<std::string>{"Skyrim adapter", "a", "b", "c", "d", "e", "f", "g"}));
}

TEST(ListingFromReply, GameNameAndCover) {
  const std::string reply = R"({"title":"T","summary":"S","description":"D","tags":[]})";
  // The underscore keeps this name from being a plain line. The reply itself is fine, so the
  // message has to point at the manifest.
  EXPECT_THAT(listing_from_reply(manifest(R"("Skyrim_SE")"), reply), IsError(Kind::Invalid, std::string(kNoGameName)));
  TVL_ASSIGN_OR_FAIL(auto covered,
                     listing_from_reply(manifest(R"("Skyrim")", "https://img.example.com/cover.png"), reply));
  EXPECT_EQ(covered.cover_url, "https://img.example.com/cover.png");
  auto bad_cover = manifest();
  // The address is set on the manifest after it was read, so the refusal comes from
  // listing_from_reply's own check of the cover.
  bad_cover.cover_url = "http://127.0.0.1/cover.png";
  EXPECT_THAT(listing_from_reply(bad_cover, reply),
              IsError(Kind::Invalid, "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址"));
}

}  // namespace
}  // namespace tvl::publication_copy
