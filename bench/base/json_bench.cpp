// modules: json
// Manifests, plans and listings are parsed and written on every scan and
// IPC reply; this measures the parser, the record readers and the writers on
// a document of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace {

namespace json = tvl::json;

// The fields mix strings, an unsigned integer, a double, a bool and a nested array, so one record
// takes the reader and writer through several value kinds.
struct Item {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  double ratio = 0;
  bool enabled = false;
  std::vector<std::string> tags;
};

// The keys here must match those json_write emits, because BM_ReadRecords reads back text that
// json_write produced.
tvl::Result<void> json_read(json::Node in, Item& out) {
  json::ObjectReader r(in, "Item");
  r.required("id", out.id).required("path", out.path).required("size", out.size);
  r.required("ratio", out.ratio).required("enabled", out.enabled).required("tags", out.tags);
  return r.finish();
}

void json_write(json::Writer& w, const Item& it) {
  w.begin_object().field("id", it.id).field("path", it.path).field("size", it.size);
  w.field("ratio", it.ratio).field("enabled", it.enabled).field("tags", it.tags).end_object();
}

// Built on the first call and shared afterwards, so callers must fetch it before their timed loop.
const std::vector<Item>& items() {
  static const std::vector<Item> v = [] {
    std::vector<Item> out;
    for (int i = 0; i < 5200; ++i) {
      // The quotes in the path and the tab in the last tag need JSON escapes, and the path also
      // holds multi-byte UTF-8. For i = 3, size is 23757, ratio is 3/7, enabled is true and the
      // last tag ends in 3.
      out.push_back(Item{"item_" + std::to_string(i) + "_0123456789abcdef",
                         "Data/Textures/\xE4\xB8\xAD\xE6\x96\x87/file \"" + std::to_string(i) + "\".dds",
                         static_cast<std::uint64_t>(i) * 7919u, i / 7.0, i % 3 == 0,
                         {"texture", "4k", "tag\t" + std::to_string(i % 17)}});
    }
    return out;
  }();
  return v;
}

const std::string& document() {
  static const std::string text = *json::to_text(items());
  return text;
}

void BM_Parse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    // The parsed value dies inside the loop body, so freeing it is timed too.
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_ReadRecords(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = json::from_text<std::vector<Item>>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords);

void BM_WriteCompact(benchmark::State& state) {
  const auto& list = items();
  for (auto _ : state) {
    auto text = json::to_text(list);
    benchmark::DoNotOptimize(text);
  }
  // The document is this same list written compactly, so its size equals the bytes each pass
  // writes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCompact);

void BM_WriteCanonical(benchmark::State& state) {
  // Parsed before the loop, so the timing covers only the canonical writer.
  const auto value = *json::parse(document());
  for (auto _ : state) {
    auto text = json::to_canonical_text(value);
    benchmark::DoNotOptimize(text);
  }
  // The rate counts the compact document's bytes, not the canonical text's own length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCanonical);

}  // namespace
