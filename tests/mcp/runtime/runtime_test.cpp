// The runtime archive: first use, reuse, refusals, and the process
// commands built on the prepared root. Archives are made by Python's zipfile
// (stub programs, a link entry, a climbing name, a missing file); one test
// runs the archive the build made.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "mcp/config/presets.h"
#include "mcp/runtime/launch_runtime.h"
#include "mcp/runtime/runtime.h"
#include "mcp/runtime/search_runtime.h"
#include "platform/process/process.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::mcp::runtime {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// One archive member. A name ending in "/" becomes a directory, and for a link `data` holds the
// target path and `mode` is ignored.
struct Entry {
  std::string name;
  std::string data;
  int mode = 0644;  // 0: no Unix mode recorded
  bool link = false;
};

// Writes `entries` into a zip at `path`, in order, with Python's zipfile.
void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  // The entries travel to the script as JSON on its standard input, so names and contents with
  // quotes or newlines need no escaping on the command line.
  std::string spec;
  json::Writer w(spec);
  w.begin_array();
  for (const auto& e : entries)
    w.begin_object().field("name", e.name).field("data", e.data).field("mode", e.mode).field("link", e.link).end_object();
  w.end_array();
  ASSERT_TRUE(w.finish());
  // The Unix mode sits in the upper 16 bits of external_attr, with create_system 3 for Unix: a
  // file with mode 0755 gets 0o100755 << 16. A link gets type 0o120000, and mode 0 sets no
  // attributes here. The list is written as given, so a repeated name ends up in the archive
  // twice.
  const char* script =
      "import sys, json, zipfile\n"
      "entries = json.loads(sys.stdin.read())\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for e in entries:\n"
      "        info = zipfile.ZipInfo(e['name'])\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        if e['link']:\n"
      "            info.create_system = 3\n"
      "            info.external_attr = (0o120777 << 16)\n"
      "        elif e['mode']:\n"
      "            info.create_system = 3\n"
      "            kind = 0o040000 if e['name'].endswith('/') else 0o100000\n"
      "            info.external_attr = ((kind | e['mode']) << 16)\n"
      "        z.writestr(info, e['data'])\n";
  process::Command python("python3");
  python.search_path(true).arg("-c").arg(script).arg(path.native());
  auto out = process::run(python, spec);
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_TRUE(out->status.success()) << out->err;
}

// Stub files that are enough for every selector used in these tests. node, uv and uvx are given
// mode 0 on purpose, so their execute permission after unpacking can't come from the archive;
// bin/tool brings its own.
std::vector<Entry> layout() {
  return {
      {"bin/", "", 0755},
      {"bin/node", "#!/bin/sh\necho node-stub \"$@\"\n", 0},
      {"bin/uv", "#!/bin/sh\nexit 1\n", 0},
      {"bin/uvx", "#!/bin/sh\nexit 1\n", 0},
      {"npm/bin/npx-cli.js", "// npx\n"},
      {"npm/bin/npm-cli.js", "// npm\n"},
      {"bin/node_modules/playwright-core/cli.js", "// cli\n"},
      {"bin/node_modules/playwright-core/package.json", "{}\n"},
      {"bin/node_modules/playwright-core/index.js", "// index\n"},
      {"bin/bing-search.cjs", "// search\n"},
      {"bin/tool", "#!/bin/sh\n", 0755},
  };
}

std::string file_sha256(const fs::path& p) { return util::sha256_bytes(test::read_file(p)); }

class Runtime : public ::testing::Test {
 protected:
  Runtime() {
    // Only the private parent is made here, with its mode set explicitly because
    // create_directories follows the umask. The mcp-runtime directory below it is left for
    // prepare_root to create.
    fs::create_directories(dir.path() / "app" / "private");
    ::chmod((dir.path() / "app" / "private").c_str(), 0700);
  }
  fs::path archive() const { return dir.path() / "runtime.zip"; }
  fs::path root() const { return dir.path() / "app" / "private" / "mcp-runtime"; }
  // The digest is taken from the file as it is at this call. After the archive is replaced, a new
  // object is needed to see the new digest.
  McpRuntime runtime_for(const fs::path& zip) const {
    return McpRuntime::with_digest(zip, root(), file_sha256(zip));
  }
  // With the error_code overload a missing root gives an empty list instead of an exception, so
  // "nothing was created" and "nothing was left" compare alike. Sorting is needed because
  // directory order is unspecified.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before `rt`, so it is destroyed after it and the directory outlasts the runtime's
  // workers.
  test::TempDir dir;
  tvl::runtime::Runtime rt{{.workers = 2}};
  tvl::runtime::CancellationToken token;
};

