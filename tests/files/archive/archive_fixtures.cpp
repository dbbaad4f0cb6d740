/*
 * Builds the archive test fixtures once per process and gives tests the helpers to compare the
 * engine with real tools. Lookups under good/ and bad/ go through fixture_dir(), so the first of
 * them runs the Python generator and later ones reuse its tree. The extraction helper shells out
 * to tar or 7zz and hashes the result with sha256sum, while capture_all() sends the same archive
 * through the project's own processing, giving two independent sets of digests.
 */
#include "archive_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tvl::archive::test {

namespace fs = std::filesystem;

// An embedded single quote closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

const fs::path& fixture_dir() {
  static std::once_flag once;
  static std::unique_ptr<tvl::test::TempDir> dir;
  static fs::path out;
  std::call_once(once, [] {
    dir = std::make_unique<tvl::test::TempDir>("tvl-archive-fixtures-");
    out = dir->path() / "fx";
    const fs::path script = tvl::test::source_dir() / "tests/files/archive/fixtures/make_fixtures.py";
    const int rc = shell(fmt::format("python3 {} {} >/dev/null", quote(script), quote(out)));
    // Aborting ends the whole process, so no test runs against a missing or half-written tree.
    if (rc != 0) {
      std::fprintf(stderr, "fixture generation failed (%d)\n", rc);
      std::abort();
    }
  });
  return out;
}

fs::path good(std::string_view name) { return fixture_dir() / "good" / std::string(name); }
fs::path bad(std::string_view name) { return fixture_dir() / "bad" / std::string(name); }

std::map<std::string, std::string> sha256sum_of_extraction(const fs::path& archive) {
  // Numbers the target directories extract-1, extract-2 and so on, so files of an earlier
  // extraction never enter this map.
  static int counter = 0;
  const fs::path dest = fixture_dir() / fmt::format("extract-{}", ++counter);
  fs::create_directories(dest);
  const std::string name = archive.filename().string();
  const bool tar = name.find(".tar") != std::string::npos;
  if (tar)
    shell(fmt::format("tar -xf {} -C {} 2>/dev/null", quote(archive), quote(dest)));
  else
    shell(fmt::format("7zz x -y -bd -o{} {} >/dev/null 2>&1", quote(dest), quote(archive)));
  std::map<std::string, std::string> out;
  std::istringstream lines(
      shell_output(fmt::format("cd {} && find . -type f -print0 | xargs -0 -r sha256sum", quote(dest))));
  std::string line;
  while (std::getline(lines, line)) {
    // A line holds 64 hex digits, two separator characters and the path from offset 66, so 67 is
    // the shortest with a path.
    if (line.size() < 67) continue;
    std::string path = line.substr(66);
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    out[path] = line.substr(0, 64);
  }
  return out;
}

const env::Env& system_env() {
  static const tvl::test::TestEnv env;
  return env;
}

Result<Processing> capture_all(const fs::path& archive, const env::Env& env) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(fs::absolute(archive)));
  const std::string format = TVL_TRY(detect_format_from(archive, fd.get()));
  const std::uint64_t limit = TVL_TRY(disk_space_for(archive, env));
  auto processing = TVL_TRY(Processing::create(std::nullopt, std::nullopt, limit, runtime::CancellationToken(), env));
  return process_with_capture(fd.get(), format, std::move(processing), CaptureMap{}, std::nullopt);
}

std::unique_ptr<tvl::test::TestEnv> usable_space(std::uint64_t usable) {
  // available − max(available / 20, 64 MiB) = usable, for usable < 1.2 GiB
  auto env = std::make_unique<tvl::test::TestEnv>();
  // The twentieth overtakes 64 MiB only above 1.25 GiB available; below that, adding the constant
  // reserve yields exactly `usable`.
  env->set_free_space("/", usable + safe_fs::kMinimumReserve);
  return env;
}

ReadFn bytes_reader(std::string data, std::size_t chunk) {
  // Shared state keeps one read position across copies of the returned reader.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, chunk](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    auto& [bytes, pos] = *state;
    // At the end of the data the minimum is 0, which signals end of input.
    const std::size_t n = std::min({buffer.size(), bytes.size() - pos, chunk});
    std::memcpy(buffer.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  };
}

}  // namespace tvl::archive::test
