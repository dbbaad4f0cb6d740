/*
 * Checks the value types behind a skill deployment: the content with its hash, the record with its
 * JSON form, and the info object written for callers. Content is tested for building, for matching
 * against a file fingerprint and for validating what was stored. The record is written and read
 * back, then its reader is given small variations of one JSON text to show which keys it demands,
 * tolerates or refuses. These tests need no database or skill directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "games/skills/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace {

using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;
namespace skills = tvl::skills;
namespace json = tvl::json;

constexpr std::string_view kText = "---\nname: demo\ndescription: \"A demo.\"\n---\n\n# Demo\n\nBody.\n";

// Fills the fields directly and not through the checked factory, so the tests for matching and
// validating do not depend on it.
skills::Content demo_content() {
  return skills::Content{std::string(kText), tvl::util::sha256_bytes(kText)};
}

TEST(Content, MakeChecksTheTextAndHashesItsBytes) {
  TVL_ASSIGN_OR_FAIL(auto c, skills::Content::make("demo", kText));
  EXPECT_EQ(c.markdown, kText);
  EXPECT_EQ(c.sha256, tvl::util::sha256_bytes(kText));
  // Another name than the front matter's is the parser's own refusal.
  EXPECT_FALSE(skills::Content::make("other", kText).has_value());
  // One more final line break is another content.
  TVL_ASSIGN_OR_FAIL(auto longer, skills::Content::make("demo", std::string(kText) + "\n"));
  // The hash covers every byte, so even a line break that changes nothing in the rendered text
  // makes a different content.
  EXPECT_NE(longer.sha256, c.sha256);
}

TEST(Content, MatchesOnlyAFileOfTheSameSizeAndHash) {
  const auto c = demo_content();
  using tvl::transaction::Fingerprint;
  struct Case {
    const char* label;
    std::optional<Fingerprint> fingerprint;
    bool expected;
  };
  // Each refused fingerprint differs from the good one in a single part, so kind, size and hash
  // are each shown to count. A missing fingerprint never matches.
  const Case cases[] = {
      {"same file", Fingerprint{"file", c.markdown.size(), c.sha256}, true},
      {"directory", Fingerprint{"directory", c.markdown.size(), c.sha256}, false},
      {"other size", Fingerprint{"file", c.markdown.size() + 1, c.sha256}, false},
      {"other hash", Fingerprint{"file", c.markdown.size(), std::string(64, '0')}, false},
      {"none", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(c.matches(k.fingerprint), k.expected);
  }
}

TEST(Content, ValidateRefusesAStoredHashThatDiffers) {
  auto c = demo_content();
  // Validated once unchanged, so the failure below can only come from the altered hash.
  TVL_ASSIGN_OR_FAIL(auto meta, c.validate("demo"));
  EXPECT_EQ(meta.description, "A demo.");
  // Upper case gives the same digest value in another spelling; the stored hash must match as
  // text. The cast to unsigned char is needed because toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : c.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_THAT(c.validate("demo"), IsError(Kind::Invalid, "Skill 记录大小或 SHA-256 无效"));
}

TEST(DeploymentRecord, InstallWritesPreviousAsNullAndNoTrash) {
  // Schema version and action are left at their defaults, which the expected text shows to be 1
  // and "install".
  skills::DeploymentRecord rec;
  rec.operation_id = "skill_0123456789abcdef0123456789abcdef";
  // "y" is no hash of "x"; writing and reading the JSON do not check this, which is left to
  // validate.
  rec.content = {"x", "y"};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(rec));
  // The two empty optionals are written differently: previous appears as null, while trash is left
  // out altogether. Key order is part of the expected text.
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"operationId":"skill_0123456789abcdef0123456789abcdef","action":"install",)"
            R"("content":{"markdown":"x","sha256":"y"},"previous":null})");
  TVL_ASSIGN_OR_FAIL(auto back, json::from_text<skills::DeploymentRecord>(text));
  EXPECT_EQ(back, rec);
}

TEST(DeploymentRecord, UninstallRoundTripsWithPreviousAndTrash) {
  skills::DeploymentRecord rec;
  rec.operation_id = "skill_1";
  rec.action = skills::SkillAction::Uninstall;
  rec.content = demo_content();
  rec.previous = skills::Previous{"tx1", rec.content};
  rec.trash = skills::TrashBinding{"trash1", std::string(64, 'a')};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(rec));
  EXPECT_NE(text.find(R"("trash":{"id":"trash1","manifestSha256":")"), std::string::npos);
  TVL_ASSIGN_OR_FAIL(auto back, json::from_text<skills::DeploymentRecord>(text));
  EXPECT_EQ(back, rec);
}

TEST(DeploymentRecord, ReaderIsStrict) {
  const std::string content = R"({"markdown":"x","sha256":"y"})";
  // Left without its closing brace so that the cases can append further keys; base + "}" is the
  // smallest complete record.
  const std::string base = R"({"schemaVersion":1,"operationId":"o","action":"install","content":)" + content;
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // An unknown key is refused at every level, nested objects included, and not skipped. Previous
  // and trash may be absent, and trash may also be null, but content is required.
  const Case cases[] = {
      {"no previous and no trash keys", base + "}", true},
      {"null trash", base + R"(,"previous":null,"trash":null})", true},
      {"extra top-level key", base + R"(,"extra":1})", false},
      {"extra key in content",
       R"({"schemaVersion":1,"operationId":"o","action":"install","content":{"markdown":"x","sha256":"y","z":1}})",
       false},
      {"extra key in previous", base + R"(,"previous":{"deploymentId":"t","content":)" + content + R"(,"z":1}})",
       false},
      {"extra key in trash", base + R"(,"trash":{"id":"t","manifestSha256":"m","z":1}})", false},
      {"missing content", R"({"schemaVersion":1,"operationId":"o","action":"install"})", false},
      {"unknown action", R"({"schemaVersion":1,"operationId":"o","action":"move","content":)" + content + "}",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto r = json::from_text<skills::DeploymentRecord>(k.text);
    EXPECT_EQ(r.has_value(), k.ok);
    if (!k.ok) {
      EXPECT_THAT(r, IsErrorKind(Kind::Json));
    }
  }
  // Keys that are absent read as empty optionals and not as default objects, so code can tell a
  // first install from one with a previous deployment.
  TVL_ASSIGN_OR_FAIL(auto plain, json::from_text<skills::DeploymentRecord>(base + "}"));
  EXPECT_FALSE(plain.previous.has_value());
  EXPECT_FALSE(plain.trash.has_value());
}

TEST(SkillInfo, WritesKeysInOrder) {
  // The fields are filled by position: the first false is enabled, the second is valid.
  skills::SkillInfo info{"demo", "A demo.", "/d/skills/demo/SKILL.md", "external", false, "2024-01-01T00:00:00+00:00",
                         skills::SkillKind::Standalone, false, {"冲突: x"}};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(info));
  EXPECT_EQ(text,
            R"({"name":"demo","description":"A demo.","location":"/d/skills/demo/SKILL.md","source":"external",)"
            R"("enabled":false,"createdAt":"2024-01-01T00:00:00+00:00","kind":"standalone","valid":false,)"
            R"("issues":["冲突: x"]})");
}

}  // namespace
