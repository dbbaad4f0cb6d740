// The update state machine against a real HTTPS feed on 127.0.0.1, with
// pkexec, zenity, kdialog, sudo and dpkg replaced by recording stand-ins.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "shell/app_update/app_update.h"
#include "shell/app_update/facility_impl.h"
#include "base/managed_state/managed_state.h"
#include "platform/process/process.h"
#include "http_server.h"
#include "platform/logging/logging.h"
#include "signing.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvl::app_update::AppUpdates;
using tvl::app_update::AppUpdateStatus;
using tvl::app_update::Context;
using tvl::app_update::ExitKind;
using tvl::app_update::PackageKind;
using tvl::app_update::StagedUpdate;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;
using State = AppUpdateStatus::State;

constexpr const char* kFeedPath = "/releases/latest/download/latest.json";
const std::string kDeb = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") +
                         "control.tar.xz ... data.tar.xz ...";

AppUpdateStatus status(State s, std::string version = {}, std::string message = {}) {
  return AppUpdateStatus{s, std::move(version), std::move(message)};
}

// Sorted because a directory iterator has no defined order; callers compare the result with a
// literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void script(const fs::path& path, const std::string& body) {
  tvl::test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Holds server handlers until opened (or the server stops).
class Gate {
 public:
  void open() { open_ = true; }
  // Polls every 5 ms and gives up when pause reports false, so a handler stuck here cannot keep
  // the server from stopping. A caller therefore cannot take the return as proof that the gate was
  // opened.
  void wait(HttpExchange& ex) {
    while (!open_ && ex.pause(5ms)) {
    }
  }

 private:
  // Atomic because the test thread opens the gate while a server handler is polling it.
  std::atomic<bool> open_{false};
};

// Captures what this module logs.
class LogCapture {
 public:
  // Logging is started on a directory of its own, and the writer guard is kept as a member because
  // text() needs it for flushing. A failed start is reported as a test failure but leaves the
  // object usable, with no guard.
  LogCapture() {
    auto g = tvl::logging::init(dir_.path());
    EXPECT_TRUE(g.has_value() && g->has_value());
    if (g && *g) guard_.emplace(std::move(**g));
  }
  std::string text() {
    // Lines may still be buffered in the writer; without the flush a search of the files could
    // miss the latest ones.
    if (guard_) guard_->flush();
    std::string out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out += tvl::test::read_file(e.path());
    return out;
  }

 private:
  // Declared before the guard, so that on destruction the guard goes first, while the directory it
  // writes to still exists.
  tvl::test::TempDir dir_;
  std::optional<tvl::logging::WriterGuard> guard_;
};

