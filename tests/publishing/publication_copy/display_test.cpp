// The SKILL.md display block: the writer, the parser, the catalog's reading
// and the legacy covers of version 1 blocks.

#include "publishing/publication_copy/display.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "publishing/publication_copy/legacy_cover.h"
#include "result_matchers.h"

namespace tvl::publication_copy {
namespace {

using error::Kind;
using tvl::test::IsError;

constexpr std::string_view kBroken = "Skill 的发布展示标记重复或损坏，不覆盖原正文";

plugins::GamePackage package(std::string_view skill = test::kSkill) {
  plugins::GamePackage p;
  p.adapter = TVL_MUST(plugins::read_manifest(test::manifest_text()));
  p.skill_markdown = std::string(skill);
  return p;
}

// Lays out a version 2 block by hand: body, two line ends, start marker, two line ends,
// description, line end, end marker, line end. The body is taken as it is, so a body passed with a
// CR LF nl must already use CR LF itself.
std::string v2_block(std::string_view body, std::string_view description, std::string_view nl = "\n") {
  std::string out(body);
  out.append(nl).append(nl).append(kDisplayStartV2).append(nl).append(nl);
  std::string d(description);
  if (nl != "\n") {
    std::string crlf;
    // Only the description is converted here: with CR LF, "a\nb" goes into the block as "a\r\nb".
    for (char c : d) crlf += c == '\n' ? std::string(nl) : std::string(1, c);
    d = crlf;
  }
  out.append(d).append(nl).append(kDisplayEndV2).append(nl);
  return out;
}

TEST(RenderSkill, AppendsTheBlockAndIsStableWhenRenderedAgain) {
  const auto listing = test::listing();
  TVL_ASSIGN_OR_FAIL(auto copy, render_skill(package(), listing));
  // The front matter's description is no longer the one in kSkill: the listing's summary replaces
  // it, in double quotes.
  const std::string expected_body =
      "---\nname: skyrim-se\ndescription: \"Install and sort Skyrim mods.\"\n---\n\n# Skyrim\n\nUse the adapter.\n";
  // The body ends with a line feed: three of them before the marker.
  EXPECT_EQ(copy, expected_body + "\n\n" + std::string(kDisplayStartV2) + "\n\n" + listing.description + "\n" +
                      std::string(kDisplayEndV2) + "\n");
  // Parsing gives the body back with its own final line feed but without the two separators, so it
  // can be compared with expected_body byte for byte.
  auto block = display(copy);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->body, expected_body);
  EXPECT_EQ(block->description, listing.description);
  EXPECT_EQ(read_display(copy), listing.description);

