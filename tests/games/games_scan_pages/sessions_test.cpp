// Paged sessions: the page request record, and the session rules driven
// through a registry of a small page type on a test Env whose clock the tests
// move.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/db/db.h"
#include "games/games_scan_pages/sessions.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games::pages {
namespace {

using namespace std::chrono_literals;

// Zero is what an answer without a page carries, and the jobs below number their pages from 1. A
// page number of 0 therefore tells an empty cancel answer from a real page.
struct TestPage {
  int number = 0;
};

// Each call opens a separate in-memory database, so a second call yields a different owner as far
// as the session rules are concerned.
db::Db memory_db() { return db::Db::adopt(TVL_MUST(db::Connection::open(":memory:"))); }

// Pages 1..count: every page but the last through emit.
Job<TestPage> counting_job(int count) {
  // The count is captured by value because the job outlives this call and runs on a worker thread.
  // With count 3 the loop emits 1 and 2 and the return value delivers 3; with count 1 the loop
  // does not run and the only page is the returned one.
  return [count](Producer<TestPage>& producer) -> Result<TestPage> {
    // A failed emit leaves the job at once through TVL_TRY, so a session that has ended does not
    // go on producing pages.
    for (int n = 1; n < count; ++n) TVL_TRY(producer.emit(TestPage{n}));
    return TestPage{count};
  };
}

// Never produces a page; ends when the session is cancelled.
Job<TestPage> stalling_job(std::shared_ptr<std::atomic<bool>> started = nullptr) {
  // The flag is shared by value, so it stays alive for the worker even if the test has already
  // returned. Tests wait on it to know that the job is really running before they cancel.
  return [started](Producer<TestPage>& producer) -> Result<TestPage> {
    if (started) started->store(true);
    // A timed-out wait only starts another one, so the 20 seconds are no limit on the job: the
    // loop ends on cancellation alone.
    while (!producer.cancel_token().wait_for(20s)) {
    }
    return fail(AppError::cancelled());
  };
}

// A request run on a thread of its own, as a blocking-pool thread would.
class Background {
 public:
  // The thread captures this, so the object has to stay where it was built; its mutex already
  // makes it immovable. The callable runs outside the lock, which is taken only to store the
  // result.
  explicit Background(std::function<Result<Answer<TestPage>>()> fn)
      : thread_([this, fn = std::move(fn)] {
          auto r = fn();
          std::lock_guard lock(mu_);
          result_.emplace(std::move(r));
        }) {}
  // A test that leaves early on a failed ASSERT never reaches get(). Destroying a std::thread that
  // is still joinable would terminate the whole process, hence the join here.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  // May be called once: it joins the thread, which guarantees that the result is set, and then
  // moves the result out. A second join would throw.
  Result<Answer<TestPage>> get() {
    thread_.join();
    std::lock_guard lock(mu_);
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::optional<Result<Answer<TestPage>>> result_;
  // Declared last on purpose. Members are initialised in declaration order, and the thread starts
  // running inside the constructor, so the mutex and the result it touches must exist before it.
  std::thread thread_;
};

// The id chosen here becomes the session's cursor, so a test that starts with an id can later
// continue with next(id) or cancel by it.
PageRequest start_with(Uuid id) { return PageRequest{.cursor = std::nullopt, .request_id = id, .cancel = false}; }
PageRequest next(Uuid cursor) { return PageRequest{.cursor = cursor, .request_id = std::nullopt, .cancel = false}; }
// Both ids may be empty, which gives a cancel that names nothing; that is a valid request and
// answers like any other cancel.
PageRequest cancel_of(std::optional<Uuid> cursor, std::optional<Uuid> request_id = std::nullopt) {
  return PageRequest{.cursor = cursor, .request_id = request_id, .cancel = true};
}

// The ASSERT returns from this helper only, not from the calling test. It also guards the lines
// below, since error() may be read only when the result holds no answer.
void expect_error(const Result<Answer<TestPage>>& r, error::Kind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "page " << r->page.number;
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().detail(), text);
}

// The form of a successful cancel: no error, the default page and no cursor to continue with.
void expect_empty(const Result<Answer<TestPage>>& r) {
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->page.number, 0);
  EXPECT_FALSE(r->next_cursor.has_value());
}

