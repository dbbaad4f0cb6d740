// modules: agent_attachments agent_events history db json util
// The conversation store's three hot reads against a real tool doing the
// same work in the same run:
//  - BM_image_check_vs_base64: the image check of a 64 MiB WebP data URL
//    against `base64 -d > /dev/null` of the same payload. Goal: within 2 ×.
//    "peak_rss_growth_kib" is how far the process's peak resident size rose
//    during the check (reset through /proc/self/clear_refs first): it stays
//    a few KiB whatever the image's size.
//  - BM_replay_vs_sqlite3: one 2,000-event page of a conversation's event
//    log against `sqlite3` running the same query on the same file.
//  - BM_get_conversation_vs_sqlite3: a conversation of 10,000 messages
//    against `sqlite3` running the same message query. Goals: within 2 ×.
// Each *_vs_* benchmark runs its sides in interleaved pairs (support/pairs.h,
// at least 10; TVL_BENCH_PAIRS for more) and reports the median of the
// pairs' ours / anchor as "ratio", its range, both median times and the
// load average. An anchor that cannot run ends the executable with a
// failure.
//
// The files are made once per run under $TMPDIR and removed at exit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/attachments/attachment.h"
#include "agent/events/events.h"
#include "agent/history/history.h"
#include "store/db/db.h"
#include "support/pairs.h"
#include "support/process_status.h"

namespace {

namespace fs = std::filesystem;
using tvl::bench::status_kib;

constexpr std::size_t kImageUrlBytes = std::size_t{64} << 20;
constexpr int kEvents = 2000;
constexpr int kMessages = 10000;

struct World {
  fs::path base;
  std::string data_url;
  std::optional<tvl::db::Db> db;

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-history-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    make_image();
    make_database();
  }
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // "RIFF....WEBP" then a repeating pattern, encoded to fill the URL.
  void make_image() {
    const std::string header = "data:image/webp;base64,";
    const std::size_t payload_chars = (kImageUrlBytes - header.size()) / 4 * 4;
    std::string payload = "UklGRgAAAABXRUJQ";  // RIFF, 0, WEBP
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    payload.reserve(payload_chars);
    for (std::size_t i = payload.size(); i < payload_chars; ++i) payload += kAlphabet[(i * 7) % 64];
    data_url = header + payload;
    std::ofstream(base / "payload.b64", std::ios::binary) << payload;
  }

  void make_database() {
    db.emplace(TVL_MUST(tvl::db::Db::open(base / "manager.db")));
    auto conn = db->conn();
    auto tx = TVL_MUST(conn->begin(tvl::db::TransactionMode::Immediate));
    for (const char* id : {"conv_events", "conv_messages", "conv_other"})
      TVL_MUST(conn->execute("INSERT INTO conversations(id,created_at,updated_at) VALUES(?1,'t','t')", id));
    const tvl::agent::events::Events events(*db, nullptr);
    for (int i = 0; i < kEvents * 2; ++i) {
      auto payload = tvl::json::Value::object();
      payload.add("delta", fmt::format("片段 {} of the streamed reply", i));
      payload.add("index", i);
      TVL_MUST(events.record(*conn, "turn_1", i % 2 ? "conv_other" : "conv_events", "msg_1", "delta", payload));
    }
    for (int i = 0; i < kMessages; ++i) {
      const bool user = i % 2 == 0;
      TVL_MUST(conn->execute(
          "INSERT INTO messages(id,conversation_id,role,content,tool_calls_json,created_at) VALUES(?1,?2,?3,?4,?5,'t')",
          fmt::format("msg_{:08}", i), "conv_messages", user ? "user" : "assistant",
          fmt::format("第 {} 条消息：please install the mod and report what changed", i),
          user ? std::optional<std::string>()
               : std::optional<std::string>(fmt::format(
                     R"([{{"id":"call_{}","type":"function","function":{{"name":"read_file","arguments":"{{\"path\":\"a\"}}"}}}}])",
                     i))));
    }
    TVL_MUST(tx.commit());
  }
};

World& world() {
  static World w;
  return w;
}

std::string quote(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// Ours in this process against the anchor command, in pairs.
void versus(benchmark::State& state, std::string_view name, std::string_view anchor_name,
            const std::function<void()>& ours, const std::string& anchor) {
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, name, anchor_name, [&] { return tvl::bench::seconds_of(ours); },
        [&] { return tvl::bench::shell_seconds(anchor); }, {.pairs = tvl::bench::pair_count(10)});
}

void BM_image_check_vs_base64(benchmark::State& state) {
  auto& w = world();
  const auto command = fmt::format("base64 -d < {} > /dev/null", quote(w.base / "payload.b64"));
  versus(
      state, "image check", "base64 -d", [&] { TVL_MUST(tvl::agent::attachments::validate_image("x", w.data_url)); },
      command);
  // The peak resident size while one more check runs, above what the URL
  // itself already holds.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  TVL_MUST(tvl::agent::attachments::validate_image("x", w.data_url));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(status_kib("VmHWM:") - before);
}

void BM_replay_vs_sqlite3(benchmark::State& state) {
  auto& w = world();
  const tvl::agent::events::Events events(*w.db, nullptr);
  const auto command = fmt::format(
      "sqlite3 {} \"SELECT seq,turn_id,conversation_id,message_id,kind,payload_json,created_at FROM agent_events "
      "WHERE conversation_id='conv_events' AND seq>0 ORDER BY seq LIMIT 2000\" > /dev/null",
      quote(w.base / "manager.db"));
  versus(
      state, "replay", "sqlite3",
      [&] {
        auto page = TVL_MUST(events.replay("conv_events", 0, 2000));
        if (page.size() != kEvents) std::exit(1);
        benchmark::DoNotOptimize(page);
      },
      command);
}

void BM_get_conversation_vs_sqlite3(benchmark::State& state) {
  auto& w = world();
  const tvl::history::History history(*w.db);
  const auto command = fmt::format(
      "sqlite3 {} \"SELECT id,role,content,reasoning,tool_calls_json,tool_call_id,attachments_json,origin_json "
      "FROM messages WHERE conversation_id='conv_messages' ORDER BY rowid\" > /dev/null",
      quote(w.base / "manager.db"));
  versus(
      state, "get_conversation", "sqlite3",
      [&] {
        auto detail = TVL_MUST(history.get_conversation("conv_messages"));
        if (detail.messages.size() != kMessages) std::exit(1);
        benchmark::DoNotOptimize(detail);
      },
      command);
}

}  // namespace

BENCHMARK(BM_image_check_vs_base64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_replay_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_get_conversation_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