// Gives each test its own feed, signing key, directories and set of fake programs. A test usually
// calls offer(), runs setup with context(), waits with settle(), takes the staged update at exit
// and installs it, then reads with logged() what the fake programs wrote down. The fake pkexec and
// sudo run the real root-side command, so the path down to dpkg is exercised without any
// privileges.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(bin);
    fs::create_directories(log);
    fs::create_directories(root);
    // These three succeed by default. No password prompt is put in place: zenity and kdialog exist
    // only in tests that add them, so by default the installer finds none.
    stand_in("pkexec", 0);
    stand_in("sudo", 0);
    stand_in("dpkg", 0);
  }

  // A recording stand-in: arguments one per line into <name>.args, its
  // standard input into <name>.stdin (sudo), whether the file-change lock was
  // held into <name>.locked; a prompt prints `answer`. An executable
  // <log>/on-<name> runs first (tests swap files there). A pkexec or sudo
  // that succeeds runs its command as the root side would, with the system's
  // tools on PATH after the stand-ins; dpkg keeps a copy of the package it
  // was given in dpkg.package.
  void stand_in(const std::string& name, int exit_status, std::optional<std::string> answer = std::nullopt) {
    // Quoting "$@" keeps each argument whole, but an argument that itself holds line breaks, such
    // as the root script, spreads over several lines of the record.
    std::string body = "printf '%s\\n' \"$@\" > \"$LOG/" + name + ".args\"\n";
    // The marker file "locked" exists as long as the lock made in context() is held, so its
    // presence at this moment tells whether the program ran under the lock.
    body += "if [ -e \"$LOG/locked\" ]; then : > \"$LOG/" + name + ".locked\"; fi\n";
    // The hook runs before anything below reads the package or starts the root command. A swap in
    // on-pkexec thus comes before the root side's copy, and one in on-dpkg comes after that copy
    // but before dpkg reads its file.
    body += "if [ -x \"$LOG/on-" + name + "\" ]; then \"$LOG/on-" + name + "\"; fi\n";
    if (name == "sudo") body += "if [ \"$1\" = -S ]; then shift; fi\n/usr/bin/cat > \"$LOG/sudo.stdin\"\n";
    if (name == "dpkg") body += "/usr/bin/cp \"$2\" \"$LOG/dpkg.package\"\n";
    if (answer) body += "printf '%s\\n' '" + *answer + "'\n";
    // exec replaces the shell, so the root command's exit status becomes that of pkexec or sudo
    // and the final exit line is not reached. With a nonzero exit_status the root command is not
    // run at all, which is how a refused authorization is played.
    if ((name == "pkexec" || name == "sudo") && exit_status == 0)
      body += "PATH=\"$PATH:/usr/bin:/bin\" exec \"$@\" < /dev/null\n";
    body += "exit " + std::to_string(exit_status) + "\n";
    script(bin / name, body);
  }

  Context context(PackageKind kind = PackageKind::Deb) {
    Context c;
    c.updater = tvl::app_update::UpdaterConfig{{feed.url(kFeedPath)}, key.configured_pubkey(), true};
    c.current_version = "1.0.1";
    c.platform = "linux-x86_64";
    c.package_kind = kind;
    c.temp_dir = tmp;
    c.root_staging_dir = root;
    c.test_ca_file = feed.ca_file();
    // Only the stand-ins can be found: never a real pkexec or sudo.
    c.installer_environment = {{"PATH", bin.string()}, {"LOG", log.string()}};
    // The lock is a shared_ptr whose deleter removes the marker, so it counts as held until the
    // last copy is gone. The int merely gives the pointer something to own. Both lambdas carry
    // their own copy of the path and do not depend on the fixture object.
    c.file_change_lock = [log = log] {
      tvl::test::write_file(log / "locked", "");
      return std::shared_ptr<void>(new int(0), [log](void* p) {
        delete static_cast<int*>(p);
        fs::remove(log / "locked");
      });
    };
    return c;
  }

  // For tests that call the installer directly, without a feed or a staged update. The directories
  // and environment match those in context(), but no file-change lock is involved, so no ".locked"
  // records appear.
  tvl::app_update::facility::Installation installation() {
    tvl::app_update::facility::Installation inst;
    inst.kind = "deb";
    inst.temp_dir = tmp;
    inst.root_staging = root;
    inst.environment = {{"PATH", bin.string()}, {"LOG", log.string()}};
    return inst;
  }

  // The JSON is put together without escaping, so the arguments must not contain quotes,
  // backslashes or line breaks. URLs and Base64 signatures meet that. The default target is the
  // platform followed by the package kind.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& target = "linux-x86_64-deb") {
    return "{\"version\":\"" + version + "\",\"notes\":\"fixes\",\"pub_date\":\"2026-01-02T03:04:05Z\"," +
           "\"platforms\":{\"" + target + "\":{\"url\":\"" + url + "\",\"signature\":\"" + signature + "\"}}}";
  }

  // The feed offers `version` whose package is `bytes` at /pkg.
  void offer(const std::string& version, const std::string& bytes, const std::string& target = "linux-x86_64-deb",
             std::optional<std::string> signature = std::nullopt) {
    // Without an explicit signature the package is signed correctly by the fixture's key, with
    // `version` in the trusted comment. Passing one lets a test offer a package whose signature
    // does not fit.
    const std::string sig = signature ? *signature : key.manifest_signature(bytes, version);
    feed.route(kFeedPath, HttpServer::text(200, manifest(version, feed.url("/pkg"), sig, target),
                                           {{"Content-Type", "application/json"}}));
    feed.route("/pkg", HttpServer::text(200, bytes, {{"Content-Type", "application/octet-stream"}}));
  }

  // Checking and Downloading are the two states with work in progress; any other counts as
  // settled. A timeout is recorded as a failure and the current status is still returned, since a
  // function with a return value cannot use ASSERT.
  static AppUpdateStatus settle(const AppUpdates& u) {
    EXPECT_TRUE(tvl::test::wait_until([&] {
      auto s = u.status().state;
      return s != State::Checking && s != State::Downloading;
    }, 30s));
    return u.status();
  }

  std::size_t requests_to(const std::string& path) const {
    // The server's list covers the whole test, not one case, so tests that loop over cases compare
    // with a count taken beforehand.
    std::size_t n = 0;
    for (const auto& r : feed.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Runs setup against the offered release and hands over the staged update.
  std::optional<StagedUpdate> staged(Context c) {
    // take_at_exit finds the updater through the registry and hands the staged update to the
    // caller, so the local pointer is needed only for waiting.
    auto u = tvl::app_update::setup(states, runtime, std::move(c));
    EXPECT_EQ(settle(*u).state, State::Ready);
    return tvl::app_update::take_at_exit(states, ExitKind::Clean);
  }

  // What the root side was started with: /bin/sh running its script with
  // the user-side package, the verified bytes' SHA-256 and size, and the
  // root staging directory as separate arguments; and what dpkg got: the
  // root side's own copy below that directory, holding exactly `bytes`.
  void expect_root_step(const std::string& args, const std::string& bytes) const {
    EXPECT_TRUE(args.starts_with("/bin/sh\n-c\n")) << args;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < args.size();) {
      const auto nl = args.find('\n', pos);
      lines.push_back(args.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // Eight arguments make at least eight lines, and more when the script has several. The values
    // are therefore counted from the end: the last five lines are the script's name, the package,
    // the digest, the size and the staging directory.
    ASSERT_GE(lines.size(), 8u) << args;
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail[0], "tolvane-update");
    EXPECT_TRUE(tail[1].starts_with(tmp.string() + "/tvl-update-") && tail[1].ends_with("/package.deb")) << tail[1];
    EXPECT_EQ(tail[2], sha256_hex(bytes));
    EXPECT_EQ(tail[3], std::to_string(bytes.size()));
    EXPECT_EQ(tail[4], root.string());
    const std::string dpkg = logged("dpkg.args");
    EXPECT_TRUE(dpkg.starts_with("-i\n" + root.string() + "/tolvane-update.")) << dpkg;
    EXPECT_TRUE(dpkg.ends_with("/package.deb\n")) << dpkg;
    EXPECT_EQ(logged("dpkg.package"), bytes);
  }

  // Two lower-case digits per byte, 64 in all. The case matters, as the root side refuses a digest
  // with upper-case letters.
  static std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

  std::string logged(const std::string& name) const {
    return fs::exists(log / name) ? tvl::test::read_file(log / name) : std::string("<none>");
  }

  // The order of these members matters. The paths are built from dir, so it comes first and is
  // destroyed last. At the end of a test the registry goes first, then the runtime with its tasks,
  // and the feed those tasks talk to only after that.
  tvl::test::TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path bin = dir / "bin";
  fs::path log = dir / "log";
  fs::path root = dir / "root";  // stands in for the root-only staging place
  tvl::test::MinisignKey key;
  HttpServer feed{HttpServer::Options{.tls = true}};
  tvl::runtime::Runtime runtime;
  tvl::managed_state::Registry states;
};

TEST_F(Updates, UnsupportedInstallationsNeverAskTheFeed) {
  // The literal is split because a hex escape takes all the hex digits that follow: in "\x7fELF"
  // the E would become part of the number.
  tvl::test::write_file(dir / "Tolvane.AppImage", "\x7f" "ELF");
  fs::create_directories(dir / "adir");
  struct Case {
    const char* name;
    // Spoils one thing in a context that would otherwise work, so the expected message can be put
    // down to that one change.
    std::function<void(Context&)> change;
    std::string_view message;
  } cases[] = {
      {"no updater section", [](Context& c) { c.updater.reset(); }, tvl::app_update::kNotConfigured},
      {"blank public key", [](Context& c) { c.updater->pubkey = " \t\n"; }, tvl::app_update::kNotConfigured},
      {"no endpoints", [](Context& c) { c.updater->endpoints.clear(); }, tvl::app_update::kNotConfigured},
      {"plain build", [](Context& c) { c.package_kind = PackageKind::None; }, tvl::app_update::kUnsupportedInstall},
      {"RPM package", [](Context& c) { c.package_kind = PackageKind::Rpm; }, tvl::app_update::kUnsupportedInstall},
      {"AppImage without APPIMAGE", [](Context& c) { c.package_kind = PackageKind::AppImage; },
       tvl::app_update::kUnsupportedInstall},
      {"AppImage with a relative path",
       [](Context& c) {
         c.package_kind = PackageKind::AppImage;
         c.appimage = "Tolvane.AppImage";
       },
       tvl::app_update::kUnsupportedInstall},
      {"AppImage that does not exist",
       [&](Context& c) {
         c.package_kind = PackageKind::AppImage;
         c.appimage = (dir / "missing.AppImage").string();
       },
       tvl::app_update::kUnsupportedInstall},
      {"AppImage that is a directory",
       [&](Context& c) {
         c.package_kind = PackageKind::AppImage;
         c.appimage = (dir / "adir").string();
       },
       tvl::app_update::kUnsupportedInstall},
      {"no platform target", [](Context& c) { c.platform.reset(); }, tvl::app_update::kUnsupportedInstall},
      {"target without a dash", [](Context& c) { c.platform = "linux"; }, tvl::app_update::kUnsupportedInstall},
      {"another operating system", [](Context& c) { c.platform = "freebsd-x86_64"; },
       tvl::app_update::kUnsupportedInstall},
      {"MSI on Linux", [](Context& c) { c.package_kind = PackageKind::Msi; }, tvl::app_update::kUnsupportedInstall},
      {"key that is no minisign key", [](Context& c) { c.updater->pubkey = tvl::test::base64("not a key"); },
       tvl::app_update::kRegistrationFailed},
  };
  // Made once outside the loop, so the search after it covers the messages of all cases together.
  // The failure it looks for belongs to the last case, whose key is present but cannot be read.
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry per case, because setup registers its updater there and the exit below closes it
    // for good.
    tvl::managed_state::Registry registry;
    auto ctx = context();
    c.change(ctx);
    auto u = tvl::app_update::setup(registry, runtime, std::move(ctx));
    // Even an unsupported installation gets an updater registered, so the status can still be
    // asked for.
    EXPECT_EQ(registry.get<AppUpdates>(), u);
    const auto expected = status(State::Unsupported, {}, std::string(c.message));
    EXPECT_EQ(u->status(), expected);
    // Unsupported is final: asking for a check returns the same status and starts nothing.
    EXPECT_EQ(u->start_check(), expected);
    EXPECT_FALSE(tvl::app_update::take_at_exit(registry, ExitKind::Clean).has_value());
    // The exit closes the updater whatever state it was in, and a closed one reads as idle.
    EXPECT_EQ(u->status(), status(State::Idle));
  }
  EXPECT_EQ(feed.request_count(), 0u);
  EXPECT_NE(logs.text().find("application updater initialization failed"), std::string::npos);
}

