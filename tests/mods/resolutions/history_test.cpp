// The MCP and history forms of resolution ids, and the model-history scrub.
#include "mods/resolutions/history.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources::resolutions {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// In lower case with hyphens, the one spelling that is accepted. The tests below use the same id
// in capitals to show that the case matters.
constexpr std::string_view kId = "0b3f5c1e-9a2d-4c7b-8e1f-2a3b4c5d6e7f";
// Expected for each request of the wrong shape. A bad id text or a bad game value has its own
// message.
constexpr std::string_view kInbound = "下载只接受 resolution_id 和可选的一个 gameId 或 gameName";

// Stands in for the download tasks: metadata is refused when a game field
// is blank; the history reader takes the resolution id and the four
// classification keys, all texts, and nothing else.
DownloadTaskRecords records() {
  DownloadTaskRecords r;
  // Only an empty value is refused here. The message differs from the others in this file, so a
  // test can tell that the error came through this callback.
  r.validate_game = [](const InboundGame& g) -> Result<void> {
    if (g.value.empty()) return fail(AppError::invalid("游戏字段不能为空"));
    return {};
  };
  r.from_history = [](std::string_view text) -> std::optional<HistoryArgs> {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    HistoryArgs out;
    // Made an object at once, so a call without game fields yields an empty object instead of
    // null.
    out.classification = json::Value::object();
    for (const auto& m : v->members()) {
      // A single value that is not text rejects the whole call, not just that member.
      if (!m.value.is_string()) return std::nullopt;
      // Members are kept in the order they arrive; this reader does no sorting. An unknown key
      // rejects the call.
      if (m.key == "resolution_id") out.resolution_id = m.value.as_string();
      else if (m.key == "gameId" || m.key == "gameName" || m.key == "author" || m.key == "projectPage")
        out.classification.add(m.key, m.value);
      else return std::nullopt;
    }
    // Catches both a missing id and an empty one, since the field starts out empty.
    if (out.resolution_id.empty()) return std::nullopt;
    return out;
  };
  return r;
}

json::Value parse(std::string_view text) { return TVL_MUST(json::parse(text)); }

