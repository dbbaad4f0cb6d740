// The deadline race: a controllable request against the deadline and the
// caller's cancellation. Then the model request itself, against a scripted
// chat-completions server on 127.0.0.1 and settings in a real manager.db.

#include "publishing/publication_copy/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "chat_script.h"
#include "fixtures.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::publication_copy {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using tvl::test::IsError;

// A request that finishes only when released (or when the race drops it,
// which it records).
struct Controlled {
  // Used as a gate, not as a cancellation: cancelling it lets the request finish with its listing.
  // Copies of a token share their state, so the copy in the lambda sees it.
  runtime::CancellationToken release;
  // Shared because the request may still be running on a worker when the race has returned; the
  // lambda keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

  ListingRequest request() {
    return [release = release, dropped = dropped](const runtime::CancellationToken& token) -> Result<PublicationListing> {
      while (!release.is_cancelled()) {
        // Waits up to 5 ms for the race's token, then looks at the gate again. A dropped request
        // therefore notices at once, and a released one within about 5 ms.
        if (token.wait_for(5ms)) {
          dropped->store(true);
          return fail(AppError::cancelled());
        }
      }
      return test::listing();
    };
  }
};

// cancel_ stands for the caller's token, and the requests run on the two workers of runtime_.
class Race : public testing::Test {
 protected:
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  runtime::CancellationToken cancel_;
};

TEST_F(Race, DeadlineWhileTheRequestRunsIsTimedOut) {
  Controlled c;
  // Nothing releases the request and nothing cancels cancel_, so the 50 ms deadline is the only
  // way out.
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline(50ms), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::TimedOut);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Other, "生成发布介绍超时，请检查模型连接后重试"));
  // The dropped request was told so.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!c.dropped->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The request records the drop on its own thread, possibly after the race has returned, which is
  // why the loop above polls for up to 5 s instead of looking once.
  EXPECT_TRUE(c.dropped->load());
}

TEST_F(Race, ARequestThatFinishesFirstGivesItsListing) {
  Controlled c;
  // The gate is open before the request starts, so its loop is never entered and the 30 s deadline
  // plays no part.
  c.release.cancel();
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline(30s), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Finished);
  TVL_ASSIGN_OR_FAIL(auto listing, outcome_result(std::move(outcome)));
  EXPECT_EQ(listing, test::listing());
  EXPECT_FALSE(c.dropped->load());
}

TEST_F(Race, TheRequestsErrorIsItsOutcome) {
  auto outcome = generate_with_deadline(
      runtime_, [](const runtime::CancellationToken&) -> Result<PublicationListing> { return fail(invalid("x")); },
      runtime::Deadline(30s), cancel_);
  // Finished means that the request came to its own end, whether with a listing or with an error;
  // the error is passed on unchanged by outcome_result.
  EXPECT_EQ(outcome.end, GenerationEnd::Finished);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Invalid, "x"));
}

TEST_F(Race, CancellationWhileTheRequestRuns) {
  Controlled c;
  // The callback cancels a copy of the token, which shares its state with cancel_. With a deadline
  // that never comes and a closed gate, this cancellation alone can end the race.
  auto timer = runtime_.run_after(runtime::Deadline(30ms), [cancel = cancel_] { cancel.cancel(); });
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline::never(), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Cancelled);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Cancelled, testing::_));
}

TEST_F(Race, CancellationWinsOverAFinishedRequest) {
  // The reply is complete, but the cancellation came before the race looked.
  auto outcome = generate_with_deadline(
      runtime_,
      [cancel = cancel_](const runtime::CancellationToken&) -> Result<PublicationListing> {
        // Cancelling from inside the request fixes the order without timers: by the time the
        // listing is returned, the caller's token is already cancelled.
        cancel.cancel();
        return test::listing();
      },
      runtime::Deadline(30s), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Cancelled);
}

// ---- The model request ---------------------------------------------------------

namespace support = ::tvl::test;
namespace chat = ::tvl::test::chat;