TEST_F(Updates, NoNewerReleaseIsUpToDate) {
  struct Case {
    const char* name;
    // The URLs lead to port 1 and the signature is just "x", so an attempted download would end in
    // an error. Settling as up to date therefore shows that none was tried.
    tvl::test::Handler answer;
  } cases[] = {
      {"no content", HttpServer::text(204, "")},
      {"same version", HttpServer::text(200, manifest("1.0.1", "https://127.0.0.1:1/pkg", "x"))},
      // A rebuild of the running release must not be installed over it.
      {"build metadata only", HttpServer::text(200, manifest("1.0.1+build.9", "https://127.0.0.1:1/pkg", "x"))},
      {"older", HttpServer::text(200, manifest("1.0.0", "https://127.0.0.1:1/pkg", "x"))},
      {"newer, but for another target only",
       HttpServer::text(200, "{\"version\":\"1.0.1\",\"platforms\":{}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = requests_to(kFeedPath);
    feed.route(kFeedPath, c.answer);
    tvl::managed_state::Registry registry;
    auto u = tvl::app_update::setup(registry, runtime, context());
    // The check runs in the background and may be over by now, so the test can rule out Idle but
    // cannot insist on Checking.
    EXPECT_NE(u->status().state, State::Idle);  // the first check started at once
    EXPECT_EQ(settle(*u), status(State::UpToDate));
    EXPECT_EQ(u->start_check(), status(State::Checking));
    EXPECT_EQ(settle(*u), status(State::UpToDate));
    // One request from setup and one from start_check. The feed is shared by the cases, so the
    // total goes 2, 4, 6, 8, 10, and the difference is what counts.
    EXPECT_EQ(requests_to(kFeedPath), before + 2);
  }
  EXPECT_EQ(requests_to("/pkg"), 0u);
  auto first = feed.requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("Accept"), "application/json");
}

TEST_F(Updates, FailedChecks) {
  // This server would answer 204, which reads as up to date. Should the updater ever contact it,
  // the case would fail on the status as well as on the request count.
  HttpServer plain;
  plain.route(kFeedPath, HttpServer::text(204, ""));
  struct Case {
    const char* name;
    tvl::test::Handler answer;
    // Replaces the feed's address when not empty; otherwise the case uses the TLS feed with the
    // answer above.
    std::string endpoint;
  } cases[] = {
      {"server error", HttpServer::text(500, "down"), ""},
      {"not a manifest", HttpServer::text(200, "<html>"), ""},
      {"newer release without our target",
       HttpServer::text(200, manifest("1.0.2", "https://127.0.0.1:1/pkg", "x", "linux-x86_64-appimage")), ""},
      {"redirect (not followed)", HttpServer::text(302, "", {{"Location", "/elsewhere"}}), ""},
      {"plain HTTP feed", HttpServer::text(204, ""), plain.url(kFeedPath)},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.route(kFeedPath, c.answer);
    tvl::managed_state::Registry registry;
    auto ctx = context();
    if (!c.endpoint.empty()) ctx.updater->endpoints = {c.endpoint};
    auto u = tvl::app_update::setup(registry, runtime, std::move(ctx));
    // A newer release that lacks our target lands here as an error and not as up to date: 1.0.2 is
    // above the running 1.0.1, but it lists an appimage entry alone.
    EXPECT_EQ(settle(*u), status(State::Error, {}, std::string(tvl::app_update::kCheckFailed)));
    // An error allows a new check.
    EXPECT_EQ(u->start_check(), status(State::Checking));
    // Waits for the second check as well, so that no request is still under way when the next case
    // changes the route.
    settle(*u);
  }
  EXPECT_EQ(plain.request_count(), 0u);  // refused before connecting
  EXPECT_EQ(requests_to("/pkg"), 0u);
  EXPECT_EQ(requests_to("/elsewhere"), 0u);
  EXPECT_NE(logs.text().find("application update check failed"), std::string::npos);
}

TEST_F(Updates, FailedDownloadsAndSignatures) {
  HttpServer plain;
  plain.route("/pkg", HttpServer::text(200, kDeb));
  // Has the same default key id as the fixture's key but a key pair of its own. Comparing ids
  // cannot tell the two apart, so the signature check itself has to refuse it.
  tvl::test::MinisignKey stranger;
  struct Case {
    const char* name;
    std::function<void()> serve;
  } cases[] = {
      {"signature over other bytes", [&] { offer("1.0.2", kDeb, "linux-x86_64-deb", key.manifest_signature("other", "1.0.2")); }},
      {"signed by another key", [&] { offer("1.0.2", kDeb, "linux-x86_64-deb", stranger.manifest_signature(kDeb, "1.0.2")); }},
      {"signature states no version",
       [&] { offer("1.0.2", kDeb, "linux-x86_64-deb", tvl::test::base64(key.sign_file(kDeb, "timestamp:1"))); }},
      {"signature states another version",
       [&] { offer("1.0.2", kDeb, "linux-x86_64-deb", key.manifest_signature(kDeb, "1.0.3")); }},
      {"package missing",
       [&] {
         // The manifest and its signature are in order; the second route call then replaces the
         // package answer, leaving the download as the one thing that fails.
         offer("1.0.2", kDeb);
         feed.route("/pkg", HttpServer::text(404, "gone"));
       }},
      {"package over plain HTTP",
       [&] {
         // The plain server holds the genuine package and the signature matches it, so nothing but
         // the http address can be the reason for refusing.
         feed.route(kFeedPath, HttpServer::text(200, manifest("1.0.2", plain.url("/pkg"), key.manifest_signature(kDeb, "1.0.2"))));
       }},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    tvl::managed_state::Registry registry;
    auto u = tvl::app_update::setup(registry, runtime, context());
    // The status carries no version, although a newer release had been found. The message differs
    // from that of a failed check.
    EXPECT_EQ(settle(*u), status(State::Error, {}, std::string(tvl::app_update::kDownloadFailed)));
    EXPECT_FALSE(tvl::app_update::take_at_exit(registry, ExitKind::Clean).has_value());
  }
  EXPECT_EQ(plain.request_count(), 0u);
  // None of the failures may leave a partly written or unverified package in the temporary
  // directory.
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_NE(logs.text().find("application update download or signature verification failed"), std::string::npos);
}

TEST_F(Updates, VerifiedPackageIsStagedAndInstalledAtCleanExit) {
  offer("1.0.2", kDeb);
  LogCapture logs;
  auto u = tvl::app_update::setup(states, runtime, context());
  EXPECT_EQ(settle(*u), status(State::Ready, "1.0.2"));
  auto reqs = feed.requests();
  // One request for the manifest and one for the package, in that order; the count is checked
  // first because the lines below index into the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/pkg");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("Accept"), "application/octet-stream");
  // Staged in a file with no name: nothing shows in the directory.
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_EQ(AppUpdateStatus::of(u->phase().phase).to_json(), "{\"status\":\"ready\",\"version\":\"1.0.2\"}");

  // Ready: a check request asks the feed nothing.
  EXPECT_EQ(u->start_check(), status(State::Ready, "1.0.2"));
  EXPECT_EQ(feed.request_count(), 2u);

  // Taking moves the staged update out and closes the updater in one step. That is why a second
  // take finds nothing and a later check request stays idle.
  auto handed = tvl::app_update::take_at_exit(states, ExitKind::Clean);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->version(), "1.0.2");
  EXPECT_EQ(u->status(), status(State::Idle));  // Closed reads as idle
  EXPECT_EQ(u->start_check(), status(State::Idle));
  EXPECT_FALSE(tvl::app_update::take_at_exit(states, ExitKind::Clean).has_value());

  // Installing is called on an rvalue, so it uses the update up. It returns no result here, and
  // success or failure is read from the log and the records.
  std::move(*handed).install_at_exit();
  expect_root_step(logged("pkexec.args"), kDeb);
  EXPECT_TRUE(fs::exists(log / "pkexec.locked"));  // under the file-change lock
  EXPECT_TRUE(fs::exists(log / "dpkg.locked"));
  EXPECT_FALSE(fs::exists(log / "locked"));        // and released afterwards
  // pkexec succeeded, so the password route with sudo must not be tried as well.
  EXPECT_EQ(logged("sudo.args"), "<none>");
  EXPECT_TRUE(entries(tmp).empty());   // the package directory is gone
  EXPECT_TRUE(entries(root).empty());  // and so is the root side's copy
  const auto text = logs.text();
  EXPECT_NE(text.find("installing staged application update on exit version=1.0.2"), std::string::npos) << text;
  EXPECT_EQ(text.find("installation on exit failed"), std::string::npos) << text;
}

