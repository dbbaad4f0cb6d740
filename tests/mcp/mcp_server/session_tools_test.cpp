// The session's conversation and its two tools over the real conversation
// store and event log.

#include <gtest/gtest.h>

#include "agent/history/history.h"
#include "desktop_fixture.h"
#include "result_matchers.h"

namespace tvl::mcp::mcp_server {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;

// Drives session_tool and events_tool on sessions opened from one Shared per test. Whichever tool
// a session calls first creates its conversation, and later calls on that session return the same
// id. Titles are read back from the store, and events are emitted straight into the log before
// being paged out through the tool. The token is the server's secret and is also planted in an
// event payload, to show that it does not come back out.
const std::string kToolsToken = "0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de";

class SessionToolsTest : public ::testing::Test, public test::DesktopWorld {
 protected:
  // The DesktopWorld base is constructed before shared_, so desktop() can already be called in
  // this initializer.
  SessionToolsTest()
      : shared_(std::make_shared<Shared>(std::make_shared<const ServerSecret>(kToolsToken), desktop())) {}
  // Each call opens a new session with no conversation yet. A test that needs the same
  // conversation twice must keep one session and reuse it.
  DesktopSession session() { return *open_session(shared_); }
  static json::Value args(std::string_view text) { return json::parse(text).value(); }
  std::string title_of(const std::string& id) {
    return history::History(*db).get_conversation(id).value().conversation.title;
  }
  std::shared_ptr<Shared> shared_;
};

TEST_F(SessionToolsTest, TheConversationIsMadeOnceWithTheFirstTitle) {
  auto s = session();
  auto first = session_tool(s, args(R"({"title":"Outside agent"})"));
  ASSERT_TRUE(first.has_value());
  const auto id = first->value.find("conversationId")->as_string();
  // 37 is the five characters of the prefix plus 32 more.
  EXPECT_TRUE(id.starts_with("conv_") && id.size() == 37) << id;
  EXPECT_EQ(title_of(id), "Outside agent");
  // A later title, even a bad one, is ignored.
  auto again = session_tool(s, args(R"({"title":"tab\there"})"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value.find("conversationId")->as_string(), id);
  EXPECT_EQ(title_of(id), "Outside agent");
  // Another session has its own.
  EXPECT_NE(session_tool(session(), args("{}"))->value.find("conversationId")->as_string(), id);
}

TEST_F(SessionToolsTest, FirstTitlesAreChecked) {
  struct Case {
    std::string arguments;
    std::string title;  // the stored title, or "!" + the error
  };
  // 256 characters pass and 257 do not. The JSON escapes decode to real control characters, which
  // are refused, U+007F and U+0085 included. A title that is not a string falls back to the
  // default instead of failing, while an unknown key is an error.
  const Case cases[] = {
      {R"({"title":")" + std::string(256, 't') + R"("})", std::string(256, 't')},
      {R"({"title":")" + std::string(257, 't') + R"("})", "!Invalid MCP conversation title"},
      {R"({"title":"line\nfeed"})", "!Invalid MCP conversation title"},
      {R"({"title":"next\u0085line"})", "!Invalid MCP conversation title"},
      {R"({"title":"del\u007f"})", "!Invalid MCP conversation title"},
      {R"({"title":7})", "MCP session"},
      {R"({"title":null})", "MCP session"},
      {"{}", "MCP session"},
      {R"({"name":"x"})", "!Unexpected session argument"},
  };
  for (const auto& c : cases) {
    // A new session for each case, because a title is checked only by the call that creates the
    // conversation.
    auto r = session_tool(session(), args(c.arguments));
    if (c.title.starts_with("!")) {
      EXPECT_THAT(r, IsError(Kind::Invalid, c.title.substr(1))) << c.arguments;
    } else {
      ASSERT_TRUE(r.has_value()) << c.arguments;
      EXPECT_EQ(title_of(r->value.find("conversationId")->as_string()), c.title) << c.arguments;
    }
  }
}

TEST_F(SessionToolsTest, EventsArePagedAndTheirArgumentsChecked) {
  auto s = session();
  EXPECT_THAT(events_tool(s, args(R"({"cursor":1})")), IsError(Kind::Invalid, "Unexpected event argument"));
  EXPECT_FALSE(s.conversation_slot().id.has_value());  // refused before any conversation
  auto empty = events_tool(s, args("{}"));
  ASSERT_TRUE(empty.has_value());
  const auto id = empty->value.find("conversationId")->as_string();
  EXPECT_EQ(title_of(id), "MCP session");
  EXPECT_TRUE(empty->value.find("events")->items().empty());

  // 250 events are more than the largest page of 200, so reading them all takes two calls.
  for (int i = 0; i < 250; ++i) {
    json::Value payload = json::Value::object();
    payload.add("n", i);
    // The leading x shows that only the token is replaced and the text around it stays.
    if (i == 3) payload.add("leak", "x" + kToolsToken);
    ASSERT_TRUE(desktop().events->emit("turn_1", id, std::nullopt, "tool-progress", payload).has_value());
  }
  auto page = events_tool(s, args(R"({"after":0,"limit":200})"));
  ASSERT_TRUE(page.has_value());
  const auto& events = page->value.find("events")->items();
  ASSERT_EQ(events.size(), 200u);
  // Paging from 0 starts at the first event, so index 3 is the one emitted with n = 3.
  EXPECT_EQ(events[3].find("payload")->find("leak")->as_string(), "x[REDACTED]");
  // The cursor is the seq of the last event already seen and is exclusive: 250 - 200 leaves
  // exactly 50, with no event repeated.
  const auto last = events.back().find("seq")->as_unsigned();
  auto rest = events_tool(s, args(R"({"after":)" + std::to_string(last) + "}"));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->value.find("events")->items().size(), 50u);

  struct Case {
    std::string arguments;
    std::string message;
  };
  // Limits just outside 1 to 200 are refused, as are fractions and strings. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer can hold. -1 is a whole number that fits, and it
  // is refused with a different message.
  const Case refused[] = {
      {R"({"limit":0})", "Invalid event limit"},         {R"({"limit":201})", "Invalid event limit"},
      {R"({"limit":10.5})", "Invalid event limit"},      {R"({"limit":"5"})", "Invalid event limit"},
      {R"({"after":1.5})", "Invalid event cursor"},      {R"({"after":"1"})", "Invalid event cursor"},
      {R"({"after":null})", "Invalid event cursor"},     {R"({"after":9223372036854775808})", "Invalid event cursor"},
      {R"({"after":-1})", "事件重放参数无效"},
  };
  for (const auto& c : refused) EXPECT_THAT(events_tool(s, args(c.arguments)), IsError(Kind::Invalid, c.message)) << c.arguments;
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
