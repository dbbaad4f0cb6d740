// The search across sources over sources that block, fail and finish in any
// order, without any network.
#include "mods/sources/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

#include "mods/dependency_graph/dependency_graph.h"
#include "platform/runtime/runtime.h"
#include "result_matchers.h"

namespace tvl::sources {
namespace {

using error::Kind;
using test::IsError;

// The search behaviour is passed in as a callable, so each test decides when a search blocks,
// fails or returns, while the other operations give fixed answers. calls goes up before the
// callable runs, so a search that fails is counted too.
class FakeSource final : public ModSource {
 public:
  using Search = std::function<Result<SearchResult>(const SearchQuery&, const runtime::CancellationToken&)>;
  FakeSource(std::string id, Search search) : id_(std::move(id)), search_(std::move(search)) {}
  std::string_view id() const override { return id_; }
  SourceStatus status() const override { return SourceStatus::make(id_, SourceState::Available, ""); }
  Result<SearchResult> search(const SearchQuery& q, const runtime::CancellationToken& t) const override {
    ++calls;
    return search_(q, t);
  }
  Result<ResolveResult> resolve(const ResolveRequest&, const runtime::CancellationToken&) const override {
    ResolveResult r;
    r.status = status();
    return r;
  }
  Result<VersionListResult> list_versions(const VersionListRequest&, const runtime::CancellationToken&) const override {
    VersionListResult r;
    r.status = status();
    return r;
  }
  Result<providers::dependency_graph::DependencyGraph> dependency_graph(
      const providers::dependency_graph::DependencyGraphRequest&, const runtime::CancellationToken&) const override {
    return fail(AppError::unsupported("此来源不支持依赖图"));
  }
  // Mutable because search() is const, and atomic because searches may run on several threads at
  // once.
  mutable std::atomic<int> calls{0};

 private:
  std::string id_;
  Search search_;
};

// The id goes into both the mod and the status row, so a test can tell which source an entry came
// from in either list.
SearchResult one_hit(std::string_view id) {
  SearchResult r;
  ModSummary m;
  m.source_id = std::string(id);
  m.project_id = "p";
  r.mods.push_back(m);
  r.sources.push_back(SourceStatus::make(id, SourceState::Available, ""));
  return r;
}

class RegistryTest : public testing::Test {
 protected:
  // Two workers are fewer than the three searches that block together in the first test, so that
  // test could not finish if the searches had only these workers to run on.
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
  runtime::CancellationToken token;
};

TEST_F(RegistryTest, SearchesRunTogetherAndKeepListOrder) {
  // Each search waits until all three have started: a one-at-a-time search
  // would never get past the first.
  std::latch started(3);
  // Doubles as the turn counter: a search leaves its loop only when this equals its finish_rank,
  // so rank 0 ("c") goes first and rank 2 ("a") last.
  std::atomic<int> finished{0};
  std::vector<std::string> order;
  std::mutex mu;
  auto make = [&](std::string id, int finish_rank) {
    return std::make_shared<FakeSource>(id, [&, id, finish_rank](const SearchQuery&, const runtime::CancellationToken&) {
      started.count_down();
      started.wait();
      // Finish in the reverse of list order.
      while (finished.load() != finish_rank) std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        order.push_back(id);
      }
      // Must come after the push: as soon as the count moves on, the next search may leave its
      // loop and record itself.
      ++finished;
      return Result<SearchResult>(one_hit(id));
    });
  };
  Sources sources({make("a", 2), make("b", 1), make("c", 0)}, rt);
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(SearchQuery{}, token));
  // Confirms that the searches really ended in reverse, so the list-order checks below cannot pass
  // merely because completion order happened to match.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  std::vector<std::string> ids;
  for (const auto& s : r.sources) ids.push_back(s.source_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r.mods.size(), 3u);
  EXPECT_EQ(r.mods[0].source_id, "a");
}

TEST_F(RegistryTest, FailuresAndUnknownIds) {
  auto ok = std::make_shared<FakeSource>("ok", [](const SearchQuery&, const runtime::CancellationToken&) {
    return Result<SearchResult>(one_hit("ok"));
  });
  auto bad = std::make_shared<FakeSource>("bad", [](const SearchQuery&, const runtime::CancellationToken&) {
    return Result<SearchResult>(fail(AppError::other("remote words")));
  });
  // A second source with an id already listed is never asked.
  auto shadow = std::make_shared<FakeSource>("ok", [](const SearchQuery&, const runtime::CancellationToken&) {
    return Result<SearchResult>(one_hit("shadow"));
  });
  Sources sources({bad, ok, shadow}, rt);
  SearchQuery q;
  // Unlike the registered order, with one unknown id and one repeated. The result lists registered
  // sources in their own order (bad, ok) and puts the unknown id last. The repeated "ok" gives one
  // row and one call, and the text "remote words" is replaced by a fixed message.
  q.source_ids = {"ok", "none", "bad", "ok"};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  EXPECT_EQ(r.sources, (std::vector{
                           SourceStatus::make("bad", SourceState::Unavailable, "源请求失败；请检查网络、密钥权限或稍后重试"),
                           SourceStatus::make("ok", SourceState::Available, ""),
                           SourceStatus::make("none", SourceState::Unsupported, "未知来源"),
                       }));
  EXPECT_EQ(ok->calls.load(), 1);
  EXPECT_EQ(shadow->calls.load(), 0);
  TVL_ASSIGN_OR_FAIL(auto first, sources.provider("ok"));
  // Compares pointers because ok and shadow share an id; the one listed first must win the lookup
  // as well as the search.
  EXPECT_EQ(first.get(), ok.get());

  // One above the allowed maximum of 100. The call count stays at 1 afterwards, so the limit is
  // checked before a source is asked.
  q.limit = 101;
  EXPECT_THAT(sources.search(q, token), IsError(Kind::Invalid, "搜索分页大小必须为 1..100"));
  EXPECT_EQ(ok->calls.load(), 1);
}

TEST_F(RegistryTest, CancelledWhileASourceIsSlow) {
  std::atomic<bool> in{false};
  auto slow = std::make_shared<FakeSource>("slow", [&in](const SearchQuery&, const runtime::CancellationToken& t) {
    in = true;
    t.wait_for(std::chrono::seconds(30));
    return Result<SearchResult>(fail(AppError::cancelled()));
  });
  auto fast = std::make_shared<FakeSource>("fast", [](const SearchQuery&, const runtime::CancellationToken&) {
    return Result<SearchResult>(one_hit("fast"));
  });
  Sources sources({fast, slow}, rt);
  runtime::CancellationToken cancel;
  // Runs on another thread so that the test body is free to cancel. The lambda borrows sources and
  // cancel, and caller.get() below waits for it before they go out of scope.
  auto caller = rt.spawn_blocking([&] { return sources.search(SearchQuery{}, cancel); });
  while (!in.load()) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  auto r = caller.get();
  EXPECT_THAT(r, test::IsErrorKind(Kind::Cancelled));
  // The bound lies well under the 30 seconds that slow may wait, so a search that sat out the
  // whole wait would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tvl::sources