// Follows the fallback when pkexec does not do the job: zenity asks for the password, else
// kdialog, and sudo gets the answer on standard input. Without a prompt program sudo is run
// without -S. A dismissed prompt ends the installation.
TEST_F(Updates, DebianPasswordRoutes) {
  const std::string prompt_text = "Enter your password to install the update:";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string zenity_args, kdialog_args, sudo_args, sudo_stdin;
    bool fails;
  } cases[] = {
      {"zenity asks",
       [&] { stand_in("zenity", 0, "s3cret pass"); },
       "--password\n--title=Authentication Required\n--text=" + prompt_text + "\n", "<none>", "-S\n",
       "s3cret pass\n", false},
      {"kdialog asks where zenity is missing",
       [&] { stand_in("kdialog", 0, "s3cret pass"); },
       "<none>", "--password\n" + prompt_text + "\n", "-S\n", "s3cret pass\n", false},
      {"no prompt program", [] {}, "<none>", "<none>", "", "", false},
      {"prompt dismissed", [&] { stand_in("zenity", 1); },
       "--password\n--title=Authentication Required\n--text=" + prompt_text + "\n", "<none>", "<none>", "<none>",
       true},
      {"pkexec missing", [&] {
         fs::remove(bin / "pkexec");
         stand_in("zenity", 0, "s3cret pass");
       },
       "--password\n--title=Authentication Required\n--text=" + prompt_text + "\n", "<none>", "-S\n",
       "s3cret pass\n", false},
  };
  offer("1.0.2", kDeb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(log)) fs::remove(e.path());
    for (const char* name : {"zenity", "kdialog"}) fs::remove(bin / name);
    // Exits with 1 without running the root command, which sends the installer on to the password
    // routes. The last case goes further and removes the program.
    stand_in("pkexec", 1);
    c.prepare();
    // Created per case, since whether the failure message appears is expected to differ from case
    // to case.
    LogCapture logs;
    tvl::managed_state::Registry registry;
    auto u = tvl::app_update::setup(registry, runtime, context());
    ASSERT_EQ(settle(*u).state, State::Ready);
    auto handed = tvl::app_update::take_at_exit(registry, ExitKind::Clean);
    ASSERT_TRUE(handed.has_value());
    std::move(*handed).install_at_exit();

    EXPECT_EQ(logged("zenity.args"), c.zenity_args);
    EXPECT_EQ(logged("kdialog.args"), c.kdialog_args);
    const std::string sudo = logged("sudo.args");
    // With an empty expectation this is true for any text; the check of the root step below then
    // does the work. For "-S\n" the three characters are cut off before that check.
    EXPECT_TRUE(sudo.starts_with(c.sudo_args)) << sudo;
    if (c.sudo_args != "<none>") {
      // sudo's own option, if any, then the same root step as pkexec's.
      expect_root_step(sudo.substr(c.sudo_args.size()), kDeb);
      EXPECT_TRUE(fs::exists(log / "sudo.locked"));
    } else {
      EXPECT_EQ(logged("dpkg.args"), "<none>");
    }
    EXPECT_EQ(logged("sudo.stdin"), c.sudo_stdin);
    const auto text = logs.text();
    // The password is piped to sudo and must not turn up in any log line.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // A dismissed prompt counts as a failed installation; the other routes end in a success
    // despite pkexec having failed or being absent.
    EXPECT_EQ(text.find("application update installation on exit failed") != std::string::npos, c.fails) << text;
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(entries(root).empty());
  }
}

