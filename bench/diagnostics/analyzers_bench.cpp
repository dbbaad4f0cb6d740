// modules: diagnostics_fabric_manifest diagnostics_bg3
// The game analyzers' untrusted-input readers against the system tools
// that set their bar, each pair run in turn (support/pairs.h), ratio ours /
// anchor: the manifests of 500 mod JARs against one `unzip -p '<dir>/*.jar'
// fabric.mod.json` (unzip expands the pattern itself, so this is one
// process over all JARs rather than 500 process starts; goal: at most 0.5),
// and a 1 MiB "modsettings.lsx" inspected kLsxPasses times against one
// `xmllint --noout` given the file kLsxPasses times (goal: at most 3). Ours
// stays in this process: the readers run inside the application, and the
// anchors' one process start is a small part of their time.
//
// The JARs are written once per process by the tests' generator (Python's
// zipfile) in $TMPDIR (or /tmp) and removed at exit. Run on an otherwise
// idle machine with a warm page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics_bg3/bg3.h"
#include "diagnostics/diagnostics_fabric_manifest/manifest.h"
#include "support/pairs.h"

namespace fs = std::filesystem;
using namespace tvl;

namespace {

constexpr int kJars = 500;
constexpr std::size_t kLsxBytes = 1 << 20;
constexpr int kLsxPasses = 20;

struct Inputs {
  fs::path dir;
  fs::path jars;
  fs::path lsx;
  std::string lsx_text;

  Inputs() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp ? tmp : "/tmp") / fmt::format("tvl-analyzers-bench-{}", ::getpid());
    jars = dir / "mods";
    fs::create_directories(jars);
    // 500 JARs of a typical shape: a manifest beside a few dozen classes.
    constexpr std::string_view script = R"PY(
import json, os, sys, zipfile
folder, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    with zipfile.ZipFile(os.path.join(folder, "mod-%03d.jar" % n), "w", zipfile.ZIP_DEFLATED) as z:
        for c in range(40):
            z.writestr("com/example/mod%d/C%d.class" % (n, c), bytes(range(256)) * 8)
        z.writestr("fabric.mod.json", json.dumps({"schemaVersion": 1, "id": "mod-%03d" % n,
            "version": "1.0.%d" % n, "name": "Mod %d" % n, "depends": {"fabricloader": ">=0.15"}}, indent=2))
)PY";
    const fs::path py = dir / "make.py";
    std::ofstream(py) << script;
    if (std::system(fmt::format("python3 '{}' '{}' {}", py.string(), jars.string(), kJars).c_str()) != 0)
      std::abort();

    // A mod-settings file of 1 MiB: a long mods list and its order.
    std::string mods, order;
    for (int i = 0; text_size(mods, order) < kLsxBytes - 4096; ++i) {
      const std::string uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
      mods += fmt::format(
          "          <node id=\"ModuleShortDesc\">\n"
          "            <attribute id=\"Folder\" type=\"LSString\" value=\"Mod{}\"/>\n"
          "            <attribute id=\"Name\" type=\"LSString\" value=\"Mod {}\"/>\n"
          "            <attribute id=\"UUID\" type=\"FixedString\" value=\"{}\"/>\n"
          "          </node>\n",
          i, i, uuid);
      order += fmt::format(
          "          <node id=\"Module\">\n"
          "            <attribute id=\"UUID\" type=\"FixedString\" value=\"{}\"/>\n"
          "          </node>\n",
          uuid);
    }
    lsx_text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<save>\n  <version major=\"4\" minor=\"7\"/>\n"
        "  <region id=\"ModuleSettings\">\n    <node id=\"root\">\n      <children>\n"
        "        <node id=\"ModOrder\">\n          <children>\n{}          </children>\n        </node>\n"
        "        <node id=\"Mods\">\n          <children>\n{}          </children>\n        </node>\n"
        "      </children>\n    </node>\n  </region>\n</save>\n",
        order, mods);
    lsx = dir / "modsettings.lsx";
    std::ofstream(lsx, std::ios::binary) << lsx_text;
  }
  static std::size_t text_size(const std::string& a, const std::string& b) { return a.size() + b.size(); }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void BM_JarManifests_vs_unzip(benchmark::State& state) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(inputs().jars)) files.push_back(e.path());
  int present = 0;
  const auto ours = [&] {
    present = 0;
    const double s = bench::seconds_of([&] {
      for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        const auto m = diagnostics::fabric_manifest::inspect(fd, static_cast<std::uint64_t>(st.st_size));
        present += m.outcome == diagnostics::fabric_manifest::Outcome::Present;
        ::close(fd);
      }
    });
    return present == kJars ? s : -1;
  };
  const std::vector<std::string> unzip = {"unzip", "-p", (inputs().jars / "*.jar").string(), "fabric.mod.json"};
  for (auto _ : state)
    if (!bench::run_pairs(state, "jar manifests", "unzip -p", ours, [&] { return bench::process_seconds(unzip); }))
      return;
  state.counters["jars"] = present;
}

void BM_InspectModSettings_vs_xmllint(benchmark::State& state) {
  const std::string& text = inputs().lsx_text;
  const auto ours = [&] {
    bool ok = true;
    const double s = bench::seconds_of([&] {
      for (int i = 0; i < kLsxPasses; ++i) {
        auto r = diagnostics::bg3::inspect(text);
        ok = ok && std::holds_alternative<std::vector<diagnostics::bg3::Finding>>(r);
        benchmark::DoNotOptimize(r);
      }
    });
    return ok ? s : -1;
  };
  std::vector<std::string> xmllint = {"xmllint", "--noout"};
  for (int i = 0; i < kLsxPasses; ++i) xmllint.push_back(inputs().lsx.string());
  for (auto _ : state)
    if (!bench::run_pairs(state, "modsettings", "xmllint --noout", ours,
                          [&] { return bench::process_seconds(xmllint); }))
      return;
  state.counters["passes"] = kLsxPasses;
  state.SetBytesProcessed(static_cast<std::int64_t>(kLsxPasses * text.size()));
}

BENCHMARK(BM_JarManifests_vs_unzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_InspectModSettings_vs_xmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
