// Titles derived from a user message.

#include "agent/history/titles.h"

#include <gtest/gtest.h>

namespace tvl::history {
namespace {

using agent::attachments::Attachment;

// Compares message_title and truncate_title with literal results, without a database.
TEST(Titles, DerivedFromTheFirstMessage) {
  std::string hundred, fifty_nine;
  // One hundred characters become 59 plus the ellipsis, sixty in all, although each of them takes
  // three bytes.
  for (int i = 0; i < 100; ++i) hundred += "字";
  for (int i = 0; i < 59; ++i) fifty_nine += "字";
  struct Case {
    std::string content;
    std::vector<Attachment> attachments;
    std::string title;
  } cases[] = {
      {"", {Attachment::image("screenshot.png", "data:")}, "screenshot.png"},
      {" \n", {Attachment::document("说明.md", "# x")}, "说明.md"},
      {"# 请帮我：安装 SkyUI！谢谢", {}, "安装 SkyUI"},
      {hundred, {}, fifty_nine + "…"},
      {"\n   \n\t\n我想", {}, "我想"},
      {"\r\n> 帮我  安装\tSkyUI\r\n第二行", {}, "安装 SkyUI"},
      {"？", {}, "？"},
      {"   ", {}, "新对话"},
      {"看看这个", {Attachment::image("a.png", "data:")}, "看看这个"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Blank text falls back to the first attachment's name, and without one to the default title.
    EXPECT_EQ(message_title(c.content, c.attachments), c.title);
  }
}

// The ellipsis counts towards the limit: sixty letters pass unchanged, while sixty-one become 59
// and "…".
TEST(Titles, TruncateKeepsSixtyCharacters) {
  std::string sixty(60, 'a');
  EXPECT_EQ(truncate_title(sixty), sixty);
  EXPECT_EQ(truncate_title(sixty + "b"), std::string(59, 'a') + "…");
  EXPECT_EQ(truncate_title(""), "");
}

}  // namespace
}  // namespace tvl::history