// Gives each test a fresh registry, database and clock, while the worker slots are shared by the
// whole process. Tests must therefore leave no worker behind, which the teardown checks.
class SessionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sessions.reset();  // closes every session's channels: workers end
    runtime.reset();   // joins them
    // Slots come back when workers stop, which may be slightly later than the resets above. A slot
    // still held here would lower the limit seen by the next test, so the full count is awaited.
    EXPECT_TRUE(test::wait_until([] { return WORKER_SLOTS.available_permits() == WORKER_SLOT_COUNT; }));
  }

  // The defaults describe one fixed owner, the fixture's database with the key "desktop", so that
  // a test spells out only what differs. A continuation or cancel needs no job of its own and can
  // leave the default one in place.
  Result<Answer<TestPage>> ask(const PageRequest& r, Job<TestPage> job = counting_job(1),
                               const db::Db* owner = nullptr, std::string key = "desktop") {
    return sessions->request(env, owner ? *owner : db, std::move(key), r, never, std::move(job));
  }

  // Comes before env, whose initialiser takes the raw pointer from it.
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.workers = 2});
  test::TestEnv env{runtime.get()};
  std::unique_ptr<Sessions<TestPage>> sessions = std::make_unique<Sessions<TestPage>>();
  db::Db db = memory_db();
  // Nobody cancels this token, so requests made through ask() end only by the session's own rules.
  // Tests of caller cancellation bypass ask() and pass their own token.
  runtime::CancellationToken never;
};

TEST(PageRequestTest, Reading) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string other = "00000000-0000-4000-8000-000000000001";
  // For rejected texts the last three fields are not looked at. The array form is positional:
  // cursor, request id, cancel. Trailing elements may be left out, as in the one-element and empty
  // arrays, but a fourth is an error.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<std::string> cursor;
    std::optional<std::string> request_id;
    bool cancel;
  } cases[] = {
      {"empty object", "{}", true, {}, {}, false},
      {"all keys", R"({"cursor":")" + id + R"(","requestId":")" + other + R"(","cancel":true})", true, id, other, true},
      {"null ids", R"({"cursor":null,"requestId":null})", true, {}, {}, false},
      {"unknown keys ignored", R"({"later":[1,2],"cancel":false})", true, {}, {}, false},
      {"braced cursor", R"({"cursor":"{)" + id + R"(}"})", true, id, {}, false},
      {"array form", R"([null,")" + other + R"(",true])", true, {}, other, true},
      {"short array", R"([")" + id + R"("])", true, id, {}, false},
      {"empty array", "[]", true, {}, {}, false},
      {"array of four", R"([null,null,false,1])", false, {}, {}, false},
      {"cancel null", R"({"cancel":null})", false, {}, {}, false},
      {"cancel as text", R"({"cancel":"true"})", false, {}, {}, false},
      {"cursor not a uuid", R"({"cursor":"page-2"})", false, {}, {}, false},
      {"cursor a number", R"({"cursor":7})", false, {}, {}, false},
      {"request id an object", R"({"requestId":{}})", false, {}, {}, false},
      {"duplicate key", R"({"cancel":true,"cancel":false})", false, {}, {}, false},
      {"a string", R"("next")", false, {}, {}, false},
      {"null", "null", false, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<PageRequest>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string("accepted") : r.error().debug());
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), error::Kind::Json);
      continue;
    }
    // An empty optional stays empty through transform, so one comparison covers both absent and
    // present ids. It compares canonical text, which is why the braced spelling is expected to
    // come back without its braces.
    EXPECT_EQ(r->cursor.transform([](const Uuid& u) { return u.text(); }), c.cursor);
    EXPECT_EQ(r->request_id.transform([](const Uuid& u) { return u.text(); }), c.request_id);
    EXPECT_EQ(r->cancel, c.cancel);
  }
}

TEST_F(SessionsTest, PagesComeInOrderAndTheLastEndsTheSession) {
  // An empty request has no cursor, no request id and no cancel flag, so it opens a session under
  // an id the registry picks.
  auto first = ask({}, counting_job(3));
  TVL_ASSERT_OK(first);
  EXPECT_EQ(first->page.number, 1);
  ASSERT_TRUE(first->next_cursor);
  const Uuid cursor = *first->next_cursor;

  // A continuation carries a job of its own; it is dropped unrun.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto second = ask(next(cursor), [ran](Producer<TestPage>&) -> Result<TestPage> {
    ran->store(true);
    return TestPage{99};
  });
  TVL_ASSERT_OK(second);
  EXPECT_EQ(second->page.number, 2);
  // The cursor names the session, not a position in it, so it stays the same from page to page
  // until the last page drops it.
  EXPECT_EQ(second->next_cursor, cursor);

  auto third = ask(next(cursor));
  TVL_ASSERT_OK(third);
  EXPECT_EQ(third->page.number, 3);
  EXPECT_FALSE(third->next_cursor);
  EXPECT_FALSE(ran->load());
  // The session is gone as soon as the last page is handed over, without waiting for the idle
  // limit or a further request.
  EXPECT_EQ(sessions->live(), 0u);

  auto after = ask(next(cursor));
  expect_error(after, error::Kind::NotFound, SESSION_EXPIRED);
  EXPECT_EQ(after.error().presentation().key, "scan.page_expired");
}