// Another process of the user replaces the package it can write, at the
// two moments that matter: before the root side has taken its own copy, and
// after that, when dpkg starts. dpkg must only ever see the verified bytes.
TEST_F(Updates, DebianRootStepInstallsOnlyTheVerifiedBytes) {
  // Differs within the genuine length too: the root side copies no more than
  // that many bytes.
  const std::string evil = kDeb.substr(0, kDeb.size() - 3) + "!!! and more";
  // Lives outside the temporary directory, so the checks that the directory is empty afterwards
  // are not disturbed by it.
  const fs::path evil_file = dir / "evil.deb";
  tvl::test::write_file(evil_file, evil);
  struct Swap {
    const char* name;
    // The three commands change different things: cp writes into the existing file, mv puts
    // another file under the same name, and ln leaves a symbolic link there.
    std::string command;  // on "$f", the user-side package
  } swaps[] = {
      {"rewritten in place", "/usr/bin/cp '" + evil_file.string() + "' \"$f\""},
      {"renamed over", "/usr/bin/cp '" + evil_file.string() + "' \"$f.x\" && /usr/bin/mv -f \"$f.x\" \"$f\""},
      {"replaced by a link", "/usr/bin/ln -sf '" + evil_file.string() + "' \"$f\""},
  };
  struct Route {
    const char* name;
    std::string runner;  // the stand-in that starts the root side
    std::string option;  // its own arguments before the root step
    std::function<void()> prepare;
  } routes[] = {
      {"pkexec", "pkexec", "", [] {}},
      {"sudo with a password", "sudo", "-S\n", [&] {
         fs::remove(bin / "pkexec");
         stand_in("zenity", 0, "pw");
       }},
      {"sudo without a prompt", "sudo", "", [&] { fs::remove(bin / "pkexec"); }},
  };
  for (const auto& route : routes) {
    for (const bool at_dpkg : {false, true}) {
      for (const auto& swap : swaps) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", route.name, at_dpkg ? "when dpkg starts" : "before the copy",
                                 swap.name));
        for (const auto& e : fs::directory_iterator(log)) fs::remove(e.path());
        for (const char* name : {"zenity", "kdialog"}) fs::remove(bin / name);
        // Earlier routes may have deleted pkexec, so it is put back first; prepare() then removes
        // it again where the route calls for that.
        stand_in("pkexec", 0);
        route.prepare();
        // The package sits in a directory whose name is not known beforehand, so the hook finds it
        // by pattern at the moment it runs.
        script(log / ("on-" + (at_dpkg ? std::string("dpkg") : route.runner)),
               "for f in '" + tmp.string() + "'/tvl-update-*/package.deb; do " + swap.command + "; done\n");

        // Called directly rather than through an exit, because the direct call returns the error
        // whose kind and text are checked below.
        auto done = tvl::app_update::facility::install_deb(kDeb, installation());
        EXPECT_NE(logged("dpkg.package"), evil);
        if (at_dpkg) {
          // The root side's own copy is what dpkg reads: the swap is too late.
          TVL_EXPECT_OK(done);
          const std::string args = logged(route.runner + ".args");
          EXPECT_TRUE(args.starts_with(route.option)) << args;
          expect_root_step(args.substr(route.option.size()), kDeb);
        } else {
          ASSERT_FALSE(done.has_value());
          EXPECT_EQ(logged("dpkg.args"), "<none>");
          // For a link the test asks just for a failure with dpkg untouched, and leaves open how
          // that failure is reported.
          if (!std::string_view(swap.name).ends_with("link")) {
            // A copy that does not match is tampering: no other route is
            // tried, no password asked for.
            EXPECT_EQ(done.error().kind(), tvl::error::Kind::Conflict);
            EXPECT_NE(done.error().display().find("changed before it could be installed"), std::string::npos)
                << done.error().display();
            // Checked for pkexec alone, since in the other routes sudo, and in one of them zenity,
            // has already run by the time the copy is compared.
            if (route.runner == "pkexec") {
              EXPECT_EQ(logged("zenity.args"), "<none>");
              EXPECT_EQ(logged("sudo.args"), "<none>");
            }
          }
        }
        EXPECT_TRUE(entries(tmp).empty());
        EXPECT_TRUE(entries(root).empty());
      }
    }
  }
}