constexpr std::string_view kModelKey = "sk-model-0123456789";
constexpr std::string_view kUnfinished = "生成发布介绍需要完整的文本回复，模型请求了工具或提前结束";
constexpr std::string_view kTooLong = "生成发布介绍的模型回复过长";
// The tags leave out the game's name, so a listing that has it shows that the generator added it.
constexpr std::string_view kGoodReply =
    R"({"title":"Skyrim Special Edition Adapter","summary":"Install and sort Skyrim mods.",)"
    R"("description":"# About\n\nSorts plugins.","tags":["UI"]})";

// The description is escaped here, but the tags are inserted as raw JSON and must already be a
// valid array.
std::string reply_with(std::string_view description, std::string_view tags = R"(["UI"])") {
  return R"({"title":"Skyrim Special Edition Adapter","summary":"Install and sort Skyrim mods.","description":")" +
         chat::json_escape(description) + R"(","tags":)" + std::string(tags) + "}";
}

// Each test gets its own database, secret store and server. SetUp leaves the settings complete,
// with key, address and model, so a test that expects a refusal has to break something itself.
class ListingModel : public testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Db::open(dir_.path() / "manager.db", {});
    TVL_ASSERT_OK(db);
    // The settings can only be built once the database is open, hence the optional member that is
    // filled here.
    settings_.emplace(std::move(*db), std::make_shared<support::MemorySecretStore>(), env_);
    TVL_ASSERT_OK(settings_->write_secret("model.api_key", kModelKey));
    choose_model("listing-model");
  }
  void choose_model(const std::string& model) {
    settings::AppSettings app;
    // The address ends in a slash while the route is /v1/chat/completions, so the client has to
    // join the two without doubling it. Saving a new AppSettings also puts all other fields back
    // to their defaults.
    app.base_url = server_.url("/v1/");
    app.model = model;
    TVL_ASSERT_OK(settings_->save(app));
  }
  void answers(std::vector<chat::Answer> list) {
    // Replaces the previous script, which is destroyed here, so call this between requests and not
    // while one is running.
    script_.emplace(std::move(list));
    server_.route("/v1/chat/completions", script_->handler());
  }
  static plugins::GamePackage package(std::string_view game_name_json = R"("Skyrim Special Edition")") {
    // Goes through the real parser, so the manifest and the SKILL.md must be acceptable to it.
    // Tests that need a package it would refuse change the parsed result afterwards.
    return TVL_MUST(plugins::parse_package(test::kSlug, test::manifest_text(game_name_json), test::kSkill));
  }
  Result<PublicationListing> generate(const plugins::GamePackage& p,
                                      std::chrono::milliseconds limit = kGenerationTime) {
    GenerationOptions options;
    options.time_limit = limit;
    // Broken streams are retried in several tests; a delay of 1 ms keeps those retries from
    // slowing them down.
    options.client.first_retry_delay = std::chrono::milliseconds(1);
    return generate_with_deadline(runtime_, p, *settings_, cancel_, options);
  }
  // Counts from the start of the test, not from the last answers() call.
  std::size_t model_requests() const { return server_.request_count(); }

  // Members are destroyed in reverse order, and the order here relies on that: the runtime goes
  // before the server, the server before the script that answers for it, and the settings with
  // their open database before the directory that holds the file.
  support::TempDir dir_;
  support::TestEnv env_;
  std::optional<settings::Settings> settings_;
  std::optional<chat::Script> script_;
  support::HttpServer server_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  runtime::CancellationToken cancel_;
};

