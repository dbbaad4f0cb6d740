// The file record's stored form: fixed key order, closed key set.

#include "publishing/plugin_publish/publication_file.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::plugin_publish {
namespace {

using error::Kind;
using test::IsError;

// The `text` value is six bytes long while `size` says 4, and the hash is just 64 letters, yet the
// round trip succeeds: neither writer nor reader compares these fields. The quote and the newline
// are escaped, but the three UTF-8 bytes go out as they are.
TEST(PublicationFile, WrittenCompactInKeyOrderAndReadBack) {
  const PublicationFile file{"SKILL.md", 4, std::string(64, 'a'), "a\"\n\xe5\xa4\xa9"};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(file));
  EXPECT_EQ(text, R"({"name":"SKILL.md","size":4,"sha256":")" + std::string(64, 'a') + R"(","text":"a\"\n天"})");
  TVL_ASSIGN_OR_FAIL(auto back, json::from_text<PublicationFile>(text));
  EXPECT_EQ(back, file);
  const PublicationFiles pair{file, file};
  TVL_ASSIGN_OR_FAIL(auto pair_text, json::to_text(pair));
  EXPECT_EQ(pair_text, "[" + text + "," + text + "]");
}

// In order: no `text` key, one key too many, `name` given twice, and a size below zero. The kind
// must be Json each time; the message is left open.
TEST(PublicationFile, ReaderRefusesMissingUnknownAndRepeatedKeys) {
  const char* cases[] = {
      R"({"name":"a","size":0,"sha256":"x"})",
      R"({"name":"a","size":0,"sha256":"x","text":"","extra":1})",
      R"({"name":"a","name":"b","size":0,"sha256":"x","text":""})",
      R"({"name":"a","size":-1,"sha256":"x","text":""})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(json::from_text<PublicationFile>(text), IsError(Kind::Json, testing::_));
  }
}

}  // namespace
}  // namespace tvl::plugin_publish
