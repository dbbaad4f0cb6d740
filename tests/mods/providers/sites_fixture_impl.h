#pragma once
// The fixture of the provider tests: the fake sites, a fresh HttpState (no
// start spacing: the limits have tests of their own) and the built-in
// providers over them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mods/http_cache/http_cache.h"
#include "mods/providers/builtins.h"
#include "mods/providers/provider.h"
#include "mods/sources/registry.h"
#include "result_matchers.h"
#include "site_fixture.h"
#include "site_server.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::sources::providers {

using namespace std::chrono_literals;

inline std::optional<settings::SecretText> key(std::string_view text) { return settings::SecretText(text); }

class SitesTest : public testing::Test {
 protected:
  SitesTest() {
    limits.spacing = 0ms;
    state = std::make_shared<http::cache::HttpState>(env, limits);
  }

  std::vector<SourceHandle> builtin(std::optional<settings::SecretText> curseforge = {},
                                    std::optional<settings::SecretText> nexus = {},
                                    std::optional<settings::SecretText> r7q = {}) {
    auto list = builtins(test::site_options(sites, state), std::move(curseforge), std::move(nexus), std::move(r7q));
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<SourceHandle>{};
  }
  // The one source of that id, with every key configured.
  SourceHandle keyed(std::string_view id) {
    for (auto& s : builtin(key("cf-key-1"), key("nx-key-1"), key("r7-key-1")))
      if (s->id() == id) return s;
    return nullptr;
  }
  Result<SearchResult> search(std::string_view id, const SearchQuery& q) { return keyed(id)->search(q, token); }
  std::string origin(std::string_view host) const { return sites.origin(host); }

  test::TestEnv env;
  http::cache::HttpLimits limits;
  std::shared_ptr<http::cache::HttpState> state;
  runtime::CancellationToken token;
  test::SiteServer sites;
};

// A JSON answer kept out of the response cache, so that the next case's
// answer on the same path is the one read.
inline test::Handler answer_json(std::string body, int status = 200) {
  return test::HttpServer::text(status, std::move(body), {{"Cache-Control", "no-store"}});
}

inline SearchQuery query_for(std::string_view source, std::string_view game, std::string text = "") {
  SearchQuery q;
  q.query = std::move(text);
  if (!game.empty()) q.game_ids[std::string(source)] = std::string(game);
  return q;
}

}  // namespace tvl::sources::providers