TEST(InboundDownload, OneIdAndAtMostOneGame) {
  const auto r = records();
  // Doubled braces are fmt's escape for one brace, so the text becomes {"resolution_id":"..."}
  // with kId filled in.
  TVL_ASSIGN_OR_FAIL(auto alone, inbound_download_request(parse(fmt::format(R"({{"resolution_id":"{}"}})", kId)), r));
  EXPECT_EQ(alone.resolution_id, kId);
  EXPECT_EQ(alone.game, std::nullopt);
  TVL_ASSIGN_OR_FAIL(auto named, inbound_download_request(
                                     parse(fmt::format(R"({{"resolution_id":"{}","gameName":"Valheim"}})", kId)), r));
  EXPECT_EQ(named.game, (InboundGame{InboundGame::By::Name, "Valheim"}));

  // In turn: an extra key, both game fields at once, a game that is not text, no id, an id that is
  // not text, and a value that is not an object. Note that author is refused here although the
  // history reader accepts it.
  const std::string refused[] = {
      fmt::format(R"({{"resolution_id":"{}","author":"x"}})", kId),
      fmt::format(R"({{"resolution_id":"{}","gameId":"g","gameName":"n"}})", kId),
      fmt::format(R"({{"resolution_id":"{}","gameId":7}})", kId),
      R"({"gameId":"g"})",
      R"({"resolution_id":7})",
      R"([])",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THAT(inbound_download_request(parse(text), r), IsError(Kind::Invalid, std::string(kInbound)));
  }
  // The shape is right but the id is in capitals, so the message about the id comes up instead of
  // kInbound.
  EXPECT_THAT(inbound_download_request(parse(R"({"resolution_id":"0B3F5C1E-9A2D-4C7B-8E1F-2A3B4C5D6E7F"})"), r),
              IsError(Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"));
  // The empty game gets past the shape check and fails in validate_game, whose error is passed on
  // unchanged.
  EXPECT_THAT(inbound_download_request(parse(fmt::format(R"({{"resolution_id":"{}","gameId":""}})", kId)), r),
              IsError(Kind::Invalid, "游戏字段不能为空"));
}

TEST(HistoryArguments, OnlyTheIdAndTheGameFieldsSurvive) {
  const auto r = records();
  EXPECT_EQ(history_arguments(fmt::format(R"({{"resolution_id":"{}","gameName":"Valheim"}})", kId), r),
            fmt::format(R"({{"gameName":"Valheim","resolution_id":"{}"}})", kId));
  // The input order is projectPage, resolution_id, author, gameId; the output is in alphabetical
  // order. As the reader keeps the input order, the sorting happens in history_arguments, and
  // equal calls give equal text.
  EXPECT_EQ(history_arguments(fmt::format(R"({{"projectPage":"p","resolution_id":"{}","author":"a","gameId":"g"}})", kId), r),
            fmt::format(R"({{"author":"a","gameId":"g","projectPage":"p","resolution_id":"{}"}})", kId));
  // The reader above takes the capital id as it is, so that refusal comes from history_arguments.
  // The other three already fail in the reader.
  const std::string refused[] = {
      R"({"resolution_id":"0B3F5C1E-9A2D-4C7B-8E1F-2A3B4C5D6E7F"})",
      fmt::format(R"({{"resolution_id":"{}","download_url":"https://cdn.example.com/a.zip"}})", kId),
      "not json",
      "",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    // A refused call becomes an empty object, still valid JSON for an arguments field, and nothing
    // of the original text is kept.
    EXPECT_EQ(history_arguments(text, r), "{}");
  }
}

TEST(ScrubModelHistory, DownloadCallsAndTheLatestResolveResults) {
  // Addresses sit at two levels, inside download and beside it, so the scrub has to clear both.
  const std::string result = fmt::format(
      R"({{"status":{{}},"download":{{"resolution_id":"{}","download_url":"https://cdn.example.com/a.zip",)"
      R"("homepage_url":"https://example.com/p","name":"n"}},"homepage_url":"https://example.com/p","dependencies":null}})",
      kId);
  std::vector<json::Value> messages;
  // Belongs to an earlier assistant message than c1 to c4, which puts its result out of the
  // scrub's reach.
  messages.push_back(parse(R"({"role":"assistant","tool_calls":[{"id":"old","function":{"name":"resolve_mod","arguments":"{}"}}]})"));
  // Now the latest assistant message: c1 and c4 are resolves, whose results matter, and c2 and c3
  // are downloads, whose arguments matter. The arguments of c3 are a number, to show that a wrong
  // type is replaced too.
  messages.push_back(parse(R"({"role":"assistant","tool_calls":[)"
                           R"({"id":"c1","function":{"name":"resolve_mod","arguments":"{}"}},)"
                           R"({"id":"c2","function":{"name":"download_mod","arguments":"{\"resolution_id\":\"x\",\"url\":\"https://a\"}"}},)"
                           R"({"id":"c3","function":{"name":"download_mod","arguments":7}},)"
                           R"({"id":"c4","function":{"name":"resolve_mod","arguments":"{}"}}]})"));
  json::Value stale = json::Value::object();
  stale.add("role", "tool");
  stale.add("tool_call_id", "old");
  stale.add("content", result);
  // A copy that differs from stale in the call id only, so the id alone decides which of two equal
  // results is scrubbed.
  json::Value fresh = stale;
  fresh.set("tool_call_id", json::Value("c1"));
  json::Value text_result = fresh;
  text_result.set("tool_call_id", json::Value("c4"));
  text_result.set("content", json::Value("not json at all"));
  // The positions matter for the checks below: 2 is the old result, 3 the fresh one, 4 the user's
  // text and 5 the one that is not JSON.
  messages.push_back(stale);
  messages.push_back(fresh);
  messages.push_back(parse(R"({"role":"user","content":"hi"})"));
  messages.push_back(text_result);

  scrub_model_history(messages, records());
  // Taken after the scrub, which changes the messages in place.
  const auto& calls = messages[1].find("tool_calls")->items();
  EXPECT_EQ(calls[1].find("function")->find("arguments")->as_string(), "{}");
  EXPECT_EQ(calls[2].find("function")->find("arguments")->as_string(), "{}");
  // A resolve of an earlier assistant message stays as it was.
  EXPECT_EQ(messages[2].find("content")->as_string(), result);
  // download_url and both homepage_url members are gone. The status, the id, the name and the null
  // dependencies stay in their order.
  EXPECT_EQ(messages[3].find("content")->as_string(),
            fmt::format(R"({{"status":{{}},"download":{{"resolution_id":"{}","name":"n"}},"dependencies":null}})", kId));
  // A result that is not JSON is left as it is.
  EXPECT_EQ(messages[5].find("content")->as_string(), "not json at all");
}

}  // namespace
}  // namespace tvl::sources::resolutions
