// modules: commands db env runtime
// The MCP page's server list against a real tool doing the same work in the
// same run (support/pairs.h):
//  - BM_mcp_list_vs_sqlite3: `mcp_list` through the dispatcher over 200
//    configured servers (100 of them declared by 20 adapter packages, half
//    of the packages disabled, so 150 rows are visible) against one
//    `sqlite3` process selecting the same visible rows, joined with
//    `plugins` for the visibility rule, in the answer's order, on the same
//    file. Goal: within 3 ×.
// Ours is the whole command as the page's call runs it (the frame, the
// query, the conversion of each row and the JSON answer), timed in-process:
// the list is a call inside the running application, whose start-up belongs
// to no listing; the anchor's process start is therefore on its side.
//
// The files are made once per run under $TMPDIR and removed at exit.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "support/command_world.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kManual = 100;
constexpr int kPackages = 20;
constexpr int kPerPackage = 5;
constexpr std::size_t kVisible = kManual + kPackages / 2 * kPerPackage;

// The statement the list runs, as it runs it.
constexpr std::string_view kListSql =
    "SELECT id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,credential_url,plugin_slug,"
    "description FROM mcp_servers WHERE (plugin_slug IS NULL OR EXISTS ( SELECT 1 FROM plugins WHERE "
    "plugins.slug=mcp_servers.plugin_slug AND plugins.enabled=1 AND plugins.validated=1 )) ORDER BY builtin "
    "DESC,name,id;";

struct World : tvl::bench::CommandWorld {

  World() : CommandWorld("tvl-mcp-list-bench") {
    auto db = TVL_MUST(tvl::db::Db::open(base / "manager.db"));
    {
      auto conn = db.conn();
      auto tx = TVL_MUST(conn->begin(tvl::db::TransactionMode::Immediate));
      // Rows of the sizes a real configuration has: a launcher with a few
      // arguments, a description, a secret binding.
      const auto insert = [&](const std::string& id, const std::string& name, bool builtin,
                              std::optional<std::string> slug, bool http) {
        TVL_MUST(conn->execute(
            "INSERT INTO mcp_servers(id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,"
            "created_at,credential_url,plugin_slug,description) VALUES(?1,?2,?3,?4,?5,?6,?7,NULL,?8,?9,"
            "'2025-01-01T00:00:00.000Z',?10,?11,?12)",
            id, name, http ? "streamable_http" : "stdio",
            http ? std::optional<std::string>() : std::optional<std::string>("npx"),
            http ? std::string("[]") : fmt::format(R"(["-y","@example/{}-mcp@1.2.3","--stdio"])", id),
            http ? std::optional<std::string>(fmt::format("https://{}.example.com/mcp", id)) : std::nullopt,
            http ? std::string("{}") : fmt::format(R"({{"{}_API_KEY":"mcp.{}.key"}})", "SERVICE", id),
            id.size() % 3 != 0, builtin, std::optional<std::string>("https://example.com/keys"), slug,
            fmt::format("Tools of {} for the agent, with a sentence of description.", name)));
      };
      for (int p = 0; p < kPackages; ++p) {
        const auto slug = fmt::format("pack-{:02}", p);
        TVL_MUST(conn->execute(
            "INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
            "created_at,updated_at) VALUES(?1,?1,'G','1.0.0','external',?2,1,?3,'{}','t','t')",
            slug, p % 2 == 0, (base / "plugins" / slug).string()));
        for (int s = 0; s < kPerPackage; ++s)
          insert(fmt::format("{}-server-{}", slug, s), fmt::format("Declared {:02}/{}", p, s), false, slug, s % 2);
      }
      for (int i = 0; i < kManual; ++i)
        insert(fmt::format("server_{:03}", (i * 37) % kManual), fmt::format("Server {:03}", (i * 53) % kManual),
               i % 12 == 0, std::nullopt, i % 4 == 0);
      TVL_MUST(tx.commit());
    }
    auto services = std::make_shared<tvl::commands::AppServices>();
    services->env = env.get();
    services->db = std::make_shared<tvl::db::Db>(db);
    states->manage(services);
    serve();
  }

  // One call, answered inline; its answer, or none when it failed.
  std::optional<std::string> list() const {
    std::optional<std::string> out;
    tvl::commands::Invocation inv;
    inv.command = "mcp_list";
    inv.resolve = [&out](tvl::commands::Reply r) {
      if (r.ok) out = std::move(r.json);
    };
    dispatcher->dispatch(std::move(inv));
    return out;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_mcp_list_vs_sqlite3(benchmark::State& state) {
  auto& w = world();
  // The answer is checked once, outside the timing: every visible row.
  {
    const auto answer = w.list();
    const auto parsed = tvl::json::parse(answer.value_or(""));
    if (!parsed || !parsed->is_array() || parsed->items().size() != kVisible) {
      fmt::print(stderr, "mcp_list answered {}\n", answer.value_or("an error"));
      std::exit(1);
    }
  }
  const std::vector<std::string> anchor = {"sqlite3", (w.base / "manager.db").string(), std::string(kListSql)};
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "mcp_list", "sqlite3",
        [&] {
          bool ok = false;
          const double s = tvl::bench::seconds_of([&] { ok = w.list().has_value(); });
          return ok ? s : -1.0;
        },
        [&] { return tvl::bench::process_seconds(anchor); });
  }
}

}  // namespace

BENCHMARK(BM_mcp_list_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