TEST_F(ListingModel, OneRequestOfTheFixedPromptAndTheSortedFacts) {
  // Pins the prompt's length in bytes, so an edit to the prompt has to be repeated here on
  // purpose.
  EXPECT_EQ(kSystemPrompt.size(), 794u);
  answers({chat::Answer::sse(chat::answer(kGoodReply))});
  TVL_ASSIGN_OR_FAIL(auto listing, generate(package()));
  EXPECT_EQ(listing.title, "Skyrim Special Edition Adapter");
  // The model's reply had only "UI"; the manifest's game name is put in front of it.
  EXPECT_EQ(listing.tags, (std::vector<std::string>{"Skyrim Special Edition", "UI"}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kModelKey));
  TVL_ASSIGN_OR_FAIL(auto body, json::parse(r.body));
  EXPECT_EQ(body.find("model")->as_string(), "listing-model");
  // The request must offer no tools and set neither a temperature nor a response format: the keys
  // are absent, not null.
  EXPECT_EQ(body.find("tools"), nullptr);
  EXPECT_EQ(body.find("temperature"), nullptr);
  EXPECT_EQ(body.find("response_format"), nullptr);
  const auto& messages = body.find("messages")->items();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("role")->as_string(), "system");
  EXPECT_EQ(messages[0].find("content")->as_string(), kSystemPrompt);
  EXPECT_EQ(messages[1].find("role")->as_string(), "user");
  // Compared as text, so the key order counts: keys are sorted at both levels, while the platforms
  // keep the manifest's order. The empty path lists become false. The manifest's notes and sources
  // are not among the facts sent.
  EXPECT_EQ(messages[1].find("content")->as_string(),
            R"({"archiveLayouts":[{"layout":"mod_directory","type":"plugin"}],"declaresLogPaths":false,)"
            R"("declaresSavePaths":false,"gameName":"Skyrim Special Edition","loadOrder":"bethesda_plugins",)"
            R"("modTypes":["plugin"],"platforms":["windows","linux"],"slug":"skyrim-se"})");
}

TEST_F(ListingModel, TheTrimmedGameNameReplacesItsNearDuplicateAtTheFront) {
  // The first tag differs from the game name only in case and spacing. It must count as the same
  // tag: the result has one entry for it, spelled as in the manifest, and the other tags keep
  // their order.
  const auto tags = R"(["skyrim   SPECIAL edition","Mods","UI"])";
  answers({chat::Answer::sse(chat::answer(reply_with("Sorts plugins.", tags)))});
  // The manifest reader refuses such a name; a parsed manifest may still
  // carry one, and the tag is the trimmed name.
  auto blanks = package();
  blanks.adapter.game_name = "  Skyrim Special Edition  ";
  TVL_ASSIGN_OR_FAIL(auto listing, generate(blanks));
  EXPECT_EQ(listing.tags, (std::vector<std::string>{"Skyrim Special Edition", "Mods", "UI"}));
}

TEST_F(ListingModel, EveryEndButStopIsAnUnfinishedReply) {
  struct Case {
    const char* name;
    chat::Answer answer;
  };
  // Apart from the pure tool call, each reply carries complete and valid listing text, so the
  // refusal must come from the way it ends. A finish reason of "stop" is not enough when a tool
  // call came with it.
  const std::vector<Case> cases = {
      {"length", chat::Answer::sse(chat::answer(kGoodReply, "length"))},
      {"content filter", chat::Answer::sse(chat::answer(kGoodReply, "content_filter"))},
      {"a tool call", chat::Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "c1", "search", "{}")))},
      {"stop with a tool call",
       chat::Answer::sse(chat::content_event(kGoodReply) + chat::tool_call(0, "c1", "search", "{}") +
                         chat::finish_event("stop") + chat::kDone)},
      {"no finish reason", chat::Answer::sse(chat::content_event(kGoodReply) + chat::kDone)},
      {"buffered length", chat::Answer::json(chat::json_answer(kGoodReply, {}, "length"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chat::Answer> script;
    // The buffered reply comes after two broken streams.
    if (c.answer.content_type == "application/json")
      script = {chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Fin),
                chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Fin)};
    // A buffered answer is thus the third in its script, and any other answer is the first.
    script.push_back(c.answer);
    answers(std::move(script));
    EXPECT_THAT(generate(package()), IsError(Kind::Invalid, std::string(kUnfinished)));
  }
}