TEST_F(Runtime, FirstUseUnpacksOnceAndReusesTheDirectory) {
  make_zip(archive(), layout());
  const auto digest = file_sha256(archive());
  auto runtime = runtime_for(archive());
  TVL_ASSIGN_OR_FAIL(auto prepared, runtime.prepare_root(rt, token, Selector::Bing));
  EXPECT_EQ(prepared, root() / digest);
  // The digest directory is the only entry, so no staging directory is left beside it.
  EXPECT_EQ(root_entries(), std::vector<std::string>{digest});
  for (const char* name : {"bin/node", "bin/uv", "bin/uvx", "bin/tool"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((prepared / name).c_str(), &st), 0);
    // All four end up at 0700, whether the archive stored no execute permission (node, uv, uvx) or
    // 0755 (tool). The script checked below was stored as 0644 and must not become executable.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  struct stat st {};
  ASSERT_EQ(::stat((prepared / "npm/bin/npx-cli.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // A second start reuses the directory without writing to it; a replaced
  // archive gets a directory of its own beside it.
  const auto before = fs::last_write_time(prepared / "bin/node");
  TVL_ASSIGN_OR_FAIL(auto again, runtime_for(archive()).prepare_root(rt, token, Selector::Root));
  EXPECT_EQ(again, prepared);
  EXPECT_EQ(fs::last_write_time(prepared / "bin/node"), before);
  auto entries = layout();
  // One more entry changes the archive's bytes and with them the digest, which names the
  // directory. The first directory is not removed, hence two entries at the end.
  entries.push_back({"extra.txt", "new"});
  make_zip(archive(), entries);
  TVL_ASSIGN_OR_FAIL(auto second, runtime_for(archive()).prepare_root(rt, token, Selector::Root));
  EXPECT_NE(second, prepared);
  EXPECT_EQ(root_entries().size(), 2u);
}

// The client starts its launcher commands and the browser server through
// the same prepared root and commands.
TEST_F(Runtime, TheClientsLaunchRuntimeUsesThePreparedRoot) {
  make_zip(archive(), layout());
  const auto launch = launch_runtime(runtime_for(archive()), rt);
  TVL_ASSIGN_OR_FAIL(auto prepared, launch->prepare_root(token));
  EXPECT_EQ(prepared, root() / file_sha256(archive()));
  TVL_ASSIGN_OR_FAIL(auto npx, launch->bundled_command(prepared, client::Launcher::Npx, std::string("/usr/bin")));
  // The same command built directly serves as the reference: program, arguments and environment
  // changes must all agree with what the launch runtime returns.
  TVL_ASSIGN_OR_FAIL(auto direct, bundled_command(Launcher::Npx, prepared, std::string("/usr/bin")));
  EXPECT_EQ(npx.program(), direct.program());
  EXPECT_EQ(npx.arguments(), direct.arguments());
  EXPECT_EQ(npx.env_changes(), direct.env_changes());
  TVL_ASSIGN_OR_FAIL(auto uvx, launch->bundled_command(prepared, client::Launcher::Uvx, std::nullopt));
  EXPECT_EQ(uvx.program(), prepared / "bin" / "uvx");
  TVL_EXPECT_OK(launch->verify_files({prepared / "bin" / "node"}));
  EXPECT_FALSE(launch->verify_files({prepared / "bin" / "missing"}));

  tvl::runtime::CancellationToken cancelled;
  // The root is already prepared at this point, so the refusal comes from the token and not from
  // work that was interrupted.
  cancelled.cancel();
  EXPECT_THAT(launch->prepare_root(cancelled), IsError(Kind::Cancelled, ::testing::_));
}

TEST_F(Runtime, RefusedArchivesLeaveNoStagingOrDigestDirectory) {
  // Adds one entry at the end of the valid layout, so each case differs from a good archive in a
  // single point.
  auto with = [](Entry extra) {
    auto e = layout();
    e.push_back(std::move(extra));
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Kind kind;
    // Left empty where only the error kind is checked, as for the repeated name.
    std::string message;
  };
  auto missing = layout();
  std::erase_if(missing, [](const Entry& e) { return e.name == "npm/bin/npm-cli.js"; });
  const std::vector<Case> cases = {
      {"link entry", with({"bin/link", "/etc/passwd", 0, true}), Kind::UnsafeArchive, "内置运行时不允许包含符号链接"},
      {"climbing name", with({"../x", "x"}), Kind::UnsafeArchive, "路径穿越条目: ../x"},
      {"missing file", missing, Kind::Other, "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"},
      {"same name twice", with({"npm/bin/npm-cli.js", "again"}), Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = dir.path() / fmt::format("{}.zip", c.entries.size());
    make_zip(zip, c.entries);
    auto prepared = runtime_for(zip).prepare_root(rt, token, Selector::Root);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), c.kind) << prepared.error().debug();
    if (!c.message.empty()) {
      EXPECT_THAT(prepared, IsError(c.kind, c.message));
    }
    // Also holds if the root was never created, because root_entries() returns an empty list then.
    EXPECT_EQ(root_entries(), std::vector<std::string>{});
    // The file name comes from the entry count, and three cases have 11 + 1 = 12 entries and share
    // 12.zip. Removing it gives each case a fresh file.
    fs::remove(zip);
  }
}

TEST_F(Runtime, ArchiveOtherThanTheRecordedOneIsNotUnpacked) {
  make_zip(archive(), layout());
  auto runtime = McpRuntime::with_digest(archive(), root(), std::string(64, '0'));
  EXPECT_THAT(runtime.prepare_root(rt, token, Selector::Root), IsError(Kind::Denied, ::testing::HasSubstr("校验值")));
  // Not even the root exists, so the digest is compared before anything is created on disk.
  EXPECT_FALSE(fs::exists(root()));
  // A missing archive is reported as NotFound whatever digest was given, and a default-constructed
  // runtime, which has no archive at all, gets a message of its own.
  EXPECT_THAT(McpRuntime::with_digest(dir.path() / "absent.zip", root(), "x").prepare_root(rt, token, Selector::Root),
              IsError(Kind::NotFound, "缺少内置 MCP 运行时资源，请重新安装应用；从源码运行时请先准备运行时资源。"));
  EXPECT_THAT(McpRuntime().prepare_root(rt, token, Selector::Root),
              IsError(Kind::NotFound, "未配置应用内置的 MCP 启动程序"));
}

TEST_F(Runtime, DamagedOrRedirectedExtractionIsRefusedAndNotRepaired) {
  make_zip(archive(), layout());
  TVL_ASSIGN_OR_FAIL(auto prepared, runtime_for(archive()).prepare_root(rt, token, Selector::Root));
  fs::remove(prepared / "npm/bin/npm-cli.js");
  // Run twice because a first call that quietly unpacked the file again would let the second one
  // succeed. The check after the loop confirms that the file is still missing.
  for (int i = 0; i < 2; ++i)
    EXPECT_THAT(runtime_for(archive()).prepare_root(rt, token, Selector::Root),
                IsError(Kind::Other, "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));
  EXPECT_FALSE(fs::exists(prepared / "npm/bin/npm-cli.js"));

  // The missing file is put back first, so the link made next is the only thing wrong with the
  // directory.
  test::write_file(prepared / "npm/bin/npm-cli.js", "// npm\n");
  // A runtime file redirected by a link to a copy elsewhere.
  fs::copy_file(prepared / "bin/uv", dir.path() / "uv-copy");
  fs::remove(prepared / "bin/uv");
  // The link leads to an identical copy, so the refusal is about the redirection and not about the
  // content.
  fs::create_symlink(dir.path() / "uv-copy", prepared / "bin/uv");
  EXPECT_THAT(runtime_for(archive()).prepare_root(rt, token, Selector::Root),
              IsError(Kind::Other, "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));
  fs::remove(prepared / "bin/uv");
  fs::copy_file(dir.path() / "uv-copy", prepared / "bin/uv");
  const auto copy = dir.path() / "copy";
  fs::copy(prepared, copy, fs::copy_options::recursive);
  fs::remove_all(prepared);
  // The digest directory itself is now a link to a complete copy. This is a different refusal from
  // that of a redirected file inside it: kind Denied, with its own message.
  fs::create_directory_symlink(copy, prepared);
  EXPECT_THAT(runtime_for(archive()).prepare_root(rt, token, Selector::Root),
              IsError(Kind::Denied, "内置运行时缓存被重定向"));
}

TEST_F(Runtime, CancelledTokenWinsEvenWhenPrepared) {
  make_zip(archive(), layout());
  auto runtime = runtime_for(archive());
  // Prepared once with a live token, so the call below has nothing left to unpack and still has to
  // honour the cancelled one.
  TVL_ASSERT_OK(runtime.prepare_root(rt, token, Selector::Root));
  tvl::runtime::CancellationToken fired;
  fired.cancel();
  EXPECT_THAT(runtime.prepare_root(rt, fired, Selector::Root), IsError(Kind::Cancelled, ::testing::_));
}

TEST(Launcher, NamesCompareAsWholeTextsIgnoringAsciiCase) {
  // The name must match as a whole: a path ending in npx is not a launcher, and uvx.cmd is refused
  // although npx.cmd is accepted.
  const std::vector<std::pair<std::string, std::optional<Launcher>>> cases = {
      {"npx", Launcher::Npx},      {"NPX", Launcher::Npx},      {"Npx.Cmd", Launcher::Npx},
      {"npx.exe", Launcher::Npx},  {"uvx", Launcher::Uvx},      {"UVX.exe", Launcher::Uvx},
      {"uvx.cmd", std::nullopt},   {"node", std::nullopt},      {"/usr/bin/npx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(launcher_from_command(text), want);
  }
}

std::map<std::string, std::optional<std::string>> env_of(const process::Command& c) { return c.env_changes(); }

TEST(Commands, EnvironmentsAreClearedAndRebuilt) {
  // The directory need not exist, because the commands are built and inspected but not started.
  const fs::path root = "/opt/rt";
  TVL_ASSIGN_OR_FAIL(auto alone, bundled_command(Launcher::Npx, root, std::nullopt));
  EXPECT_TRUE(alone.env_cleared());
  EXPECT_EQ(alone.program(), root / "bin/node");
  EXPECT_EQ(alone.arguments(), std::vector<std::string>{"/opt/rt/npm/bin/npx-cli.js"});
  EXPECT_EQ(env_of(alone), (std::map<std::string, std::optional<std::string>>{
                               {"PATH", "/opt/rt/bin"},
                               {"npm_config_registry", std::string(config::npm_registry_mirror())}}));
  // The given PATH is appended after the bundled bin directory, so bundled programs are found
  // first. Without one, as above, PATH is that directory alone.
  TVL_ASSIGN_OR_FAIL(auto uvx, bundled_command(Launcher::Uvx, root, std::string("/usr/bin:/bin")));
  EXPECT_EQ(uvx.program(), root / "bin/uvx");
  EXPECT_EQ(env_of(uvx), (std::map<std::string, std::optional<std::string>>{
                             {"PATH", "/opt/rt/bin:/usr/bin:/bin"},
                             {"UV_DEFAULT_INDEX", std::string(config::python_index_mirror())}}));
  // A colon separates PATH entries, so a root containing one would be read as two directories,
  // /opt/a and b/bin. It is refused instead.
  EXPECT_THAT(bundled_command(Launcher::Npx, "/opt/a:b", std::nullopt),
              IsError(Kind::Invalid, "内置运行时路径无法加入子进程 PATH"));

  const std::map<std::string, std::string> process_vars = {
      {"PATH", "/bin"}, {"HOME", "/home/u"}, {"DISPLAY", ":1"}, {"HTTPS_PROXY", "http://proxy"}, {"SECRET", "x"}};
  // Stands in for the process environment, so the expected values do not depend on the machine
  // running the test.
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = process_vars.find(std::string(name));
    if (it == process_vars.end()) return std::nullopt;
    return it->second;
  };
  auto node = browser_node(root, "bin/bing-search.cjs", lookup);
  EXPECT_TRUE(node.env_cleared());
  EXPECT_EQ(node.arguments(), (std::vector<std::string>{"--no-global-search-paths", "/opt/rt/bin/bing-search.cjs"}));
  // Only PATH, HOME and DISPLAY pass through. HTTPS_PROXY and SECRET are offered by the lookup and
  // must not reach the child.
  EXPECT_EQ(env_of(node), (std::map<std::string, std::optional<std::string>>{
                              {"PATH", "/bin"}, {"HOME", "/home/u"}, {"DISPLAY", ":1"}}));

  tvl::runtime::Runtime rt{{.workers = 2}};
  // Without an archive a plain command such as node still works and gets only PATH, while npx,
  // checked next, needs the bundled runtime and is refused.
  TVL_ASSIGN_OR_FAIL(auto plain, McpRuntime().command(rt, "node", tvl::runtime::CancellationToken(), lookup));
  EXPECT_TRUE(plain.env_cleared());
  EXPECT_EQ(env_of(plain), (std::map<std::string, std::optional<std::string>>{{"PATH", "/bin"}}));
  EXPECT_THAT(McpRuntime().command(rt, "npx", tvl::runtime::CancellationToken(), lookup),
              IsError(Kind::NotFound, "未配置应用内置的 MCP 启动程序"));
}

// The archive the build made: its digest is the compiled-in one, its Node
// runs, and its uv stand-ins say that uv is not bundled.
TEST(BuiltArchive, RunsNodeAndRefusesUv) {
  const char* build = std::getenv("TVL_TEST_BINARY_DIR");
  // Must come before the path is built, since constructing one from a null pointer is undefined.
  ASSERT_NE(build, nullptr);
  const auto zip = fs::path(build) / "resources" / std::string(kArchivePath);
  if (bundled_archive_sha256().empty()) GTEST_SKIP() << "this build had no Node to make the archive";
  test::TempDir home;
  // Only the parent directory is made, as in the fixture; prepare_root creates the extraction root
  // below it.
  fs::create_directories(home.path() / "private");
  ::chmod((home.path() / "private").c_str(), 0700);
  auto runtime = McpRuntime::bundled(zip, home.path() / std::string(kExtractionRoot));
  tvl::runtime::Runtime rt{{.workers = 2}};
  TVL_ASSIGN_OR_FAIL(auto root, runtime.prepare_root(rt, tvl::runtime::CancellationToken(), Selector::Playwright));
  EXPECT_EQ(root.filename().native(), bundled_archive_sha256());

  process::Command version(root / "bin/node");
  version.arg("--version");
  TVL_ASSIGN_OR_FAIL(auto node, process::run(version));
  EXPECT_TRUE(node.status.success());
  EXPECT_TRUE(node.out.starts_with("v")) << node.out;

  TVL_ASSIGN_OR_FAIL(auto uvx, runtime.command(rt, "uvx", tvl::runtime::CancellationToken()));
  TVL_ASSIGN_OR_FAIL(auto refused, process::run(uvx));
  EXPECT_EQ(refused.status.code(), std::optional<int>(1));
  EXPECT_THAT(refused.err, ::testing::HasSubstr("uv is not bundled"));
}

}  // namespace
}  // namespace tvl::mcp::runtime

namespace tvl::mcp::runtime {
namespace {

TEST_F(Runtime, SearchRuntimeNeedsTheSearchFiles) {
  auto entries = layout();
  // Every file of the base layout stays, so only the search runtime's own check can fail. That is
  // why the digest directory is still there after the error.
  std::erase_if(entries, [](const Entry& e) { return e.name == "bin/bing-search.cjs"; });
  make_zip(archive(), entries);
  SearchRuntime search(runtime_for(archive()), rt);
  EXPECT_THAT(search.prepare_root(token),
              IsError(Kind::Other, "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));
  // The base root was prepared all the same.
  EXPECT_EQ(root_entries().size(), 1u);
  // The command is put together from the given root without looking at the disk; /opt/rt was never
  // prepared here.
  auto node = search.browser_node("/opt/rt", "bin/bing-search.cjs");
  EXPECT_EQ(node.program(), fs::path("/opt/rt/bin/node"));
}

}  // namespace
}  // namespace tvl::mcp::runtime