// The root side run directly, with one of its values replaced: whatever a
// value holds, it is data, never code, and nothing reaches dpkg unless the
// copy matches.
TEST_F(Updates, RootStepTakesItsValuesAsDataOnly) {
  // Created by any injected command that gets executed, so its absence after each case is the
  // proof that none was.
  const fs::path pwned = dir / "PWNED";
  // Carries both forms of command substitution, so a value that is expanded a second time by a
  // shell would create the marker file.
  const std::string inject = "$(/usr/bin/touch '" + pwned.string() + "')`/usr/bin/touch '" + pwned.string() + "'`";
  // The path in the unchanged command is already hostile: it holds spaces, both kinds of quotes, a
  // semicolon and the substitutions. The "as given" case must install from it all the same.
  const fs::path package = tmp / ("odd " + inject + "; x'\"") / "package.deb";
  tvl::test::write_file(package, kDeb);
  const auto good = tvl::app_update::facility::root_install_command(package, sha256_hex(kDeb), kDeb.size(), root);
  ASSERT_EQ(good.size(), 8u);
  ASSERT_EQ(good[0], "/bin/sh");
  // Positions in the command: 0 to 3 are /bin/sh, -c, the script and its name, which the script
  // sees as $0. The values it reads as $1 to $4 follow.
  enum : std::size_t { kPackage = 4, kDigest = 5, kSize = 6, kStaging = 7 };
  // Points to the valid staging directory, so the link itself is the sole thing to object to.
  fs::create_directory_symlink(root, dir / "root-link");
  const std::string digest = sha256_hex(kDeb);

  struct Case {
    const char* name;
    std::size_t index;  // the value replaced; 0 replaces nothing
    std::string value;
    // In these cases 64 stands for a value refused because of its form or its count, and 65 for
    // well-formed values that do not match the package. A digest with one digit missing gives 64,
    // the correct digest of other bytes gives 65.
    int exit_code;
  } cases[] = {
      {"as given", 0, "", 0},
      {"package path relative", kPackage, "package.deb", 64},
      {"digest in upper case", kDigest, digest.substr(0, 60) + "ABCD", 64},
      {"digest one digit short", kDigest, digest.substr(1), 64},
      {"digest one digit long", kDigest, digest + "0", 64},
      {"digest empty", kDigest, "", 64},
      {"digest carrying a command", kDigest, inject, 64},
      {"digest carrying a command after 64 digits", kDigest, digest + ";/usr/bin/touch " + pwned.string(), 64},
      {"digest of other bytes", kDigest, sha256_hex(kDeb + "x"), 65},
      {"size empty", kSize, "", 64},
      {"size negative", kSize, "-1", 64},
      {"size carrying a command", kSize, "1;/usr/bin/touch " + pwned.string(), 64},
      {"size one byte short", kSize, std::to_string(kDeb.size() - 1), 65},
      {"staging directory relative", kStaging, "root", 64},
      {"staging directory through a link", kStaging, (dir / "root-link").string(), 64},
      {"staging directory missing", kStaging, (dir / "missing").string(), 64},
      {"one argument more", good.size(), "extra", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(log)) fs::remove(e.path());
    auto args = good;
    // An index equal to the size, 8 here, appends a ninth argument; 0 leaves the command as it is.
    if (c.index == args.size()) args.push_back(c.value);
    else if (c.index != 0) args[c.index] = c.value;
    tvl::process::Command cmd(args[0]);
    cmd.args(std::vector<std::string>(args.begin() + 1, args.end()))
        .env("PATH", bin.string() + ":/usr/bin:/bin")
        .env("LOG", log.string())
        .current_dir(dir.path());
    auto ran = tvl::process::run(cmd);
    TVL_ASSERT_OK(ran);
    const auto& out = *ran;
    EXPECT_EQ(out.status.code(), std::optional<int>(c.exit_code)) << out.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(logged("dpkg.package"), kDeb);
    } else {
      // A refusal has to happen before dpkg starts and has to say something on standard error.
      EXPECT_EQ(logged("dpkg.args"), "<none>");
      EXPECT_FALSE(out.err.empty());
    }
    EXPECT_FALSE(fs::exists(pwned));
    // Holds for success and refusal alike: the script clears its own copy from the staging
    // directory either way.
    EXPECT_TRUE(entries(root).empty());
  }
}