TEST_F(ListingModel, AReplyPastItsBoundsEndsTheRequest) {
  // One half is 614400 bytes and fits in 1 MiB (1048576); two make 1228800 and do not. The bound
  // must therefore apply to the sum of the pieces, not to each piece.
  const std::string half(600 * 1024, 'a');
  struct Case {
    const char* name;
    std::vector<chat::Answer> script;
  };
  const std::vector<Case> cases = {
      {"text over 1 MiB in two pieces",
       {chat::Answer::sse(chat::content_event(half) + chat::content_event(half) + chat::finish_event("stop") +
                          chat::kDone)}},
      {"reasoning over 256 KiB",
       {chat::Answer::sse(chat::reasoning_event(std::string(256 * 1024 + 1, 'r')) + chat::answer(kGoodReply))}},
      {"a buffered reply over 1 MiB",
       {chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Fin),
        chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Fin),
        chat::Answer::json(chat::json_answer(half + half))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers(c.script);
    EXPECT_THAT(generate(package()), IsError(Kind::Invalid, std::string(kTooLong)));
  }
  // Only the attempt that finished counts: a broken stream of 900 KiB, then
  // a whole reply of as much.
  const std::string long_text(900 * 1024, 'd');
  // Together the two attempts carry 1800 KiB, which would be over the bound if text from the
  // broken stream were still counted.
  answers({chat::Answer::sse(chat::content_event(long_text), chat::Answer::End::Fin),
           chat::Answer::sse(chat::answer(reply_with(long_text)))});
  TVL_ASSIGN_OR_FAIL(auto listing, generate(package()));
  // The long description also comes back whole: generation does not shorten it.
  EXPECT_EQ(listing.description, long_text);
}

TEST_F(ListingModel, TheModelKeyNeverGoesOutAndNeverComesBack) {
  // The key inside the reply's text.
  answers({chat::Answer::sse(chat::answer(reply_with("Key " + std::string(kModelKey))))});
  // The reply is otherwise a valid listing, so the key in its description is the only ground for
  // refusal.
  EXPECT_THAT(generate(package()), IsError(Kind::Denied, "生成的文案包含模型凭据，不用于发布"));
  // A key that the facts hold: nothing is sent.
  const auto sent = model_requests();
  // The new key is a part of the game name "Skyrim Special Edition", which is one of the facts.
  // The check has to find it inside a longer value, not only as a whole one.
  TVL_ASSERT_OK(settings_->write_secret("model.api_key", "Special Edition"));
  EXPECT_THAT(generate(package()), IsError(Kind::Denied, "发布事实包含模型凭据，已取消生成"));
  // The first half of the test did send a request, so the count is compared with the earlier one
  // and not with zero.
  EXPECT_EQ(model_requests(), sent);
}

TEST_F(ListingModel, WhatIsRefusedBeforeAnyRequest) {
  auto with_servers = package();
  // One default-constructed entry is enough: the refusal depends on servers being declared, not on
  // what they contain.
  with_servers.adapter.mcp_servers.emplace_back();
  struct Case {
    const char* name;
    plugins::GamePackage package;
    std::string model;
    Kind kind;
    std::string message;
  };
  // The name with a domain passes the manifest parser but cannot serve as a public tag. The last
  // case has a sound package and fails only for want of a model.
  const std::vector<Case> cases = {
      {"declared MCP servers", with_servers, "listing-model", Kind::Invalid,
       "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"},
      {"a game name with a domain", package(R"("Skyrim at skyrim.example")"), "listing-model", Kind::Invalid,
       "无法生成游戏名称标签：请在适配清单的 gameName 中填写可公开的游戏名称后重新预览"},
      {"no model chosen", package(), "", Kind::Invalid, "请先在设置中选择用于生成发布介绍的模型"},
  };
  answers({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, so the empty model of one case cannot leak into another.
    choose_model(c.model);
    EXPECT_THAT(generate(c.package), IsError(c.kind, c.message));
  }
  // Checked once after the loop, which covers all the cases: a single request from any of them
  // would show here.
  EXPECT_EQ(model_requests(), 0u);
}

TEST_F(ListingModel, AStalledModelEndsAtTheTimeLimit) {
  // The server sends one piece and then keeps the connection open, so there is neither an end nor
  // a broken stream to retry. Only the 300 ms limit can stop the request, with the same message as
  // a missed deadline in the race tests.
  answers({chat::Answer::sse(chat::content_event("{"), chat::Answer::End::Hang)});
  EXPECT_THAT(generate(package(), std::chrono::milliseconds(300)),
              IsError(Kind::Other, "生成发布介绍超时，请检查模型连接后重试"));
}

}  // namespace
}  // namespace tvl::publication_copy
