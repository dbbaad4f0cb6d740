// A start that cannot use the data folder's instance lock, through real
// `tolvane-headless` processes: a lock file that is read-only, a FIFO, a
// link or a folder, and a data folder on a read-only mount are each refused
// naming the path and saying what to do, in the system's language, with no
// system error code; once the cause is gone the folder opens. A file system
// that refuses the lock itself (a preloaded stand-in answers ENOLCK,
// EOPNOTSUPP or EINVAL) opens the app and warns in the log
// (second_start_test.cpp shows a second start there still refused). The window shows the refusal in its dialog, in the system's
// language.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "headless_client.h"
#include "test_support.h"

namespace tvl::test::lock_refusal {
namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kEnglish = {
    {"LANG", "en_US.UTF-8"}, {"LANGUAGE", "en"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};

bool has_cjk(const std::string& text) {
  // Every CJK ideograph and kana is encoded with a lead byte 0xE3-0xE9.
  for (unsigned char c : text)
    if (c >= 0xE3 && c <= 0xE9) return true;
  return false;
}

struct Refusal {
  std::string key;
  std::string path;
  std::string text;   // in the system's language
  std::string error;  // the display text
};

// Starts the driver, which must refuse; what it said.
Refusal refused_start(HeadlessClient& driver, const HeadlessOptions& options) {
  EXPECT_TRUE(driver.start(options));
  EXPECT_EQ(driver.finish(), 1);
  const auto line = driver.startup_failure();
  if (!line) {
    ADD_FAILURE() << "no start-up refusal; stderr: " << driver.errors();
    return {};
  }
  auto answer = json::parse(*line);
  if (!answer || !answer->find("message") || !answer->find("text")) {
    ADD_FAILURE() << *line;
    return {};
  }
  const json::Value& message = *answer->find("message");
  return {message.find("key")->as_string(), message.find("args")->find("path")->as_string(),
          answer->find("text")->as_string(), answer->find("error")->as_string()};
}

void expect_told(const Refusal& r, const std::string& key, const fs::path& path) {
  EXPECT_EQ(r.key, key);
  EXPECT_EQ(r.path, path.string());
  EXPECT_NE(r.text.find(path.string()), std::string::npos) << r.text;
  EXPECT_FALSE(has_cjk(r.text)) << r.text;
  for (const std::string& said : {r.text, r.error}) {
    EXPECT_EQ(said.find("os error"), std::string::npos) << said;
    EXPECT_EQ(said.find("IO 错误"), std::string::npos) << said;
  }
}

struct LockCase {
  const char* name;
  std::function<void(const fs::path& lock)> make;
  const char* key;
  bool permission_bits = false;
};

TEST(LockRefusal, ALockFileTheStartCannotUseIsNamedWithWhatToDo) {
  const std::vector<LockCase> cases = {
      {"read-only file", [](const fs::path& lock) { fs::permissions(lock, fs::perms::owner_read); },
       "instance.lock_read_only", true},
      {"FIFO",
       [](const fs::path& lock) {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       "instance.lock_not_file"},
      {"link",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
       },
       "instance.lock_not_file"},
      {"folder",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directory(lock);
       },
       "instance.lock_not_file"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.permission_bits && !permission_bits_can_apply()) {
      std::cout << "[ skipped  ] " << c.name << ": root cannot be held to permission bits here\n";
      continue;
    }
    HeadlessClient driver;
    ASSERT_TRUE(driver.prepare()) << driver.errors();
    const fs::path folder = fs::canonical(driver.data_dir());
    const fs::path lock = folder / ".tvl-instance.lock";
    ASSERT_TRUE(fs::is_regular_file(lock));
    c.make(lock);
    HeadlessOptions options;
    options.env = kEnglish;
    options.permission_bits_apply = c.permission_bits;
    expect_told(refused_start(driver, options), c.key, lock);
    // A link is not followed: nothing was made where it points.
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));

    // Doing what it says opens the folder.
    fs::remove_all(lock);
    ASSERT_TRUE(driver.start(options)) << driver.errors();
    EXPECT_TRUE(driver.call("get_app_locale").ok);
    EXPECT_EQ(driver.finish(), 0);
  }
}

