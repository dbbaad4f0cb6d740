// The run's token: issue and storage, the header check, and the redaction
// of texts and values.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "mcp/mcp_server/server_secret.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::mcp::mcp_server {
namespace {

namespace http = boost::beast::http;
using tvl::test::IsError;
using Kind = tvl::error::Kind;

// Sixty-four hex digits, the length and alphabet the issued tokens are checked for below; one
// repeated letter also lets a longer run hold overlapping matches.
const std::string kToken(64, 'a');

// A real database and the real encrypted credential store.
struct SecretWorld {
  SecretWorld() {
    auto opened = db::Db::open(dir / "manager.db");
    EXPECT_TRUE(opened.has_value());
    auto store = encrypted_store::open(dir.path(), std::nullopt);
    EXPECT_TRUE(store.has_value()) << store.error().debug();
    settings.emplace(std::move(*opened), *store, env);
  }
  // Reads the token back through the settings instead of from the object that issued it. A failed
  // or empty read records a failure and gives "", which then differs from any issued token.
  std::string stored() const {
    auto read = settings->read_secret(kTokenKey);
    EXPECT_TRUE(read.has_value() && read->has_value());
    return read && *read ? std::string((*read)->view()) : std::string();
  }
  // Members are destroyed in reverse order, so the settings, with the database they took over, go
  // before the directory that holds its file.
  tvl::test::TestEnv env;
  tvl::test::TempDir dir;
  std::optional<settings::Settings> settings;
};

// A store that reads as empty and fails each write, used to drive the persistence failure.
class RefusingStore : public settings::SecretStore {
 public:
  Result<std::optional<settings::SecretText>> read(std::string_view) const override {
    return std::optional<settings::SecretText>();
  }
  Result<void> write(std::string_view, std::string_view value) const override {
    // Puts the refused value into the error, so an error passed on as it stands would show the
    // token.
    return std::unexpected(AppError::other(fmt::format("disk full while writing {}", value)));
  }
};

bool is_lower_hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ServerSecretTest, EveryStartIssuesAndStoresAFreshToken) {
  SecretWorld world;
  TVL_ASSIGN_OR_FAIL(auto first, issue_secret(*world.settings));
  EXPECT_TRUE(is_lower_hex(std::string(first->token())));
  EXPECT_EQ(world.stored(), first->token());
  TVL_ASSIGN_OR_FAIL(auto second, issue_secret(*world.settings));
  EXPECT_TRUE(is_lower_hex(std::string(second->token())));
  EXPECT_NE(first->token(), second->token());
  // The second issue replaced the first under the same key.
  EXPECT_EQ(world.stored(), second->token());

  // Each object checks against its own token, not the stored one: the first still accepts this
  // header after the store has moved on.
  http::fields old_client;
  old_client.set(http::field::authorization, "Bearer " + std::string(first->token()));
  EXPECT_TRUE(first->authorize(old_client));
  EXPECT_FALSE(second->authorize(old_client));
}

TEST(ServerSecretTest, IssueFailuresUseFixedTextsAndLeakNothing) {
  SecretWorld world;
  // Stands in for the random source; its error text "x" must not appear in place of the fixed
  // message.
  auto no_random = [](std::span<std::uint8_t>) -> Result<void> { return std::unexpected(AppError::other("x")); };
  EXPECT_THAT(issue_secret(*world.settings, no_random), IsError(Kind::Other, "Cannot generate MCP authentication token"));

  auto opened = db::Db::open(world.dir / "other.db");
  ASSERT_TRUE(opened.has_value());
  settings::Settings refusing(std::move(*opened), std::make_shared<RefusingStore>(), world.env);
  // Known bytes give a known token: 0xab is written "ab" in hex, so a leaked token would contain
  // "abab".
  auto fixed = [](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), std::uint8_t{0xab});
    return {};
  };
  auto r = issue_secret(refusing, fixed);
  EXPECT_THAT(r, IsError(Kind::Other, "Cannot persist encrypted MCP token"));
  // Fatal, since error() may not be read from a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug().find("abab"), std::string::npos);
}

TEST(ServerSecretTest, AuthorizeAcceptsOnlyTheExactSingleHeader) {
  ServerSecret secret(kToken);
  const std::string right = "Bearer " + kToken;
  struct Case {
    const char* name;
    // One entry for each Authorization field sent; an empty list sends none.
    std::vector<std::string> values;
    bool ok;
  };
  const Case cases[] = {
      {"right", {right}, true},
      {"missing", {}, false},
      {"lower-case scheme", {"bearer " + kToken}, false},
      {"upper-case token", {"Bearer " + std::string(64, 'A')}, false},
      {"two spaces", {"Bearer  " + kToken}, false},
      {"tab for the space", {"Bearer\t" + kToken}, false},
      {"repeated, both right", {right, right}, false},
      {"other token", {"Bearer " + std::string(63, 'a') + "b"}, false},
      {"short", {"Bearer " + kToken.substr(1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields headers;
    // insert adds a field beside an earlier one, where set would replace it and turn the repeated
    // case into a single right header.
    for (const auto& v : c.values) headers.insert(http::field::authorization, v);
    EXPECT_EQ(secret.authorize(headers), c.ok);
  }
}

TEST(ServerSecretTest, TextReplacesEveryOccurrence) {
  ServerSecret secret(kToken);
  EXPECT_EQ(secret.text("x" + kToken + kToken), "x[REDACTED][REDACTED]");
  EXPECT_EQ(secret.text("no secret here"), "no secret here");
  // A run of the token's letter longer than the token: non-overlapping, left first.
  EXPECT_EQ(secret.text(std::string(65, 'a')), "[REDACTED]a");
}

TEST(ServerSecretTest, ValueIsBoundedAtOneMebibyteAndRedactsKeys) {
  ServerSecret secret(kToken);
  // A JSON string of n bytes of text is n + 2 bytes of compact JSON.
  auto of_size = [](std::size_t bytes) {
    // The two quotes count towards the size: for 1,048,576 bytes the text is 1,048,574 letters
    // long.
    auto v = json::parse("\"" + std::string(bytes - 2, 'x') + "\"");
    EXPECT_TRUE(v.has_value());
    return *v;
  };
  auto limit = of_size(kMaxResultBytes);
  // Exactly at the limit is still accepted and comes back unchanged; one byte more is refused.
  TVL_ASSIGN_OR_FAIL(auto same, secret.value(limit));
  EXPECT_EQ(json::to_text(same).value(), json::to_text(limit).value());
  EXPECT_THAT(secret.value(of_size(kMaxResultBytes + 1)),
              IsError(Kind::Invalid, "MCP result exceeds 1 MiB; inspect state before retry"));

  // The token stands once as a whole key and once inside a longer string, next to a number that
  // must pass through untouched.
  TVL_ASSIGN_OR_FAIL(auto input, json::parse("{\"" + kToken + "\":[\"k=" + kToken + "\",1]}"));
  TVL_ASSIGN_OR_FAIL(auto out, secret.value(input));
  EXPECT_EQ(json::to_text(out).value(), R"({"[REDACTED]":["k=[REDACTED]",1]})");
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
