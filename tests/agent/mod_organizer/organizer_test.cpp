// The organization model request and the background organizer against a
// scripted chat-completions server on 127.0.0.1 and a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/mod_organizer/organizer.h"
#include "agent/mod_organizer/reply.h"
#include "chat_script.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace chat = tvl::test::chat;
namespace jobs = tvl::mod_organization_jobs;
namespace org = tvl::mod_organizer;
namespace st = tvl::settings;
using tvl::Result;
using tvl::error::Kind;
using tvl::test::HttpServer;
using tvl::test::IsError;
using tvl::test::IsErrorKind;

// The fixture gives the client only the "/v1" base URL, so a request reaches this route only if
// the client appends the rest of the path itself.
constexpr std::string_view kPath = "/v1/chat/completions";
// The same value goes into the secret store and into config(), so a search for it in a sent body
// shows whether the key leaked out of the header.
constexpr std::string_view kKey = "sk-test-secret-0123456789";

const std::string kGood = R"({"displayName":"Better Trees","tags":["Visuals"]})";

// A reply whose content is exactly `size` bytes: the good answer padded with
// trailing blanks, which the reader trims.
std::string padded(std::size_t size) { return kGood + std::string(size - kGood.size(), ' '); }

// Each test gets its own database with one game and one install, "i1", plus settings that point at
// the scripted server. The job helpers below query that install by its fixed id, so a second
// install would need helpers of its own.
class Organizer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_locales({"en-US"});
    auto db = tvl::db::Db::open(dir_ / "manager.db");
    ASSERT_TRUE(db);
    settings_.emplace(*db, std::make_shared<tvl::test::MemorySecretStore>(), env_);
    // The game row goes in first because the install row refers to it by game_id.
    TVL_ASSERT_OK(tvl::test::rows::insert_game(*db, {.id = "g1", .name = "Skyrim", .root_path = dir_ / "g1"}));
    // A legacy install without transactions: its stored status decides.
    TVL_ASSERT_OK(tvl::test::rows::insert_install(
        *db, {.id = "i1",
              .game_id = "g1",
              .name = "BetterTrees-1.2.zip",
              .files_json = R"([{"path":"/games/g1/Data/BetterTrees/Textures/00.dds"},{"path":"/home/u/.ssh/id"}])",
              .metadata_json = "{}"}));
    {
      // The inner block gives the connection back before the settings calls below use the same
      // database.
      auto conn = db->conn();
      // The evidence test expects the first file as "Data/BetterTrees/Textures/00.dds", which is
      // its path with this root cut off. The second file lies outside the root.
      TVL_ASSERT_OK(conn->execute("UPDATE installs SET install_root='/games/g1' WHERE id='i1'"));
    }
    // The worker tests pass only the settings on, so key, base URL and model must be stored here;
    // tests that call generate() directly take the same values from config().
    TVL_ASSERT_OK(settings_->write_secret("model.api_key", kKey));
    st::AppSettings app;
    app.base_url = server_.url("/v1");
    app.model = "test-model";
    TVL_ASSERT_OK(settings_->save(app));
  }

  const tvl::db::Db& db() const { return settings_->db(); }

  tvl::agent::client::ModelConfig config(bool with_key = true) const {
    tvl::agent::client::ModelConfig c;
    c.base_url = server_.url("/v1");
    c.model_id = "test-model";
    if (with_key) c.api_key = st::SecretText(kKey);
    return c;
  }

  // Retry delays of one and two milliseconds keep the client's retry path in play without slowing
  // the tests down.
  tvl::agent::client::ClientOptions fast() const {
    tvl::agent::client::ClientOptions o;
    o.first_retry_delay = 1ms;
    o.max_retry_delay = 2ms;
    return o;
  }

  // Needs a queued job that is due, so jobs::initialize must have run first. A helper that returns
  // a value can't use ASSERT, so a missing job records a failure and yields a default Job.
  jobs::Job next_job() {
    auto job = jobs::next(env_, db());
    EXPECT_TRUE(job && job->has_value());
    return job && *job ? std::move(**job) : jobs::Job{};
  }

  // A missing row gives -1, which can't be mistaken for a job that has zero attempts.
  std::int64_t attempts() {
    auto conn = db().conn();
    return conn->query_row<std::int64_t>("SELECT attempts FROM mod_organization_jobs WHERE install_id='i1'").value_or(-1);
  }
  std::string job_status() {
    auto conn = db().conn();
    return conn->query_row<std::string>("SELECT status FROM mod_organization_jobs WHERE install_id='i1'").value_or("");
  }


  // Members are destroyed in reverse order, so the directory outlives the settings and the
  // database file opened inside it.
  tvl::test::TempDir dir_;
  tvl::test::TestEnv env_;
  // Optional because it can only be built in SetUp, once the database is open.
  std::optional<st::Settings> settings_;
  HttpServer server_;
};