TEST_F(Updates, AppImageIsReplacedBesideItself) {
  const fs::path apps = dir / "apps";
  fs::create_directories(apps);
  const fs::path appimage = apps / "Tolvane.AppImage";
  tvl::test::write_file(appimage, "\x7f" "ELF old build");
  ::chmod(appimage.c_str(), 0751);
  // Builds a new context for each setup, because setup takes it by move.
  auto ctx = [&] {
    auto c = context(PackageKind::AppImage);
    c.appimage = appimage.string();
    return c;
  };

  // An ELF start followed by filler, 100,007 bytes in all, so the new content differs from the old
  // in both length and bytes.
  const std::string fresh = std::string("\x7f" "ELF\x02\x01\x01") + std::string(100000, 'n');
  offer("1.0.2", fresh, "linux-x86_64-appimage");
  {
    tvl::managed_state::Registry registry;
    auto u = tvl::app_update::setup(registry, runtime, ctx());
    ASSERT_EQ(settle(*u).state, State::Ready);
    auto handed = tvl::app_update::take_at_exit(registry, ExitKind::Clean);
    ASSERT_TRUE(handed.has_value());
    std::move(*handed).install_at_exit();
  }
  EXPECT_EQ(tvl::test::read_file(appimage), fresh);
  struct stat st{};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The new file takes over the mode of the old one. 0751 is unusual enough that a mode coming
  // from file creation defaults would not match by accident.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(entries(apps), (std::vector<std::string>{"Tolvane.AppImage"}));  // no leftovers

  // A signed but gzip-compressed AppImage is refused and the old one stays.
  offer("1.0.3", std::string("\x1f\x8b\x08\x00", 4) + "compressed", "linux-x86_64-appimage");
  // Started after the good installation, so the failure message found below can only come from the
  // second one.
  LogCapture logs;
  tvl::managed_state::Registry registry;
  auto u = tvl::app_update::setup(registry, runtime, ctx());
  // The signature is valid, so the download is staged as usual. The refusal comes at installation,
  // where the format of the content is looked at.
  ASSERT_EQ(settle(*u).state, State::Ready);
  auto handed = tvl::app_update::take_at_exit(registry, ExitKind::Clean);
  ASSERT_TRUE(handed.has_value());
  std::move(*handed).install_at_exit();
  // The earlier installation's content is still complete, so the refusal came before the file in
  // place was touched.
  EXPECT_EQ(tvl::test::read_file(appimage), fresh);
  EXPECT_EQ(entries(apps), (std::vector<std::string>{"Tolvane.AppImage"}));
  EXPECT_NE(logs.text().find("application update installation on exit failed"), std::string::npos);
}

TEST_F(Updates, SignatureIsCheckedAgainBeforeInstalling) {
  offer("1.0.2", kDeb);
  LogCapture logs;
  auto handed = staged(context());
  ASSERT_TRUE(handed.has_value());
  // The staged bytes change after the first verification.
  ASSERT_EQ(::pwrite(handed->file_descriptor(), "?", 1, 20), 1);
  // The write turned the y of "debian-binary", at offset 20, into a question mark. The length is
  // unchanged, so only a new check of the content can notice it, and that must happen before a
  // password or pkexec dialog appears.
  std::move(*handed).install_at_exit();
  EXPECT_EQ(logged("pkexec.args"), "<none>");
  EXPECT_EQ(logged("sudo.args"), "<none>");
  const auto text = logs.text();
  EXPECT_NE(text.find("application update installation on exit failed"), std::string::npos) << text;
  EXPECT_NE(text.find("does not match"), std::string::npos) << text;
}

TEST_F(Updates, UncleanExitDiscardsTheStagedPackage) {
  offer("1.0.2", kDeb);
  auto u = tvl::app_update::setup(states, runtime, context());
  ASSERT_EQ(settle(*u).state, State::Ready);
  // A failed exit yields no update and closes the updater just like a clean one, so the clean exit
  // tried further down has nothing left to hand over.
  EXPECT_FALSE(tvl::app_update::take_at_exit(states, ExitKind::Failure).has_value());
  EXPECT_EQ(u->status(), status(State::Idle));
  EXPECT_EQ(u->start_check(), status(State::Idle));
  // The manifest and the package from staging; the check requested after closing added none.
  EXPECT_EQ(feed.request_count(), 2u);
  EXPECT_FALSE(tvl::app_update::take_at_exit(states, ExitKind::Clean).has_value());
  EXPECT_EQ(logged("pkexec.args"), "<none>");

  // With no updater registered, taking at exit gives nothing instead of failing.
  tvl::managed_state::Registry empty;
  EXPECT_FALSE(tvl::app_update::take_at_exit(empty, ExitKind::Clean).has_value());
}

