// Dependency checks against install records over a real database, the
// operation registry, and the graph review against the fake Modrinth API.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "files/transaction/write_lock.h"
#include "mods/artifacts/catalog.h"
#include "mods/http_cache/http_cache.h"
#include "mods/install_dependencies/checks.h"
#include "mods/install_dependencies/graph_review.h"
#include "mods/install_dependencies/operations.h"
#include "mods/providers/builtins.h"
#include "mods/sources/registry.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "site_fixture.h"
#include "site_server.h"

namespace {

namespace fs = std::filesystem;
namespace dep = tvl::install_dependencies;
namespace rows = tvl::test::rows;
using namespace std::chrono_literals;
using tvl::error::Kind;
using tvl::sources::DependencyType;
using tvl::sources::ModDependency;
using tvl::test::IsError;
using tvl::test::IsErrorKind;

class Dependencies : public tvl::test::EngineFixture {
 protected:
  // An install of the game with the given source and recorded Modrinth ids,
  // whose install transaction has `status`.
  void install(const std::string& id, const std::string& project, const std::string& version,
               const std::string& status = "committed", const std::string& source = "modrinth",
               const std::string& files = "[]") {
    // The status under test goes on the transaction. The install row itself stays "planned" in
    // every case, so a record counts as installed through its linked transaction.
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_" + id, .status = status, .game_id = "game_1"}));
    // The recorded origin says modrinth even when `source` is something else, so the i_web case
    // differs from a matching install in its source column alone.
    TVL_ASSERT_OK(rows::insert_install(
        db(), {.id = id,
               .files_json = files,
               .metadata_json = fmt::format(
                   R"({{"downloadOrigin":{{"artifactId":"a","sourceId":"modrinth","projectId":"{}","versionId":"{}"}}}})",
                   project, version),
               .source = source,
               .status = "planned",
               .install_root = game_.string()}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }
  // The fourth field, the file name, stays empty here; the one file-reference case below builds
  // its declaration by hand.
  static ModDependency declared(std::optional<std::string> project, std::optional<std::string> version,
                                DependencyType type = DependencyType::Required) {
    return {type, std::move(project), std::move(version), std::nullopt};
  }
  // Runs against game_1 with the fixture's shared token, so once a test cancels token_, later
  // calls are cancelled too.
  tvl::Result<dep::DependencyReport> check(std::optional<std::vector<ModDependency>> deps,
                                           std::optional<std::string> replace = std::nullopt) {
    return dep::check_with_cancel(db(), {"game_1", std::move(deps), std::move(replace)}, token_);
  }
  tvl::runtime::CancellationToken token_;
};

TEST_F(Dependencies, EachDeclarationGetsItsVerdict) {
  install("i_exact", "PrA", "VeA1");
  install("i_other", "PrB", "VeB2");
  // Inserted from 5 down to 1, so the ascending order expected of the matches can't come from
  // insertion order.
  for (int i = 5; i >= 1; --i) install(fmt::format("i_many{}", i), "PrMany", fmt::format("VeM{}", i));
  install("i_cross", "PrC", "VeX");
  // The next three must not match: a transaction that isn't committed, a source other than
  // modrinth, and a project id of 33 letters that is declared below with only 32.
  install("i_planned", "PrD", "VeD", "planned");
  install("i_web", "PrE", "VeE", "committed", "web");
  install("i_long", std::string(33, 'L'), "VeL");
  TVL_ASSIGN_OR_FAIL(auto report, check(std::vector<ModDependency>{
                                      declared("PrA", "VeA1"),
                                      declared("PrA", std::nullopt),
                                      declared("PrB", "VeB1"),
                                      declared("PrZ", std::nullopt),
                                      declared("PrMany", std::nullopt),
                                      declared("PrOther", "VeX"),
                                      declared("PrA", "VeA1", DependencyType::Embedded),
                                      {DependencyType::Required, std::nullopt, std::nullopt, "lib.jar"},
                                      declared("PrD", std::nullopt),
                                      declared("PrE", std::nullopt),
                                      declared(std::string(32, 'L'), std::nullopt),
                                  }));
  ASSERT_TRUE(report.checks);
  const auto& c = *report.checks;
  ASSERT_EQ(c.size(), 11u);
  // One expected verdict for each declaration above, at the same index; `count` is the number of
  // matching records, which can exceed the number listed.
  struct Want {
    dep::DependencyStatus status;
    std::optional<dep::UnconfirmedReason> reason;
    std::uint64_t count;
  };
  using S = dep::DependencyStatus;
  using R = dep::UnconfirmedReason;
  // For PrA, naming the recorded version gives RecordedExact and naming none gives
  // RecordedProject, while PrB has VeB2 on record against a declared VeB1. Five installs of PrMany
  // are ambiguous. VeX is on record under PrC but declared under PrOther, so the ids contradict
  // each other. The embedded PrA counts 0 although it's installed, as embedded declarations aren't
  // looked up.
  const Want want[] = {
      {S::RecordedExact, std::nullopt, 1},   {S::RecordedProject, std::nullopt, 1},
      {S::DifferentVersion, std::nullopt, 1}, {S::NotRecorded, std::nullopt, 0},
      {S::Unconfirmed, R::AmbiguousRecords, 5}, {S::Unconfirmed, R::InconsistentIds, 1},
      {S::Embedded, std::nullopt, 0},         {S::Unconfirmed, R::FileReference, 0},
      {S::NotRecorded, std::nullopt, 0},      {S::NotRecorded, std::nullopt, 0},
      {S::NotRecorded, std::nullopt, 0},
  };
  for (std::size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].status, want[i].status);
    EXPECT_EQ(c[i].reason, want[i].reason);
    EXPECT_EQ(c[i].match_count, want[i].count);
  }
  std::vector<std::string> many;
  for (const auto& m : c[4].matches) many.push_back(m.install_id);
  // Five records were counted, but the listed matches stop at four, in install id order.
  EXPECT_EQ(many, (std::vector<std::string>{"i_many1", "i_many2", "i_many3", "i_many4"}));
  // The contradicting record is listed, so a reader can see which install holds the declared
  // version.
  EXPECT_EQ(c[5].matches.at(0).install_id, "i_cross");
  // The status written is "enabled", which is neither the install row's "planned" nor the
  // transaction's "committed".
  EXPECT_EQ(TVL_MUST(tvl::json::to_text(c[0].matches[0])),
            R"({"installId":"i_exact","projectId":"PrA","versionId":"VeA1","status":"enabled"})");
}

TEST_F(Dependencies, NullAndEmptyListsAndTheReplacedInstall) {
  install("i_old", "PrA", "VeA1");
  // Left pending on purpose: the next two checks have nothing to look up, so they succeed despite
  // it and despite a replaced install that doesn't exist.
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_busy", .status = "applying"}));
  TVL_ASSIGN_OR_FAIL(auto none, check(std::nullopt, "i_missing"));
  // A null list gives no `checks` at all, while an empty list gives an empty one; callers can tell
  // "unknown" from "no dependencies".
  EXPECT_FALSE(none.checks);
  EXPECT_FALSE(none.excluded_install_id);
  TVL_ASSIGN_OR_FAIL(auto empty, check(std::vector<ModDependency>{}, "i_missing"));
  ASSERT_TRUE(empty.checks);
  EXPECT_TRUE(empty.checks->empty());
  // One declaration is enough to make the pending transaction count.
  EXPECT_THAT(check(std::vector<ModDependency>{declared("PrA", std::nullopt)}),
              IsError(Kind::Conflict, "有待处理的文件事务，暂不能核对依赖"));
  // Removed so that the cases below reach their own outcome and don't stop at the pending-work
  // conflict.
  run("DELETE FROM file_transactions WHERE id='t_busy'");

  // i_old is the only record of PrA. Excluding it as the install being replaced turns what would
  // be RecordedProject into NotRecorded.
  TVL_ASSIGN_OR_FAIL(auto replaced, check(std::vector<ModDependency>{declared("PrA", std::nullopt)}, "i_old"));
  EXPECT_EQ(replaced.excluded_install_id, "i_old");
  EXPECT_EQ(replaced.checks->at(0).status, dep::DependencyStatus::NotRecorded);
  EXPECT_THAT(check(std::vector<ModDependency>{declared("PrA", std::nullopt)}, "i_gone"),
              IsError(Kind::Conflict, "待替换的版本已变化，需重新选择"));

  // The game has to exist even when the list is null, unlike the replaced install, which is not
  // looked up then.
  EXPECT_THAT(dep::check_with_cancel(db(), {"game_unknown", std::nullopt, std::nullopt}, token_),
              IsError(Kind::NotFound, "目标游戏未登记"));
  // One byte too long, empty, an ASCII control character, and a control character that takes two
  // bytes in UTF-8 (U+0085). The last one needs decoding to be caught, since neither byte is below
  // 0x20.
  for (const std::string& bad : {std::string(129, 'g'), std::string(), std::string("g\tx"), std::string("g\xC2\x85")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(dep::check_with_cancel(db(), {bad, std::nullopt, std::nullopt}, token_),
                IsError(Kind::Invalid, "游戏、替换项或依赖声明格式无效"));
  }
  // Multi-byte characters count by bytes: 42 of three bytes pass the rule.
  std::string wide;
  // 42 × 3 = 126 bytes, so the id passes the format check and the error comes from the game lookup
  // instead.
  for (int i = 0; i < 42; ++i) wide += "游";
  EXPECT_THAT(dep::check_with_cancel(db(), {wide, std::nullopt, std::nullopt}, token_),
              IsError(Kind::NotFound, "目标游戏未登记"));
  // The key must be present, and its value may be null. A caller who forgets it gets a parse
  // error, not a silent "unknown".
  EXPECT_THAT(tvl::json::from_text<dep::CheckRequest>(R"({"gameId":"game_1"})"), IsErrorKind(Kind::Json));
  TVL_ASSIGN_OR_FAIL(auto read, tvl::json::from_text<dep::CheckRequest>(R"({"gameId":"game_1","dependencies":null})"));
  EXPECT_FALSE(read.dependencies);
  // Kept for the end because the token is shared and stays cancelled. A null list, which succeeded
  // above, now fails too.
  token_.cancel();
  EXPECT_THAT(check(std::nullopt), IsErrorKind(Kind::Cancelled));
}

TEST(Operations, OneRunningOperationPerId) {
  auto registry = std::make_shared<dep::DesktopDependencyOperations>();
  EXPECT_FALSE(registry->cancel("op"));
  {
    // The guard returned by start() keeps the id taken, so the inner block sets how long "op" is
    // registered.
    TVL_ASSIGN_OR_FAIL(auto first, registry->start(std::string("op")));
    EXPECT_THAT(registry->start(std::string("op")), IsError(Kind::Conflict, "依赖核对请求 ID 正在使用"));
    // Operations without an id don't compete for one, so this starts while "op" is running.
    TVL_ASSIGN_OR_FAIL(auto anonymous, registry->start(std::nullopt));
    EXPECT_FALSE(first.token().is_cancelled());
    // cancel() returns whether the id is registered, and it reaches the running operation through
    // the token its guard handed out.
    EXPECT_TRUE(registry->cancel("op"));
    EXPECT_TRUE(first.token().is_cancelled());
    EXPECT_TRUE(registry->cancel("op"));  // registered until the guard goes
  }
  EXPECT_FALSE(registry->cancel("op"));
  // The id is free again, and the earlier cancel doesn't carry over: the new operation gets a
  // fresh token.
  TVL_ASSIGN_OR_FAIL(auto again, registry->start(std::string("op")));
  EXPECT_FALSE(again.token().is_cancelled());
}

// Adds what a graph review needs to the Dependencies fixture: a recorded root artifact, a game
// with the accepted adapter, and a local site server. install() and token_ are inherited.
class GraphReview : public Dependencies {
 protected:
  GraphReview() {
    // No wait between requests, to keep the tests quick. It has to be set before HttpState is
    // built from these limits.
    limits_.spacing = 0ms;
    state_ = std::make_shared<tvl::sources::http::cache::HttpState>(env_, limits_);
  }
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. Without this wrapper the
    // steps below would run on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(Dependencies::SetUp());
    // The review refuses games with other adapters, so this is the baseline that
    // AnotherAdapterIsRefusedBeforeTheNetwork changes.
    run("UPDATE games SET adapter_slug='minecraft-java', platform='linux' WHERE id='game_1'");
    // The downloaded root version, recorded with its Modrinth origin.
    artifact_id_ = tvl::util::random_uuid();
    tvl::download::DownloadArtifact a;
    a.id = artifact_id_;
    a.filename = "root-2.0.jar";
    a.path = layout().downloads() / (artifact_id_ + "-" + a.filename);
    tvl::test::write_file(a.path, "root jar");
    // Size and digest describe the eight bytes "root jar" written above; change the three
    // together.
    a.size = 8;
    a.sha256 = tvl::util::sha256_bytes("root jar");
    // The review finds its root project and version through this record, so an artifact id without
    // one is refused.
    TVL_ASSERT_OK(tvl::artifacts::record_with_metadata(engine(), a, {"modrinth", "PrRoot01", "GrRoot01", "Root", "2.0"}));
  }
  // Sends the built-in providers to the fake server through state_, so sites_.requests() shows
  // whether a review used the network.
  tvl::sources::Sources sources() {
    auto list = TVL_MUST(tvl::sources::providers::builtins(tvl::test::site_options(sites_, state_), {}, {}, {}));
    return tvl::sources::Sources(std::move(list), env_.runtime());
  }
  // Callers alter a copy of this valid request, so a refusal comes from the one field they
  // changed.
  dep::GraphReviewRequest request() {
    return {artifact_id_, "game_1", std::nullopt, "1.20.1", "fabric", {}};
  }

  std::string artifact_id_;
  tvl::sources::http::cache::HttpLimits limits_;
  std::shared_ptr<tvl::sources::http::cache::HttpState> state_;
  tvl::test::SiteServer sites_;
};

TEST_F(GraphReview, ChecksEveryEdgeAndProvesTheExactInstall) {
  tvl::test::write_file(game_ / "mods" / "sole.jar", "sole");
  // The manifest's path, digest and size agree with the four-byte file just written, which is what
  // lets the evidence come out as Matched.
  install("i_sole", "PrSole01", "GrSole01", "committed", "modrinth",
          fmt::format(R"([{{"path":"{}","sha256":"{}","size":4}}])", (game_ / "mods" / "sole.jar").string(),
                      tvl::util::sha256_bytes("sole")));
  const auto s = sources();
  TVL_ASSIGN_OR_FAIL(auto review, dep::review_graph(engine(), s, request(), token_));
  // There is one check per graph edge, so neither list can be shorter than the other.
  ASSERT_EQ(review.checks.size(), review.graph.edges.size());
  EXPECT_EQ(review.checks.at(0).status, dep::DependencyStatus::RecordedExact);
  // Evidence is keyed by install id, and i_sole is the only install recorded here.
  ASSERT_EQ(review.file_evidence.size(), 1u);
  EXPECT_EQ(review.file_evidence.at("i_sole").status, tvl::install_file_evidence::EvidenceStatus::Matched);
  const auto text = TVL_MUST(tvl::json::to_text(review));
  EXPECT_TRUE(text.starts_with(R"({"artifactId":")" + artifact_id_ + R"(","gameId":"game_1","excludedInstallId":null)"))
      << text;
}

TEST_F(GraphReview, AnotherAdapterIsRefusedBeforeTheNetwork) {
  // Undoes the adapter set in SetUp, leaving the rest of the request valid.
  run("UPDATE games SET adapter_slug='skyrim' WHERE id='game_1'");
  const auto s = sources();
  EXPECT_THAT(dep::review_graph(engine(), s, request(), token_),
              IsError(Kind::Unsupported, "Modrinth 传递依赖核对需要已确认 Minecraft Java 适配包的游戏"));
  EXPECT_TRUE(sites_.requests().empty());
  auto other = request();
  other.artifact_id = "not-recorded";
  // The adapter is put right again so that the unknown artifact is the reason for the next
  // refusal.
  run("UPDATE games SET adapter_slug='minecraft-java' WHERE id='game_1'");
  EXPECT_THAT(dep::review_graph(engine(), s, other, token_),
              IsError(Kind::Invalid, "下载归档没有可核对的 Modrinth 项目及版本记录"));
  // Added last, so the two refusals above can't be due to pending work. "recovery_failed" blocks a
  // review just as "applying" blocks a plain check.
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_rec", .status = "recovery_failed"}));
  EXPECT_THAT(dep::review_graph(engine(), s, request(), token_),
              IsError(Kind::Conflict, "有待处理的文件事务，暂不能核对依赖"));
  // Covers the three refusals together: none of them had sent a request.
  EXPECT_TRUE(sites_.requests().empty());
}

TEST_F(GraphReview, ASecondReviewWithTheSameIdIsRefusedWhileTheFirstWaits) {
  auto registry = std::make_shared<dep::DesktopDependencyOperations>();
  const auto s = sources();
  // Declared outside the block because the thread writes it; it's read only after join(), which
  // makes that access ordered.
  std::optional<tvl::Result<dep::GraphReview>> first_result;
  std::thread first;
  {
    // A plan holds the write lock: the first review waits for it.
    auto lock = tvl::transaction::write_lock();
    TVL_ASSIGN_OR_FAIL(auto op, registry->start(std::string("op-1")));
    // The thread gets its own copy of the token, and the copy still sees the cancel made through
    // the registry.
    const auto token = op.token();
    first = std::thread([&, token] { first_result = dep::review_graph(engine(), s, request(), token); });
    // The first request shows that the review is under way before the test goes on. The wait polls
    // every 5 ms and gives up after 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sites_.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(sites_.requests().empty());
    // The second start is refused while `op` is alive, whatever stage the first review has
    // reached.
    EXPECT_THAT(registry->start(std::string("op-1")), IsError(Kind::Conflict, "依赖核对请求 ID 正在使用"));
    EXPECT_TRUE(registry->cancel("op-1"));
    // Joined while the write lock is still held. The review can't get the lock and finish
    // normally, so it can end only by noticing the cancel.
    first.join();
  }
  ASSERT_TRUE(first_result);
  EXPECT_THAT(*first_result, IsErrorKind(Kind::Cancelled));
}

}  // namespace