TEST(DecodeReply, Shapes) {
  using tvl::mod_organization::OrganizationSuggestion;
  const OrganizationSuggestion good{"Better Trees", {"Visuals"}};
  EXPECT_EQ(org::decode_reply(kGood).value(), good);
  EXPECT_EQ(org::decode_reply("```json\n" + kGood + "\n```").value(), good);
  EXPECT_EQ(org::decode_reply("```" + kGood + "```").value(), good);
  // An opening fence without its closing one is not stripped, so the backticks reach the JSON
  // parser and fail there. The upper-case language tag in the next check fails with the same kind.
  EXPECT_THAT(org::decode_reply("```json\n" + kGood), IsErrorKind(Kind::Json));
  EXPECT_THAT(org::decode_reply("```JSON\n" + kGood + "\n```"), IsErrorKind(Kind::Json));
  // Insufficient evidence is a successful decode with no suggestion, not an error; callers must
  // check the optional as well as the result.
  EXPECT_EQ(org::decode_reply(R"({"insufficientEvidence":true})").value(), std::nullopt);
  // The object has a known shape but carries neither a suggestion nor a refusal, hence Invalid
  // where the unknown fields below give Json.
  EXPECT_THAT(org::decode_reply(R"({"insufficientEvidence":false})"),
              IsError(Kind::Invalid, "Mod 整理模型未返回有效结果"));
  EXPECT_THAT(org::decode_reply(R"({"displayName":"A","tags":[],"x":1})"),
              IsError(Kind::Json, "data did not match any variant of untagged enum Reply"));
  EXPECT_THAT(org::decode_reply(R"({"insufficientEvidence":true,"x":1})"), IsErrorKind(Kind::Json));
  EXPECT_THAT(org::decode_reply(kGood + " because"), IsErrorKind(Kind::Json));
  // Key order doesn't matter, and an empty name with no tags still decodes. Judging the content is
  // left to jobs::complete, which refuses an empty tag list.
  EXPECT_EQ(org::decode_reply(R"({"tags":[],"displayName":""})").value(), (OrganizationSuggestion{"", {}}));
}

TEST_F(Organizer, EvidenceLeavesOutSecretPathsAndIsGrounded) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  const auto job = next_job();
  ASSERT_TRUE(job.evidence.is_object());
  TVL_ASSIGN_OR_FAIL(auto text, tvl::json::to_text(job.evidence));
  EXPECT_EQ(text.find(".ssh"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("relativeFilePaths":["Data/BetterTrees/Textures/00.dds"])"), std::string::npos) << text;
  // rfind with position 0 matches only at the start, so this pins the first two keys of the
  // serialized evidence and their order.
  EXPECT_EQ(text.rfind(R"({"assignedTags":[],"currentDisplayName":null,)", 0), 0u) << text;
  EXPECT_TRUE(jobs::grounded_title(job));
}

TEST_F(Organizer, ReplySizeLimit) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  const auto job = next_job();
  const std::string skill(org::builtin_skill_body());
  {
    SCOPED_TRACE("exactly 4096 bytes");
    // The padding counts towards the limit although it is trimmed from the answer: 4096 bytes pass
    // and the name still comes out clean.
    server_.route(std::string(kPath), chat::stream_reply(chat::answer(padded(4096))));
    auto reply = org::generate(config(), skill, job, {}, fast());
    TVL_ASSERT_OK(reply);
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->display_name, "Better Trees");
  }
  {
    SCOPED_TRACE("4097 bytes, in two increments");
    const auto before = server_.request_count();
    const std::string body = padded(4097);
    // The increments hold 4000 and 97 bytes. Neither is over 4096 alone, so only a limit on the
    // running total can catch the reply.
    server_.route(std::string(kPath), chat::stream_reply(chat::content_event(body.substr(0, 4000)) +
                                                         chat::content_event(body.substr(4000)) +
                                                         chat::finish_event("stop") + chat::kDone));
    EXPECT_THAT(org::generate(config(), skill, job, {}, fast()), IsError(Kind::Invalid, "Mod 整理回复过长"));
    EXPECT_EQ(server_.request_count(), before + 1);  // not retried
  }
}