  // The input now already has a block. It has to be taken off before the new one is written, or
  // the second copy would hold two pairs of markers and no longer be readable.
  TVL_ASSIGN_OR_FAIL(auto again, render_skill(package(copy), listing));
  EXPECT_EQ(again, copy);
  auto other = listing;
  other.description = "Another text.";
  // Quotes and a backslash in the summary must be escaped inside the quoted front matter value:
  // each gets a backslash in front of it.
  other.summary = "Say \"hi\" \\ there";
  TVL_ASSIGN_OR_FAIL(auto replaced, render_skill(package(copy), other));
  EXPECT_NE(replaced.find("description: \"Say \\\"hi\\\" \\\\ there\"\n"), std::string::npos) << replaced;
  EXPECT_EQ(display(replaced)->description, "Another text.");
  // The old description must be gone from the whole file, not just be hidden behind the new one.
  EXPECT_EQ(replaced.find(listing.description), std::string::npos);
}

TEST(RenderSkill, CrLfTextsKeepTheirLineEnds) {
  const std::string skill = "---\r\nname: skyrim-se\r\ndescription: old\r\n---\r\n\r\n# Skyrim\r\n";
  TVL_ASSIGN_OR_FAIL(auto copy, render_skill(package(skill), test::listing()));
  EXPECT_TRUE(copy.starts_with("---\r\nname: skyrim-se\r\ndescription: \"Install and sort Skyrim mods.\"\r\n---\r\n"))
      << copy;
  // The description holds plain line feeds in the listing and must come back with them, although
  // the skill around it uses CR LF.
  EXPECT_EQ(read_display(copy), test::listing().description);
}

TEST(RenderSkill, Refusals) {
  // The first three skills carry markers that do not form one readable block: a lone end marker, a
  // version 1 start marker inside the body, and text after the end. Rendering must refuse them,
  // since replacing a block whose limits are unclear could overwrite the body. The last skill has
  // sound front matter, but its name differs from the manifest's slug.
  const struct {
    std::string skill;
    std::string message;
  } cases[] = {
      // Markers without a well-formed block.
      {std::string(test::kSkill) + "\n" + std::string(kDisplayEndV2) + "\n", std::string(kBroken)},
      {v2_block(std::string(test::kSkill) + std::string(kDisplayStartV1), "x"), std::string(kBroken)},
      {v2_block(test::kSkill, "x") + "more\n", std::string(kBroken)},
      // No description line before the front matter closes: the skill
      // parser's own refusal comes first.
      {"---\nname: skyrim-se\n---\n\n# Skyrim\ndescription: late\n", "SKILL.md 缺少 description"},
      {"---\nname: other-slug\ndescription: d\n---\n\nx\n", "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    EXPECT_THAT(render_skill(package(c.skill), test::listing()), IsError(Kind::Invalid, c.message));
  }
}

TEST(Display, MalformedBlocksAreNotRead) {
  const std::string body(test::kSkill);
  // The line end after the end marker is optional, but at most one is allowed: none and one are
  // read, two are not. Before the start marker, the body's own line feed is not enough. An older
  // block left in the body spoils the text even though the last block is well formed by itself.
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"well formed", v2_block(body, "Text."), true},
      {"CR LF throughout", v2_block("---\r\nname: skyrim-se\r\ndescription: d\r\n---\r\n\r\nx\r\n", "a\nb", "\r\n"), true},
      {"no final line end", v2_block(body, "Text.").substr(0, v2_block(body, "Text.").size() - 1), true},
      {"text after the end marker", v2_block(body, "Text.") + "x", false},
      {"two line ends after the end marker", v2_block(body, "Text.") + "\n", false},
      {"one line feed before the marker",
       body + std::string(kDisplayStartV2) + "\n\nText.\n" + std::string(kDisplayEndV2) + "\n", false},
      {"start marker right before the end marker", body + "\n\n" + std::string(kDisplayStartV2) + std::string(kDisplayEndV2), false},
      {"a second start marker in the body",
       v2_block(body + "\n\n" + std::string(kDisplayStartV2) + "\n\nold\n" + std::string(kDisplayEndV2), "Text."),
       false},
      {"only blank lines", v2_block(body, "\n  \n"), false},
      {"bidirectional control", v2_block(body, "a\u202eb"), false},
      {"no block", body, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(c.text).has_value(), c.read);
  }
  // The body is a view into the text it was parsed from.
  const std::string crlf_text =
      v2_block("---\r\nname: skyrim-se\r\ndescription: d\r\n---\r\n\r\nx\r\n", "a\nb", "\r\n");
  // The parsed text sits in a named variable because a temporary would be destroyed before the
  // body is compared below.
  auto crlf = display(crlf_text);
  ASSERT_TRUE(crlf);
  // The description is normalised to line feeds, while the body keeps its CR LF.
  EXPECT_EQ(crlf->description, "a\nb");
  EXPECT_EQ(crlf->body, "---\r\nname: skyrim-se\r\ndescription: d\r\n---\r\n\r\nx\r\n");
}