TEST(LockRefusal, TheRefusalIsInTheSystemsLanguage) {
  HeadlessClient driver;
  ASSERT_TRUE(driver.prepare()) << driver.errors();
  const fs::path lock = fs::canonical(driver.data_dir()) / ".tvl-instance.lock";
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  HeadlessOptions options;
  options.env = {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
  const Refusal r = refused_start(driver, options);
  EXPECT_EQ(r.key, "instance.lock_not_file");
  EXPECT_NE(r.text.find("keine normale Datei"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(lock.string()), std::string::npos) << r.text;
}

// The data folder bound onto itself read-only: a real read-only mount.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& folder) : folder_(folder) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    mounted_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() {
    if (bound_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool bound_ = false;
  bool mounted_ = false;
};

TEST(LockRefusal, ADataFolderOnAReadOnlyMountIsNamed) {
  HeadlessClient driver;
  ASSERT_TRUE(driver.prepare()) << driver.errors();
  const fs::path folder = fs::canonical(driver.data_dir());
  for (const bool lock_there : {true, false}) {
    SCOPED_TRACE(lock_there ? "lock file there" : "no lock file yet");
    if (!lock_there) fs::remove(folder / ".tvl-instance.lock");
    {
      ReadOnlyMount read_only(folder);
      if (!read_only.mounted()) GTEST_SKIP() << "a read-only bind mount cannot be made here";
      HeadlessOptions options;
      options.env = kEnglish;
      expect_told(refused_start(driver, options), "instance.folder_read_only", folder);
    }
    ASSERT_TRUE(driver.start()) << driver.errors();
    EXPECT_TRUE(driver.call("get_app_locale").ok);
    EXPECT_EQ(driver.finish(), 0);
  }
}

std::string read_logs(const fs::path& folder) {
  std::string all;
  for (const auto& e : fs::directory_iterator(folder / "logs"))
    if (e.path().filename().string().starts_with("manager.log")) all += read_file(e.path());
  return all;
}

TEST(LockRefusal, AFileSystemThatRefusesTheLockOpensTheAppAndWarns) {
  const fs::path shim = built_program("libtvl_lock_shim.so");
  ASSERT_TRUE(fs::exists(shim)) << shim;
  for (const int err : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(err);
    HeadlessClient driver;
    ASSERT_TRUE(driver.prepare()) << driver.errors();
    HeadlessOptions options;
    options.env = kEnglish;
    options.env.push_back({"LD_PRELOAD", shim.string()});
    options.env.push_back({"TVL_LOCK_SHIM_ERRNO", std::to_string(err)});
    ASSERT_TRUE(driver.start(options)) << driver.errors();
    EXPECT_TRUE(driver.call("get_app_locale").ok) << driver.errors();
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_FALSE(driver.startup_failure());
    const std::string logs = read_logs(driver.data_dir());
    EXPECT_NE(logs.find("the file system refuses the instance lock"), std::string::npos) << logs;
    EXPECT_NE(logs.find(".tvl-instance.lock"), std::string::npos);
  }
}

// The window tells the same refusal in its dialog, in the system's
// language (no session bus: no single-instance guard hands the start over).
TEST(LockRefusal, TheWindowSaysWhatIsWrongWithTheLockFile) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  HeadlessClient driver;
  ASSERT_TRUE(driver.prepare()) << driver.errors();
  const fs::path lock = fs::canonical(driver.data_dir()) / ".tvl-instance.lock";
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  const fs::path probe = driver.home() / "window-probe.txt";
  const pid_t window = ::fork();
  if (window == 0) {
    setenv("HOME", driver.home().c_str(), 1);
    setenv("XDG_DATA_HOME", (driver.home() / ".local/share").c_str(), 1);
    setenv("TMPDIR", driver.temp_dir().c_str(), 1);
    setenv("TVL_DISABLE_ANALYTICS", "1", 1);
    setenv("TVL_WEBVIEW_PROBE", probe.c_str(), 1);
    for (const auto& [k, v] : kEnglish) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string program = built_program("tolvane").string();
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(window, 0);
  const auto shown = [&] { return fs::exists(probe) && read_file(probe).find("startup refused") != std::string::npos; };
  EXPECT_TRUE(wait_until(shown, std::chrono::seconds(30))) << (fs::exists(probe) ? read_file(probe) : "no probe");
  const std::string text = fs::exists(probe) ? read_file(probe) : "";
  const std::string said = text.substr(std::min(text.find("startup refused"), text.size()));
  EXPECT_NE(said.find(lock.string() + " cannot be used: it is not a plain file"), std::string::npos) << said;
  EXPECT_FALSE(has_cjk(said)) << said;
  EXPECT_EQ(said.find("os error"), std::string::npos) << said;
  ::kill(window, SIGTERM);
  int status = 0;
  if (!wait_until([&] { return ::waitpid(window, &status, WNOHANG) == window; }, std::chrono::seconds(30))) {
    ::kill(window, SIGKILL);
    ::waitpid(window, &status, 0);
  }
}

}  // namespace
}  // namespace tvl::test::lock_refusal