TEST_F(SessionsTest, SinglePageJobLeavesNoSession) {
  const auto id = Uuid::random();
  auto only = ask(start_with(id), counting_job(1));
  TVL_ASSERT_OK(only);
  EXPECT_EQ(only->page.number, 1);
  EXPECT_FALSE(only->next_cursor);
  // The client's id would have been the cursor had there been a second page. It answers as
  // expired, like a session that once existed.
  expect_error(ask(next(id)), error::Kind::NotFound, SESSION_EXPIRED);
}

// The limit is exclusive: 119 idle seconds still get page 2, while exactly 120 do not. Each case
// ends its own session, either by reading the last page or by expiry, so the next one starts with
// none live.
TEST_F(SessionsTest, IdleLimitCountsWholeSecondsAfterTheHandOver) {
  struct Case {
    const char* name;
    std::chrono::seconds idle;
    bool served;
  } cases[] = {
      {"119 s", 119s, true},
      {"120 s", 120s, false},
      {"121 s", 121s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = ask({}, counting_job(2));
    ASSERT_TRUE(first && first->next_cursor);
    env.advance(c.idle);
    if (c.served) {
      auto second = ask(next(*first->next_cursor));
      TVL_ASSERT_OK(second);
      EXPECT_EQ(second->page.number, 2);
    } else {
      // The worker ends the session on its own; the next request sweeps it.
      ASSERT_TRUE(test::wait_until([&] { return sessions->live() == 0; }));
      expect_error(ask(next(*first->next_cursor)), error::Kind::NotFound, SESSION_EXPIRED);
      // Cancelling an expired session still succeeds, although reading from it fails.
      expect_empty(ask(cancel_of(*first->next_cursor)));
    }
  }
}

// The two waits add up to 200 seconds, well past the 120 second limit, yet neither exceeds it
// alone. Page 3 arrives only if the period is counted from the latest page and not from the start
// of the session.
TEST_F(SessionsTest, IdlePeriodRestartsWithEveryPage) {
  auto first = ask({}, counting_job(3));
  ASSERT_TRUE(first && first->next_cursor);
  env.advance(100s);
  auto second = ask(next(*first->next_cursor));
  ASSERT_TRUE(second && second->next_cursor);
  env.advance(100s);
  auto third = ask(next(*second->next_cursor));
  TVL_ASSERT_OK(third);
  EXPECT_EQ(third->page.number, 3);
}

TEST_F(SessionsTest, CancelByRequestIdAnswersAtOnceAndStopsTheWaitingRequest) {
  const auto id = Uuid::random();
  auto started = std::make_shared<std::atomic<bool>>(false);
  Background first([&] { return ask(start_with(id), stalling_job(started)); });
  // Both conditions matter: the job must be running and the session registered, or the cancel
  // could arrive before there is anything to stop and would succeed without effect.
  ASSERT_TRUE(test::wait_until([&] { return started->load() && sessions->live() == 1; }));

  expect_empty(ask(cancel_of(std::nullopt, id)));
  // The request that was waiting for page 1 gets the cancellation as an error with no text, while
  // the cancelling request itself gets an empty success.
  expect_error(first.get(), error::Kind::Cancelled, "");
  EXPECT_EQ(sessions->live(), 0u);
  EXPECT_TRUE(test::wait_until([] { return WORKER_SLOTS.available_permits() == WORKER_SLOT_COUNT; }));
}

// Cancel is idempotent: a client may send it late, twice or with an id that never existed and
// needs no error handling for it.
TEST_F(SessionsTest, CancelOfWhatIsNotThereSucceeds) {
  const auto finished = Uuid::random();
  ASSERT_TRUE(ask(start_with(finished), counting_job(1)));
  struct Case {
    const char* name;
    PageRequest request;
  } cases[] = {
      {"unknown cursor", cancel_of(Uuid::random())},
      {"finished session", cancel_of(finished)},
      {"unknown request id", cancel_of(std::nullopt, Uuid::random())},
      {"neither cursor nor request id", cancel_of(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_empty(ask(c.request));
  }
}

// An owner is the pair of database and key, and the key is compared with case. Three pages are
// used so that the session is still open after page 2.
TEST_F(SessionsTest, OnlyTheOwnerReachesASession) {
  auto first = ask({}, counting_job(3));
  ASSERT_TRUE(first && first->next_cursor);
  const Uuid cursor = *first->next_cursor;
  const db::Db other_db = memory_db();

  struct Case {
    const char* name;
    PageRequest request;
    const db::Db* owner;
    std::string key;
  } cases[] = {
      {"other database", next(cursor), &other_db, "desktop"},
      {"other owner key", next(cursor), nullptr, "agent:tool"},
      {"owner key differing in case", next(cursor), nullptr, "Desktop"},
      {"cancel from other database", cancel_of(cursor), &other_db, "desktop"},
      {"cancel under other owner key", cancel_of(cursor), nullptr, "agent:tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(ask(c.request, counting_job(1), c.owner, c.key), error::Kind::NotFound, SESSION_FOREIGN);
  }

  // A copy of the owner's handle is the same owner.
  const db::Db copy = db;
  // Page 2 also shows that the five refused attempts neither consumed a page nor cancelled the
  // session.
  auto second = ask(next(cursor), counting_job(1), &copy);
  TVL_ASSERT_OK(second);
  EXPECT_EQ(second->page.number, 2);
}

TEST_F(SessionsTest, ASecondReaderOfTheSameSessionIsRefused) {
  auto computing = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<runtime::CancellationToken>();
  // The test relies on emit holding the job until page 2 is asked for. The computing flag then
  // turns true only once the background reader is inside its request, which makes the second
  // reader's conflict certain and not a matter of timing.
  auto first = ask({}, [computing, release](Producer<TestPage>& producer) -> Result<TestPage> {
    TVL_TRY(producer.emit(TestPage{1}));
    computing->store(true);
    release->wait_for(20s);
    return TestPage{2};
  });
  ASSERT_TRUE(first && first->next_cursor);
  const Uuid cursor = *first->next_cursor;

  Background reader([&] { return ask(next(cursor)); });
  ASSERT_TRUE(test::wait_until([&] { return computing->load(); }));
  expect_error(ask(next(cursor)), error::Kind::Conflict, PAGE_BEING_READ);
  // Lets the job return page 2. The refused reader has not disturbed the first one, which still
  // receives it.
  release->cancel();

  auto second = reader.get();
  TVL_ASSERT_OK(second);
  EXPECT_EQ(second->page.number, 2);
  EXPECT_FALSE(second->next_cursor);
}

// An id is reserved only while its session lives: a second start is a conflict, and after the last
// page the same id can open a new session.
TEST_F(SessionsTest, RequestIdOfALiveSessionIsTaken) {
  const auto id = Uuid::random();
  auto first = ask(start_with(id), counting_job(2));
  TVL_ASSERT_OK(first);
  EXPECT_EQ(first->next_cursor, id);  // the session id is the client's
  expect_error(ask(start_with(id)), error::Kind::Conflict, SESSION_EXISTS);

  ASSERT_TRUE(ask(next(id)));  // the last page ends it
  auto again = ask(start_with(id), counting_job(2));
  TVL_ASSERT_OK(again);
  EXPECT_EQ(again->next_cursor, id);
}

TEST_F(SessionsTest, CursorWinsOverRequestId) {
  auto first = ask({}, counting_job(2));
  ASSERT_TRUE(first && first->next_cursor);
  PageRequest both = next(*first->next_cursor);
  // This id belongs to no session, so the request can succeed only if the cursor alone decides.
  both.request_id = Uuid::random();
  auto second = ask(both);
  TVL_ASSERT_OK(second);
  EXPECT_EQ(second->page.number, 2);
}

TEST_F(SessionsTest, SixteenLiveSessionsAndSixteenWorkersAtMost) {
  std::vector<Uuid> cursors;
  for (std::size_t i = 0; i < MAX_SESSIONS; ++i) {
    // Two-page jobs keep their worker occupied after page 1, so every round holds one session and
    // one worker slot.
    auto r = ask({}, counting_job(2));
    ASSERT_TRUE(r && r->next_cursor) << i;
    cursors.push_back(*r->next_cursor);
  }
  expect_error(ask({}), error::Kind::Conflict, TOO_MANY_SESSIONS);
  EXPECT_EQ(WORKER_SLOTS.available_permits(), 0u);

  // The worker slots are shared: an empty registry of another type is full too.
  Sessions<std::string> others;
  auto other = others.request(env, db, "desktop", {}, never,
                              [](Producer<std::string>&) -> Result<std::string> { return std::string("x"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), TOO_MANY_SESSIONS);

  // The sixteen still answer continuations and cancels.
  auto last = ask(next(cursors[0]));
  TVL_ASSERT_OK(last);
  EXPECT_EQ(last->page.number, 2);
  // One session ends by its last page and one by cancel, so exactly two of the sixteen slots come
  // back.
  expect_empty(ask(cancel_of(cursors[1])));

  // Once those workers have stopped there is room again.
  ASSERT_TRUE(test::wait_until([] { return WORKER_SLOTS.available_permits() == 2; }));
  auto fresh = ask({}, counting_job(1));
  TVL_ASSERT_OK(fresh);

  // The remaining fourteen are cancelled here, starting from index 2 because the first two have
  // already ended.
  for (std::size_t i = 2; i < cursors.size(); ++i) expect_empty(ask(cancel_of(cursors[i])));
}

// Pages emitted before the failure are still delivered. The error takes the place of page 3 with
// its kind and text unchanged, and is reported once: the next request finds the session expired.
TEST_F(SessionsTest, AJobErrorEndsTheSession) {
  auto failing = [](Producer<TestPage>& producer) -> Result<TestPage> {
    TVL_TRY(producer.emit(TestPage{1}));
    TVL_TRY(producer.emit(TestPage{2}));
    return fail(AppError::invalid("第三页读不出来"));
  };
  auto first = ask({}, failing);
  ASSERT_TRUE(first && first->next_cursor);
  auto second = ask(next(*first->next_cursor));
  ASSERT_TRUE(second && second->next_cursor);
  expect_error(ask(next(*first->next_cursor)), error::Kind::Invalid, "第三页读不出来");
  expect_error(ask(next(*first->next_cursor)), error::Kind::NotFound, SESSION_EXPIRED);
}

TEST_F(SessionsTest, CallerCancellationEndsTheSession) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  runtime::CancellationToken caller;
  Background first([&] { return sessions->request(env, db, "agent", {}, caller, stalling_job(started)); });
  // Waiting for the job to start makes sure the cancellation hits a request that is already
  // blocked on a page.
  ASSERT_TRUE(test::wait_until([&] { return started->load(); }));
  caller.cancel();
  expect_error(first.get(), error::Kind::Cancelled, "");
  EXPECT_EQ(sessions->live(), 0u);
  EXPECT_TRUE(test::wait_until([] { return WORKER_SLOTS.available_permits() == WORKER_SLOT_COUNT; }));

  // A continuation whose caller is already cancelled ends its session too.
  auto paged = ask({}, counting_job(2));
  ASSERT_TRUE(paged && paged->next_cursor);
  // The token is still cancelled from the first half. The key has to be "desktop", under which
  // ask() opened this session, or the request would be refused as foreign before the cancellation
  // mattered.
  auto late = sessions->request(env, db, "desktop", next(*paged->next_cursor), caller, counting_job(1));
  expect_error(late, error::Kind::Cancelled, "");
  expect_error(ask(next(*paged->next_cursor)), error::Kind::NotFound, SESSION_EXPIRED);
}

TEST_F(SessionsTest, WorkerRunsOnANamedThread) {
  // Shared with the job because it is written on the worker thread. The test reads it only after
  // the answer has arrived, when the write is done.
  auto name = std::make_shared<std::string>();
  auto r = ask({}, [name](Producer<TestPage>&) -> Result<TestPage> {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    *name = buffer;
    return TestPage{1};
  });
  TVL_ASSERT_OK(r);
  EXPECT_EQ(*name, WORKER_THREAD_NAME);
}

TEST_F(SessionsTest, AThrowingJobBecomesAnError) {
  // An exception leaving a thread's function would terminate the process, so it has to be turned
  // into a result on the worker. Its message survives inside the error detail.
  auto r = ask({}, [](Producer<TestPage>&) -> Result<TestPage> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Other);
  EXPECT_NE(r.error().detail().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace tvl::games::pages
