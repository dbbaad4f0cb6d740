#pragma once
// An engine over a real "manager.db", a game folder to identify, and a fake
// web search that counts its calls, answers canned hits and can run a step
// of the test while it "searches" (change the folder, check the locks).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "mods/game_identity/evidence.h"
#include "mods/game_identity/search.h"
#include "mods/game_identity/snapshot.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::game_identity::testing {

namespace fs = std::filesystem;
namespace ws = sources::web_search;

inline constexpr std::string_view kMoreMessage = "Bing 网页摘要仅供参考。可使用 next_cursor 继续读取。";

struct FakeSearch {
  ws::SearchPage answer{ws::WebSearchStatus::Available, std::string(kMoreMessage),
                        {{"Alpha Game", "https://alpha.example.com/", "An alpha."},
                              {"Alpha Wiki", "https://wiki.example.org/alpha", "About alpha."}}};
  std::function<void(const ws::WebSearchQuery&)> during;
  std::vector<ws::WebSearchQuery> queries;

  WebSearch fn() {
    return [this](const ws::WebSearchQuery& q) -> Result<ws::SearchPage> {
      queries.push_back(q);
      if (during) during(q);
      return answer;
    };
  }
  std::size_t calls() const { return queries.size(); }
};

class IdentityTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(base_ / "home");
    env_.set_home(base_ / "home");
    test::write_file(game_ / "alpha.exe", "x");
    env_.freeze();
  }
  std::string fingerprint() { return TVL_MUST(snapshot(engine(), game_.string())).fingerprint; }
  Result<GameIdentitySearch> search(std::string_view query = "Alpha game",
                                    std::string_view confirmation = kSearchConfirmation,
                                    std::optional<std::string> expected = std::nullopt) {
    return search_with(engine(), game_.string(), expected ? *expected : fingerprint(), query, confirmation, cancel_,
                       fake_.fn());
  }
  Result<GameIdentitySearch> load(std::string_view id) {
    auto conn = db().conn();
    return load_evidence(env_, *conn, id);
  }
  // id, invalidated of every stored search, in id order.
  std::vector<std::pair<std::string, std::int64_t>> table() {
    auto conn = db().conn();
    std::vector<std::pair<std::string, std::int64_t>> out;
    using Row = std::tuple<std::string, std::int64_t>;
    for (const auto& [id, invalidated] :
         TVL_MUST(conn->query_all<Row>("SELECT id, invalidated FROM game_identity_searches ORDER BY id"))) {
      out.emplace_back(id, invalidated);
    }
    return out;
  }
  FakeSearch fake_;
  runtime::CancellationToken cancel_;
};

}  // namespace tvl::game_identity::testing