TEST_F(Organizer, BadAnswersAndTheKey) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  auto job = next_job();
  const std::string skill(org::builtin_skill_body());
  // An empty text means that only the error kind is compared, as for the parser failure, whose
  // wording is not pinned.
  struct Case {
    std::string name;
    std::string body;
    Kind kind;
    std::string text;
  };
  // The answer that repeats the key is otherwise well-formed JSON with a name and a tag, so the
  // key alone causes its refusal. It gets the same message as the tool call, which does not reveal
  // the reason.
  const std::vector<Case> cases = {
      {"tool call", chat::tool_call_event("x") + chat::finish_event("tool_calls") + chat::kDone, Kind::Invalid,
       "Mod 整理模型未返回完整的分类结果"},
      {"repeats the key", chat::answer(R"({"displayName":")" + std::string(kKey) + R"(","tags":["a"]})"),
       Kind::Invalid, "Mod 整理模型未返回完整的分类结果"},
      {"not json", chat::answer("Here you go"), Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(std::string(kPath), chat::stream_reply(c.body));
    auto r = org::generate(config(), skill, job, {}, fast());
    if (c.text.empty()) { EXPECT_THAT(r, IsErrorKind(c.kind)); }
    else EXPECT_THAT(r, IsError(c.kind, c.text));
  }
  // Evidence holding the key is never sent.
  const auto before = server_.request_count();
  // Only the local copy of the job is changed; the stored row keeps its evidence, which is why the
  // last request below can fetch a usable job again with next_job().
  job.evidence.set("originalTitle", std::string(kKey));
  EXPECT_THAT(org::generate(config(), skill, job, {}, fast()), IsError(Kind::Denied, "整理资料含有模型凭据"));
  EXPECT_EQ(server_.request_count(), before);
  // The request itself: two messages, no tools, the key only in the header.
  server_.route(std::string(kPath), chat::stream_reply(chat::answer(kGood)));
  TVL_ASSERT_OK(org::generate(config(), skill, next_job(), {}, fast()));
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.body.find("\"tools\""), std::string::npos);
  EXPECT_EQ(sent.body.find(kKey), std::string::npos);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kKey));
}

TEST_F(Organizer, RefusedAnswerIsRetriedWithBackOffAndGivenUp) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  // With the clock frozen, time moves only through advance(), so a job becomes due after exactly
  // the expected delay.
  env_.freeze();
  // The delay doubles from 15 seconds for each earlier attempt: 15 * 2^7 = 1920 for attempt 7.
  // Attempt 8 would give 3840 and is capped at 3600.
  const std::int64_t expected[] = {15, 30, 60, 120, 240, 480, 960, 1920, 3600};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    auto job = next_job();
    EXPECT_EQ(job.attempts, static_cast<std::int64_t>(i));
    EXPECT_EQ(jobs::retry_delay(job.attempts), expected[i]);
    TVL_ASSERT_OK(jobs::retry(env_, db(), job));
    // Straight after a retry the job is still stored but not yet due, so next() succeeds with an
    // empty optional.
    TVL_ASSIGN_OR_FAIL(auto early, jobs::next(env_, db()));
    EXPECT_FALSE(early.has_value());
    env_.advance(std::chrono::seconds(expected[i]));
  }
  EXPECT_EQ(attempts(), 9);
  // This job already has nine attempts behind it. One more retry puts it in the final
  // "unavailable" state instead of scheduling another delay.
  auto job = next_job();
  TVL_ASSERT_OK(jobs::retry(env_, db(), job));
  EXPECT_EQ(job_status(), "unavailable");
}

TEST_F(Organizer, CompleteJudgesTheAnswer) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  const auto job = next_job();
  using S = tvl::mod_organization::OrganizationSuggestion;
  // No tags and four tags are refused with the same message; the accepted answer further down has
  // three, two of them equal but for case.
  EXPECT_THAT(jobs::complete(env_, db(), job, S{"Better Trees", {}}),
              IsError(Kind::Invalid, "整理结果缺少可信名称或有效标签"));
  EXPECT_THAT(jobs::complete(env_, db(), job, S{"Better Trees", {"a", "b", "c", "d"}}),
              IsError(Kind::Invalid, "整理结果缺少可信名称或有效标签"));
  EXPECT_THAT(jobs::complete(env_, db(), job, S{"Better Trees", {"a/b"}}),
              IsError(Kind::Invalid, "整理结果包含无效标签"));
  // The catch-all tag is recognised whatever its case and isn't enough alone, though it is
  // accepted next to a real tag below.
  EXPECT_THAT(jobs::complete(env_, db(), job, S{"Better Trees", {"OTHER"}}),
              IsError(Kind::Invalid, "仅有其他分类时缺少有效整理信息"));
  // None of the refusals changed the job's status, so the same job can still be completed.
  EXPECT_EQ(job_status(), "pending");
  // The name is trimmed, and "Visuals" and "visuals" collapse into one tag, which leaves two
  // stored rows out of three tags.
  TVL_ASSIGN_OR_FAIL(bool done, jobs::complete(env_, db(), job, S{"  Better Trees  ", {"Visuals", "visuals", "Other"}}));
  EXPECT_TRUE(done);
  auto conn = db().conn();
  EXPECT_EQ(conn->query_row<std::string>("SELECT display_name FROM install_organizations WHERE install_id='i1'").value(),
            "Better Trees");
  EXPECT_EQ(conn->query_row<std::int64_t>("SELECT count(*) FROM install_mod_tags WHERE install_id='i1'").value(), 2);
}

