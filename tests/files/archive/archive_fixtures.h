#pragma once
// Fixtures of the archive tests: generated once per test process by
// fixtures/make_fixtures.py (real 7zz, Python's zipfile and tarfile, byte
// patching), plus small helpers around them.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "files/archive/archive.h"
#include "test_env.h"

namespace tvl::archive::test {

// The generated tree: payload/, good/, bad/.
const std::filesystem::path& fixture_dir();
std::filesystem::path good(std::string_view name);
std::filesystem::path bad(std::string_view name);

// Runs a shell command; its exit status.
int shell(const std::string& command);
// Runs a shell command and returns its standard output.
std::string shell_output(const std::string& command);
std::string quote(const std::filesystem::path& path);

// Extracts the archive with the real tools (7zz for zip and 7z, GNU tar for
// the tar family) into a fresh directory and returns the `sha256sum` of
// every extracted regular file, keyed by relative path.
std::map<std::string, std::string> sha256sum_of_extraction(const std::filesystem::path& archive);

// The machine's own behaviour (a test Env nobody changes), for runs whose
// measurements do not matter to the test.
const env::Env& system_env();

// A capture run over the whole archive: every regular member hashed.
Result<Processing> capture_all(const std::filesystem::path& archive, const env::Env& env = system_env());

// An Env reporting every absolute path on a volume whose usable space is
// `usable` bytes (the reserve added back).
std::unique_ptr<tvl::test::TestEnv> usable_space(std::uint64_t usable);

// A member data source over bytes in memory, `chunk` bytes per read.
ReadFn bytes_reader(std::string data, std::size_t chunk = 1 << 20);

}  // namespace tvl::archive::test
