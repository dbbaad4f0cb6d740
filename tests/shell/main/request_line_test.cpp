// Request lines no page sends, through the real tolvane-headless: nested far
// past what the core's reader takes (once enough to overflow the stack of a
// recursive parser or writer), not an object, without a command. Each is
// refused with a text that says what is wrong, and the driver serves the
// next line.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "headless_client.h"

namespace {

std::string arrays_nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string objects_nested(std::size_t levels) {
  std::string out;
  out.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += '1';
  out.append(levels, '}');
  return out;
}

TEST(HeadlessRequestLines, EachRefusalSaysWhatIsWrongAndTheDriverGoesOn) {
  const std::string too_deep = R"x("request line nested too deeply (more than 127 levels of arrays and objects)")x";
  struct Case {
    std::string name;
    std::string line;
    std::string value;
  };
  std::vector<Case> cases;
  for (std::size_t levels : {128u, 1000u, 100000u}) {
    cases.push_back({fmt::format("{} arrays", levels), arrays_nested(levels), too_deep});
    cases.push_back({fmt::format("{} objects", levels), objects_nested(levels), too_deep});
    cases.push_back({fmt::format("payload of {} arrays under a command", levels),
                     R"({"command":"get_app_locale","payload":)" + arrays_nested(levels) + "}", too_deep});
    cases.push_back({fmt::format("payload of {} objects under a command", levels),
                     R"({"command":"get_app_locale","payload":)" + objects_nested(levels) + "}", too_deep});
  }
  // The key is there; it is only too deep to be read.
  cases.push_back({"request nested 200 deep", R"({"command":"plan_install","payload":{"request":)" +
                                                  objects_nested(200) + "}}",
                   too_deep});
  cases.push_back({"not an object", R"(["get_app_locale"])", R"("request line is not a JSON object")"});
  cases.push_back({"no command", R"({"payload":{}})", R"("request line missing required key command")"});
  cases.push_back({"command not a string", R"({"command":{"name":"get_app_locale"}})",
                   R"("request line key command is not a string")"});
  cases.push_back({"not JSON", R"({"command":)",
                   R"("malformed request line: EOF while parsing a value at line 1 column 11")"});

  tvl::test::HeadlessClient driver;
  ASSERT_TRUE(driver.start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = driver.call_line(c.line);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.value);
    auto next = driver.call("get_app_locale");
    EXPECT_TRUE(next.ok) << next.value;
  }
  // The deepest lines the reader takes still reach their command: the
  // payload's 126 levels and the line's own make 127.
  for (const auto& payload : {arrays_nested(126), objects_nested(126)}) {
    auto deepest = driver.call("get_app_locale", payload);
    EXPECT_TRUE(deepest.ok) << deepest.value;
  }
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
}

}  // namespace