// Written by the organizer's callback and polled by the test thread, hence the mutex. The callback
// holds a shared pointer, so the log lives as long as the callback does.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

TEST_F(Organizer, OneOrganizedEventAfterACompletedJob) {
  // The route is set before the organizer starts, because the worker may send its request at once.
  // The test never calls jobs::initialize; the started organizer has to queue the install itself.
  server_.route(std::string(kPath), chat::stream_reply(chat::answer(kGood)));
  auto log = std::make_shared<EventLog>();
  auto wake = std::make_shared<tvl::runtime::Notify>();
  org::OrganizerDeps d{&env_, *settings_, wake,
                       [log](const std::string& game, const std::string& install) {
                         std::lock_guard lock(log->mu);
                         log->events.emplace_back(game, install);
                       },
                       org::builtin_skill(db())};
  org::OrganizerOptions options;
  options.client = fast();
  auto organizer = org::start(std::move(d), options);
  ASSERT_TRUE(tvl::test::wait_until([&] { return job_status() == "done"; }));
  // Waited for separately from the status, since the event may arrive a moment after the row reads
  // "done".
  ASSERT_TRUE(tvl::test::wait_until([&] { return log->size() == 1; }));
  // Further wake-ups find nothing to do and emit nothing more.
  wake->notify_one();
  ASSERT_TRUE(tvl::test::wait_until([&] { return wake->waiting() == 1; }));
  EXPECT_EQ(log->size(), 1u);
  EXPECT_EQ(log->events.at(0), (std::pair<std::string, std::string>{"g1", "i1"}));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(Organizer, StalledServiceHitsTheDeadlineAndIsRetried) {
  TVL_ASSERT_OK(jobs::initialize(env_, db()));
  server_.route(std::string(kPath), [](tvl::test::HttpExchange& ex) { ex.stall(); });
  org::OrganizerDeps d{&env_, *settings_, std::make_shared<tvl::runtime::Notify>(), {}, org::builtin_skill(db())};
  org::OrganizerOptions options;
  options.client = fast();
  // Bounds the whole request at 200 ms; the stalled route never answers, so the pass ends only
  // through this deadline.
  options.request_deadline = 200ms;
  tvl::runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto pass, org::run_one(d, options, token));
  // Worked means that a job was handled, not that it succeeded: the timeout shows up as one
  // attempt on a job that is pending again.
  EXPECT_EQ(pass, org::Pass::Worked);
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(job_status(), "pending");
  EXPECT_EQ(org::cause_label(tvl::AppError::other("Mod 整理模型响应超时")), "request failed");
}

TEST_F(Organizer, EndsWhenTheRuntimeShutsDown) {
  // A runtime of its own, shut down while the worker waits for work: the
  // shutdown must not wait for a handle that is dropped only afterwards.
  auto runtime = std::make_unique<tvl::runtime::Runtime>();
  tvl::test::TestEnv env(runtime.get());
  org::OrganizerDeps d{&env, *settings_, std::make_shared<tvl::runtime::Notify>(), {}, org::builtin_skill(db())};
  auto organizer = org::start(std::move(d));
  std::atomic<bool> down = false;
  // Shutdown runs on its own thread so that a hang shows up as a failed expectation instead of
  // blocking the test.
  std::thread stopper([&] {
    runtime->shutdown();
    down = true;
  });
  // EXPECT and not ASSERT: an early return would destroy a joinable thread, which terminates the
  // process, and would skip the reset that lets a stuck shutdown finish.
  EXPECT_TRUE(tvl::test::wait_until([&] { return down.load(); }));
  organizer.reset();  // unblocks a worker the runtime failed to end
  stopper.join();
}

}  // namespace
