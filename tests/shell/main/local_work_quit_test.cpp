// Quitting while a command of the page waits on a child of the desktop's
// own: the installer preview of a downloaded archive while 7-Zip extracts
// it, and the online identity search while its browser runs. The child
// either ends on SIGTERM or ignores it; either way the driver ends within
// seconds, the child and everything in its group are gone, what the preview
// staged is removed, and the next start opens the data folder.
//
// The children are stand-ins that say when they run (their pids written to
// a file) and whether SIGTERM reached them, so the quit comes while they
// work, whatever the machine's speed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "headless_client.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::test::local_work {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kQuitDeadline = std::chrono::seconds(5);
constexpr auto kReachLimit = std::chrono::seconds(60);

const char* sleep_program() { return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep"; }

// Shell text that runs a long child and writes "<own pid> <child pid>" to
// `ready` once it has; with `honours`, a SIGTERM is noted in `termed` and
// ends it, else SIGTERM is ignored (by the child too) and only SIGKILL ends
// them.
std::string long_child(const fs::path& ready, const fs::path& termed, bool honours) {
  const std::string trap = honours ? fmt::format("trap 'echo term > \"{}\"; exit 0' TERM\n", termed.string())
                                   : std::string("trap '' TERM\n");
  return fmt::format("{}{} 600 &\necho \"$$ $!\" > \"{}\"\nwait\nwait\n", trap, sleep_program(), ready.string());
}

std::vector<pid_t> pids_in(const fs::path& ready) {
  std::vector<pid_t> pids;
  if (!fs::exists(ready)) return pids;
  const std::string text = read_file(ready);
  if (text.empty() || text.back() != '\n') return pids;
  std::istringstream in(text);
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

class QuitDuringLocalWork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_real_7zz()) GTEST_SKIP() << "needs 7zz to build the installer archive";
    ASSERT_TRUE(driver_.prepare()) << driver_.errors();
    home_ = fs::canonical(driver_.home());
  }

  fs::path ready() const { return home_ / "child.ready"; }
  fs::path termed() const { return home_ / "child.termed"; }

  // The search runtime whose "node" is the stand-in browser.
  fs::path search_runtime(bool honours) {
    const fs::path root = home_ / "search-runtime";
    write_file(root / "bin" / "bing-search.cjs", "// stand-in\n");
    write_file(root / "bin" / "node", "#!/bin/sh\n" + long_child(ready(), termed(), honours));
    fs::permissions(root / "bin" / "node", fs::perms::owner_all);
    return root;
  }

  // A downloaded installer (its configuration and one file), for the
  // preview.
  fs::path installer() {
    const fs::path archive = driver_.data_dir() / "downloads" / "installer.zip";
    if (!fs::exists(archive)) {
      EXPECT_TRUE(make_zip(home_ / "zip-work",
                           {{"fomod/ModuleConfig.xml", "<config><moduleName>Quit</moduleName></config>\n"},
                            {"Data/plugin.esp", std::string(64 * 1024, 'x')}},
                           archive));
    }
    return archive;
  }

  HeadlessClient driver_;
  fs::path home_;
};

TEST_F(QuitDuringLocalWork, TheChildEndsWithItsGroupAndNothingStays) {
  struct Case {
    const char* name;
    bool preview;  // else the identity search
    bool honours;  // the child ends on SIGTERM
  };
  const Case cases[] = {
      {"an installer preview, 7-Zip ends on SIGTERM", true, true},
      {"an installer preview, 7-Zip ignores SIGTERM", true, false},
      {"an identity search, the browser ends on SIGTERM", false, true},
      {"an identity search, the browser ignores SIGTERM", false, false},
  };
  auto& seven_zip = SevenZipStandIn::instance();
  const fs::path game = home_ / "Games" / "Mystery";
  write_file(game / "mystery.bin", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(ready(), ec);
    fs::remove(termed(), ec);
    HeadlessClient::Options options;
    options.env.emplace_back("TVL_TEST_SEARCH_RUNTIME_DIR", search_runtime(c.honours).string());
    if (c.preview) {
      seven_zip.use_script(long_child(ready(), termed(), c.honours));
      options.env.emplace_back("TVL_TEST_RESOURCE_DIR", seven_zip.resource_dir().string());
    }
    const fs::path archive = c.preview ? installer() : fs::path();
    ASSERT_TRUE(driver_.start(options)) << driver_.errors();
    if (c.preview) {
      driver_.send("preview_fomod", fmt::format(R"({{"artifactPath":{}}})", json_quote(archive.string())));
    } else {
      const std::string dir = json_quote(game.string());
      auto preview = driver_.call("preview_game_identity", fmt::format(R"({{"directory":{}}})", dir));
      ASSERT_TRUE(preview.ok) << preview.value;
      auto parsed = json::parse(preview.value);
      ASSERT_TRUE(parsed && parsed->find("fingerprint"));
      driver_.send("search_game_identity",
                   fmt::format(R"({{"directory":{},"expectedFingerprint":{},"publicQuery":"mystery lantern",)"
                               R"("confirmation":"SEARCH_GAME_IDENTITY"}})",
                               dir, json_quote(parsed->find("fingerprint")->as_string())));
    }
    // Quit only once the child and its own child run.
    ASSERT_TRUE(wait_until([&] { return pids_in(ready()).size() == 2; }, kReachLimit))
        << "the child did not start: " << driver_.errors();
    const auto pids = pids_in(ready());
    const auto began = Clock::now();
    EXPECT_EQ(driver_.finish(), 0);
    const auto took = Clock::now() - began;
    std::cout << "[ measured ] " << c.name << ": quit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, kQuitDeadline);

    // SIGTERM came first, where it is heeded.
    EXPECT_EQ(fs::exists(termed()), c.honours);
    for (pid_t pid : pids)
      EXPECT_TRUE(wait_until([&] { return !process_running(pid); }, std::chrono::seconds(2)))
          << "process " << pid << " outlived the desktop";
    EXPECT_TRUE(running_in_group(pids[0]).empty()) << "the child's process group outlived the desktop";
    if (c.preview) {
      const fs::path previews = driver_.data_dir() / "staging" / "fomod-previews";
      EXPECT_TRUE(!fs::exists(previews) || fs::is_empty(previews)) << "the preview's extraction stayed";
      for (const auto& entry : fs::directory_iterator(driver_.temp_dir(), ec))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tvl-extract-")) << entry.path();
      EXPECT_TRUE(fs::exists(archive)) << "the downloaded archive went";
    }

    // The next start opens the data folder and answers.
    ASSERT_TRUE(driver_.start()) << "the data folder was still held: " << driver_.errors();
    EXPECT_TRUE(driver_.call("get_app_locale").ok);
    EXPECT_EQ(driver_.finish(), 0);
  }
}

}  // namespace
}  // namespace tvl::test::local_work