// The display block is the same in each case and only the front matter changes, so a nullopt here
// comes from the name. Both quote styles are accepted when closed; an open quote, a name that is
// no slug and a missing name line each make the description unreadable.
TEST(ReadDisplay, TheFrontMatterNameMustMakeAValidSkill) {
  auto with_name = [](std::string_view name_line) {
    return v2_block("---\n" + std::string(name_line) + "\ndescription: d\n---\n\nBody\n", "Shown.");
  };
  EXPECT_EQ(read_display(with_name("name: skyrim-se")), "Shown.");
  EXPECT_EQ(read_display(with_name("name: 'skyrim-se'")), "Shown.");
  EXPECT_EQ(read_display(with_name("name: \"skyrim-se\"")), "Shown.");
  EXPECT_EQ(read_display(with_name("name: 'skyrim-se")), std::nullopt);
  EXPECT_EQ(read_display(with_name("name: Not A Slug")), std::nullopt);
  EXPECT_EQ(read_display(with_name("name: \"unterminated")), std::nullopt);
  EXPECT_EQ(read_display(v2_block("---\ndescription: d\n---\n\nBody\n", "Shown.")), std::nullopt);
}

// ---- Version 1 and its covers ------------------------------------------------------

std::string v1_block(std::string_view cover_base64, std::string_view text = "First paragraph.\n\nSecond one.") {
  // The cover is the last paragraph before the end marker, and the closing parenthesis after the
  // base64 text belongs to its image line. Readers are expected to return the text alone, without
  // the cover.
  return std::string(test::kSkill) + "\n\n" + std::string(kDisplayStartV1) + "\n\n" + std::string(text) + "\n\n" +
         std::string(kLegacyCoverPrefix) + std::string(cover_base64) + ")\n" + std::string(kDisplayEndV1) + "\n";
}

TEST(LegacyCover, EachFixedPaletteIsRead) {
  for (std::size_t i = 0; i < kLegacyCoverPalettes.size(); ++i) {
    SCOPED_TRACE(i);
    test::Cover c;
    c.palette = kLegacyCoverPalettes[i];
    const std::string cover = test::base64(test::png(c));
    EXPECT_TRUE(valid_legacy_cover(cover));
    EXPECT_EQ(read_display(v1_block(cover)), "First paragraph.\n\nSecond one.");
  }
}

TEST(LegacyCover, Refusals) {
  auto changed_palette = [] {
    test::Cover c;
    // Byte 5 is the blue value of the second palette entry. With a valid CRC, the palette
    // comparison is what has to refuse the image.
    c.palette[5] ^= 1;  // the CRC is computed over the changed bytes
    return test::png(c);
  };
  auto ninth_colour = [] {
    test::Cover c;
    // The pixels now cycle through 0..8, one index beyond the default cover's 0..7.
    c.max_index = 8;
    return test::png(c);
  };
  auto bad_crc = [] {
    test::Cover c;
    c.good_idat_crc = false;
    return test::png(c);
  };
  auto trailing = [] {
    test::Cover c;
    c.after_iend = "x";
    return test::png(c);
  };
  const struct {
    const char* name;
    std::string png;
  } cases[] = {
      {"a palette byte changed", changed_palette()},
      {"index 8 used", ninth_colour()},
      {"a wrong CRC", bad_crc()},
      {"bytes after IEND", trailing()},
      {"cut short", test::png({}).substr(0, 60)},
  };
  // In the "cut short" case the signature (8 bytes) and the IHDR chunk (25 bytes) end at byte 33,
  // so a cut at 60 leaves the image without its pixel data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(valid_legacy_cover(test::base64(c.png)));
    // A refused cover makes the whole block unreadable; the text is not returned without it.
    EXPECT_EQ(read_display(v1_block(test::base64(c.png))), std::nullopt);
  }
  const std::string good = test::base64(test::png({}));
  // The same base64 text with a line feed before its last four characters: the cover must be one
  // unbroken run.
  EXPECT_FALSE(valid_legacy_cover(good.substr(0, good.size() - 4) + "\n" + good.substr(good.size() - 4)));
  EXPECT_FALSE(valid_legacy_cover(std::string(kMaxLegacyCoverBase64 + 4, 'A')));
  // A paragraph of the text that is not a plain line spoils the block.
  EXPECT_EQ(read_display(v1_block(good, "See nexus.com for more.")), std::nullopt);
  // The same cover with plain text is read, so the nullopt above is due to the domain name in the
  // paragraph.
  EXPECT_EQ(read_display(v1_block(good, "Fine text.")), "Fine text.");
}

}  // namespace
}  // namespace tvl::publication_copy