// Holds the feed's answer back, lets the exit happen in the meantime and then releases it. The
// late answer must neither revive the updater nor lead to an installation.
TEST_F(Updates, ExitDuringACheckOrDownloadInstallsNothing) {
  struct Case {
    const char* name;
    const char* stalled_path;
    AppUpdateStatus while_stalled;
  } cases[] = {
      {"during the check", kFeedPath, status(State::Checking)},
      {"during the download", "/pkg", status(State::Downloading, "1.0.2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A runtime per case, since the case shuts it down to be sure that the task has ended.
    tvl::runtime::Runtime rt;
    offer("1.0.2", kDeb);
    Gate gate;
    std::atomic<bool> answered{false};
    const std::string sig = key.manifest_signature(kDeb, "1.0.2");
    // The handler refers to locals of this iteration, such as gate and sig. The wait for
    // `answered` further down keeps them alive until it has replied.
    feed.route(c.stalled_path, [&, path = std::string(c.stalled_path)](HttpExchange& ex) {
      gate.wait(ex);
      if (path == kFeedPath) ex.reply(200, manifest("1.0.2", feed.url("/pkg"), sig));
      else ex.reply(200, kDeb);
      answered = true;
    });
    const auto before = feed.request_count();
    tvl::managed_state::Registry registry;
    auto ctx = context();
    auto u = tvl::app_update::setup(registry, rt, std::move(ctx));
    // Both conditions are needed: the request shows that the handler is being held, the status
    // that the updater has reached the intended state.
    ASSERT_TRUE(tvl::test::wait_until([&] { return requests_to(c.stalled_path) > 0 && u->status() == c.while_stalled; }));
    // One task at a time: a second request starts nothing.
    EXPECT_EQ(u->start_check(), c.while_stalled);

    EXPECT_FALSE(tvl::app_update::take_at_exit(registry, ExitKind::Clean).has_value());
    EXPECT_EQ(u->status(), status(State::Idle));
    // Opened only after the exit has closed the updater, so the reply is certain to arrive late.
    gate.open();
    ASSERT_TRUE(tvl::test::wait_until([&] { return answered.load(); }));
    rt.shutdown();  // the task has ended, whatever it got
    EXPECT_EQ(u->status(), status(State::Idle));
    // Held during the check, the manifest does name a newer release, yet no package request
    // follows. Held during the download, the manifest and the package have both been requested
    // already.
    EXPECT_EQ(feed.request_count() - before, std::string_view(c.stalled_path) == kFeedPath ? 1u : 2u);
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(logged("pkexec.args"), "<none>");
  }
}

TEST(UpdateStatus, JsonForms) {
  struct Case {
    AppUpdateStatus status;
    const char* json;
  } cases[] = {
      {status(State::Idle), R"({"status":"idle"})"},
      {status(State::Checking), R"({"status":"checking"})"},
      {status(State::Downloading, "1.0.2"), R"({"status":"downloading","version":"1.0.2"})"},
      {status(State::Ready, "1.0.2"), R"({"status":"ready","version":"1.0.2"})"},
      {status(State::UpToDate), R"({"status":"upToDate"})"},
      {status(State::Error, {}, "无法检查应用更新，请稍后重试。"), R"({"status":"error","message":"无法检查应用更新，请稍后重试。"})"},
      {status(State::Unsupported, {}, "此安装方式不支持自动更新。"), R"({"status":"unsupported","message":"此安装方式不支持自动更新。"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.status.to_json(), c.json);
  }
  using tvl::app_update::Phase;
  namespace phase = tvl::app_update::phase;
  // Closed has no status of its own to the outside and is shown as idle.
  EXPECT_EQ(AppUpdateStatus::of(Phase(phase::Closed{})), status(State::Idle));
  EXPECT_EQ(AppUpdateStatus::of(Phase(phase::Downloading{"2.0.0"})), status(State::Downloading, "2.0.0"));
  EXPECT_EQ(AppUpdateStatus::of(Phase(phase::Error{"x"})), status(State::Error, {}, "x"));
}

TEST(UpdateStaging, AnonymousFilesLeaveNoName) {
  tvl::test::TempDir dir;
  const std::string bytes(300000, 'b');
  auto fd = tvl::app_update::facility::stage(dir.path(), bytes);
  TVL_ASSERT_OK(fd);
  // Checked while the descriptor is still open: the data exists, but no directory entry leads to
  // it.
  EXPECT_TRUE(entries(dir.path()).empty());
  // The descriptor comes back positioned at the start although 300,000 bytes were just written
  // through it.
  EXPECT_EQ(::lseek(*fd, 0, SEEK_CUR), 0);
  auto back = tvl::app_update::facility::read_all(*fd);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  ::close(*fd);
  // The directory must already exist; staging reports an error rather than creating it.
  EXPECT_FALSE(tvl::app_update::facility::stage(dir / "missing", bytes).has_value());
}

}  // namespace

namespace {

TEST(UpdateBuild, PlainBuildCannotUpdateItself) {
  // Holds for a build made without a package kind, which is how these tests are built.
  EXPECT_EQ(tvl::app_update::packaged_kind(), PackageKind::None);
  struct Case {
    const char* text;
    PackageKind kind;
  } cases[] = {{"deb", PackageKind::Deb},     {"rpm", PackageKind::Rpm},   {"appimage", PackageKind::AppImage},
               {"msi", PackageKind::Msi},     {"nsis", PackageKind::Nsis}, {"none", PackageKind::None},
               {"DEB", PackageKind::None},    {"", PackageKind::None}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The names match exactly: "DEB" and the empty string both fall back to None, which counts as
    // an unsupported installation.
    EXPECT_EQ(tvl::app_update::parse_package_kind(c.text), c.kind);
  }
  const auto config = tvl::app_update::built_in_config();
  ASSERT_EQ(config.endpoints.size(), 1u);
  EXPECT_TRUE(config.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  EXPECT_TRUE(config.require_signed_version);
  // Ties this test to Linux on x86_64; on another platform the expected target would differ.
  EXPECT_EQ(tvl::app_update::platform_target(), std::optional<std::string>("linux-x86_64"));

  // The defaults as they are: no signing key in a plain build.
  tvl::runtime::Runtime rt;
  tvl::managed_state::Registry states;
  Context c;
  auto u = tvl::app_update::setup(states, rt, std::move(c));
  // Without a signing key the updater stops at "not configured", before any request to the
  // built-in endpoint.
  EXPECT_EQ(u->status(), status(State::Unsupported, {}, std::string(tvl::app_update::kNotConfigured)));
}

TEST(UpdateCheckTask, FailedCreationAndLateResults) {
  tvl::runtime::Runtime rt;
  namespace phase = tvl::app_update::phase;
  // Built directly in the Checking phase, without setup, so the test can hand the task its result
  // itself: here a failure to create the updater, which ends in the same error as a failed check.
  AppUpdates checking(phase::Checking{}, nullptr, rt);
  checking.check_and_download(tvl::fail(tvl::AppError::other("no updater")));
  EXPECT_EQ(checking.status(), status(State::Error, {}, std::string(tvl::app_update::kCheckFailed)));

  // The exit took the state: a late result changes nothing.
  AppUpdates closed(phase::Closed{}, nullptr, rt);
  // The same failure reaches a closed updater. The status must stay idle, or an error would appear
  // after the exit has already been decided.
  closed.check_and_download(tvl::fail(tvl::AppError::other("no updater")));
  EXPECT_EQ(closed.status(), status(State::Idle));
  EXPECT_EQ(closed.start_check(), status(State::Idle));
}

}  // namespace
