// A second start on a data folder that a running instance holds: the
// headless driver and the window (without a session bus, so that no
// single-instance guard hands the start over) answer at once with the keyed
// message that the application already runs with that folder, in the
// window's language, and change nothing in the folder. Once the first
// instance has ended, the next start opens the folder as usual.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "headless_client.h"
#include "test_support.h"

namespace tvl::test::second_start {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The answer is due within a second; the bound leaves room for a loaded
// machine (the window also has to bring up GTK).
constexpr auto kAnswerBound = std::chrono::seconds(5);
constexpr auto kWindowBound = std::chrono::seconds(30);

// Every entry of the folder, with the size and modification time of each
// file the running first instance leaves alone (its log and its database
// files it may write at any moment; a second start that touched them
// would still show as a new entry, since it would open them under other
// names first: the control database's journal, a log of its own).
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    const bool busy = name.starts_with("logs/") || name.starts_with("manager.db");
    if (!e.is_regular_file() || busy) {
      out[name] = {};
      continue;
    }
    out[name] = {e.file_size(), e.last_write_time()};
  }
  return out;
}

// Starts `program` in the driver's home with standard output to `out`;
// the child's pid.
pid_t start_in(const HeadlessClient& home, const std::string& program, const fs::path& out,
               const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.home().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.home() / ".local/share").c_str(), 1);
    setenv("TMPDIR", home.temp_dir().c_str(), 1);
    setenv("TVL_DISABLE_ANALYTICS", "1", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // No single-instance guard: the start must meet the data folder's lock.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int devnull = open("/dev/null", O_RDWR);
    const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 0);
    dup2(file, 1);
    dup2(devnull, 2);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// Waits for the child within `limit`, killing it when it does not end; its
// exit status, or -1.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.prepare()) << first_.errors();
    ASSERT_TRUE(first_.start()) << first_.errors();
    ASSERT_TRUE(first_.call("get_app_locale").ok);
    folder_ = fs::canonical(first_.data_dir());
  }
  void TearDown() override { first_.finish(); }

  HeadlessClient first_;
  fs::path folder_;
};

TEST_F(SecondStart, TheHeadlessDriverAnswersAtOnceAndChangesNothing) {
  const auto before = snapshot(folder_);
  const fs::path out = first_.home() / "second.out";
  const auto began = Clock::now();
  const pid_t second = start_in(first_, built_program("tolvane-headless").string(), out, {});
  ASSERT_GT(second, 0);
  const int status = reap(second, kAnswerBound);
  const auto took = Clock::now() - began;
  std::cout << "[ measured ] second start answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(status, 1);
  EXPECT_LT(took, kAnswerBound);

  const std::string line = read_file(out);
  auto answer = json::parse(line.substr(0, line.find('\n')));
  ASSERT_TRUE(answer) << line;
  ASSERT_TRUE(answer->find("startup") && answer->find("message")) << line;
  EXPECT_FALSE(answer->find("startup")->as_bool());
  const json::Value& message = *answer->find("message");
  EXPECT_EQ(message.find("key")->as_string(), "instance.already_running") << line;
  EXPECT_EQ(message.find("args")->find("path")->as_string(), folder_.string()) << line;

  // Nothing in the folder changed, not even a log line.
  EXPECT_EQ(snapshot(folder_), before);
  // The first instance still serves.
  EXPECT_TRUE(first_.call("get_app_locale").ok);

  // Once it has ended the folder opens again.
  EXPECT_EQ(first_.finish(), 0);
  ASSERT_TRUE(first_.start()) << first_.errors();
  EXPECT_TRUE(first_.call("get_app_locale").ok);
}

// A data folder on a file system that keeps no record locks (the
// preloaded stand-in answers the lock with ENOLCK): the second start is
// still told at once, in the system's language, naming the folder, instead
// of waiting on the database and saying only that it is locked.
TEST(SecondStartWithoutLocks, IsToldAtOnceNamingTheFolder) {
  const fs::path shim = built_program("libtvl_lock_shim.so");
  ASSERT_TRUE(fs::exists(shim)) << shim;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"LD_PRELOAD", shim.string()}, {"TVL_LOCK_SHIM_ERRNO", std::to_string(ENOLCK)},
      {"LANG", "en_US.UTF-8"},       {"LANGUAGE", "en"},
      {"LC_ALL", ""},                {"LC_MESSAGES", ""}};
  HeadlessClient first;
  ASSERT_TRUE(first.prepare()) << first.errors();
  HeadlessOptions options;
  options.env = env;
  ASSERT_TRUE(first.start(options)) << first.errors();
  ASSERT_TRUE(first.call("get_app_locale").ok);
  const fs::path folder = fs::canonical(first.data_dir());
  const auto before = snapshot(folder);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const fs::path out = first.home() / "second.out";
    const pid_t second = start_in(first, built_program("tolvane-headless").string(), out, env);
    ASSERT_GT(second, 0);
    EXPECT_EQ(reap(second, kAnswerBound), 1);
    const std::string line = read_file(out);
    auto answer = json::parse(line.substr(0, line.find('\n')));
    ASSERT_TRUE(answer && answer->find("message") && answer->find("text")) << line;
    const json::Value& message = *answer->find("message");
    EXPECT_EQ(message.find("key")->as_string(), "instance.already_running") << line;
    EXPECT_EQ(message.find("args")->find("path")->as_string(), folder.string()) << line;
    EXPECT_NE(answer->find("text")->as_string().find("Tolvane is already running with this data folder: " +
                                                     folder.string()),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_TRUE(first.call("get_app_locale").ok);

  // Once it has ended the folder opens again, under the same file system.
  EXPECT_EQ(first.finish(), 0);
  ASSERT_TRUE(first.start(options)) << first.errors();
  EXPECT_TRUE(first.call("get_app_locale").ok);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(SecondStart, TheWindowSaysSoInItsLanguage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const fs::path probe = first_.home() / "window-probe.txt";
  const fs::path out = first_.home() / "window.out";
  const auto before = snapshot(folder_);
  const pid_t window = start_in(first_, built_program("tolvane").string(), out,
                                {{"TVL_WEBVIEW_PROBE", probe.string()}, {"LANG", "en_US.UTF-8"},
                                 {"LANGUAGE", "en"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}});
  ASSERT_GT(window, 0);
  const auto shown = [&] { return fs::exists(probe) && read_file(probe).find("startup refused") != std::string::npos; };
  EXPECT_TRUE(wait_until(shown, kWindowBound)) << (fs::exists(probe) ? read_file(probe) : "no probe");
  const std::string text = fs::exists(probe) ? read_file(probe) : "";
  EXPECT_NE(text.find("Tolvane is already running with this data folder: " + folder_.string()), std::string::npos)
      << text;
  // No Chinese in the English window: no byte of the CJK ranges (UTF-8 lead
  // bytes 0xE3-0xE9 and the full-width punctuation's 0xEF 0xBC).
  const std::string said = text.substr(text.find("startup refused"));
  for (unsigned char ch : said) EXPECT_FALSE(ch >= 0xE3 && ch <= 0xE9) << said;
  EXPECT_EQ(said.find("\xEF\xBC"), std::string::npos) << said;

  // Closed as the user closes it (an exit request): status 1, nothing changed.
  kill(window, SIGTERM);
  EXPECT_EQ(reap(window, kWindowBound), 1);
  EXPECT_EQ(snapshot(folder_), before);
  EXPECT_TRUE(first_.call("get_app_locale").ok);
}

}  // namespace
}  // namespace tvl::test::second_start
