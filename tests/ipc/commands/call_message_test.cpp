// How a call's text becomes its parts: what the shells route by and the
// payload the command frame reads again. The refusals are checked through
// the real driver and window (tests/shell).
#include "ipc/commands/call_message.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

// Runs each sample text through read_call_message and compares the command, window, headers, bytes
// and payload it returns with the expected parts. The second argument is the same label for each
// case, and the samples are all accepted texts, so a returned error fails the test at once.
TEST(CallMessage, PartsAsTheShellsRouteThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string command;
    std::optional<std::string> window;
    std::map<std::string, std::string> headers;
    std::optional<std::string> bytes;
    std::string payload;
  };
  // The payload is expected as text written anew from the parsed value: keys b, a come back as a,
  // b. When bytes are present the expected payload is {}, even though the text carries {"x":1}.
  const Case cases[] = {
      {"payload in key order", R"({"command":"c","window":"w","payload":{"b":1,"a":[1.5,"x\n"]}})", "c", "w", {},
       std::nullopt, R"({"a":[1.5,"x\n"],"b":1})"},
      {"no payload", R"({"command":"c"})", "c", std::nullopt, {}, std::nullopt, "{}"},
      {"null payload", R"({"command":"c","payload":null})", "c", std::nullopt, {}, std::nullopt, "null"},
      {"the later of a key given twice", R"({"command":"a","command":"b","payload":{"k":1,"k":2}})", "b",
       std::nullopt, {}, std::nullopt, R"({"k":2})"},
      {"bytes before payload, string headers only",
       R"({"command":"c","bytes":"AQID","payload":{"x":1},"headers":{"X-A":"1","n":2,"X-A":"2","B":"b","B":3}})",
       "c", std::nullopt, {{"X-A", "2"}}, "AQID", "{}"},
      {"parts of the wrong type are left out", R"({"command":"c","window":1,"headers":["h"],"bytes":5})", "c",
       std::nullopt, {}, std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = tvl::commands::read_call_message(c.text, "request line");
    // Must be fatal, because the lines below dereference call, which holds no parts after an
    // error.
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->window, c.window);
    EXPECT_EQ(call->headers, c.headers);
    EXPECT_EQ(call->bytes, c.bytes);
    EXPECT_EQ(call->payload, c.payload);
  }
}

}  // namespace
