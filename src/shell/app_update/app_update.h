#pragma once
// tvl::app_update — the signed self-updater.
//
// Owns: the one update state of the process (`Phase`, behind one mutex that
// `AppUpdates` and a running check task share), the support decision made
// once at `setup`, the check task (feed request, download, signature check,
// staging of the verified package in an anonymous temporary file), the
// hand-over at exit (`take_at_exit`) and the installation of a staged
// package at a clean exit (`StagedUpdate::install_at_exit`). The updater
// facility itself (release manifest, version order, minisign signatures,
// HTTPS-only transport, the Debian and AppImage installers) is private to
// this module (facility_impl.h).
//
// Lifecycle: setup → Idle (or Unsupported, for good) → start_check →
// Checking → UpToDate | Error | Downloading → Ready | Error; start_check
// again from Idle, UpToDate or Error only; take_at_exit → Closed, never left.
// Only one check task exists at a time: start_check tests and sets Checking
// under the lock. The task re-tests the state it expects before every change
// and drops a late result when the exit took the state.
//
// Locks: the Phase mutex is the only lock of this module, held for short,
// non-blocking sections only: never across a network wait, a file write or
// the installation. install_at_exit takes the process-wide file-change lock
// (through the `FileChangeLock` seam) with no update lock held and keeps it
// until the installer has returned.
//
// Threads: start_check and status may be called from any thread (the IPC
// commands); the check task runs on the given runtime's workers (network
// waits inside a BlockingRegion) and stages on its blocking pool, both
// watching the runtime's shutdown token; take_at_exit and install_at_exit
// run on the main thread in the exit handler.
//
// Failures never surface as errors: every one ends in a status with one of
// the fixed zh-CN texts below and a warning-level log line whose `error`
// field is the error's display text. The user's password (Debian route) is
// never logged; it goes only to the installer's standard input and is wiped
// after use.
//
// Build-time values (CMake cache variables of this module): TVL_PACKAGE_KIND
// (none, deb, rpm, appimage, msi, nsis; "none" for a plain build, which
// cannot update itself), TVL_UPDATE_ENDPOINT (the release feed) and
// TVL_UPDATE_PUBKEY (Base64 of the minisign public-key file; empty leaves the
// build without signed updates).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "platform/runtime/runtime.h"

namespace tvl::managed_state {
class Registry;
}
namespace tvl::json {
class Writer;
}

namespace tvl::app_update {

namespace facility {
struct Facility;
struct Update;
class Updater;
}  // namespace facility

// Status texts shown to the user.
inline constexpr std::string_view kNotConfigured = "此版本未配置签名更新。";
inline constexpr std::string_view kUnsupportedInstall = "此安装方式不支持自动更新。";
inline constexpr std::string_view kRegistrationFailed = "此版本的更新配置不可用。";
inline constexpr std::string_view kCheckFailed = "无法检查应用更新，请稍后重试。";
inline constexpr std::string_view kDownloadFailed = "无法下载或验证应用更新，请稍后重试。";
inline constexpr std::string_view kStagingFailed = "无法暂存应用更新，请检查磁盘空间后重试。";

inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::seconds kDownloadTimeout{900};

// How the executable was packaged.
enum class PackageKind { None, Deb, Rpm, AppImage, Msi, Nsis };
// The kind this executable was built for (TVL_PACKAGE_KIND).
PackageKind packaged_kind();
// "none", "deb", "rpm", "appimage", "msi", "nsis"; unknown texts are None.
PackageKind parse_package_kind(std::string_view text);

// The "updater" section of the application configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public-key file.
  std::string pubkey;
  // Refuse a package whose signature's trusted comment does not state the
  // release's version (see facility_impl.h for the exact rule).
  bool require_signed_version = true;
};
// The section built into this executable (TVL_UPDATE_ENDPOINT,
// TVL_UPDATE_PUBKEY, signed versions required).
UpdaterConfig built_in_config();
// "linux-x86_64" (operating system, "-", processor) of this build; none on a
// processor the release feed does not know.
std::optional<std::string> platform_target();

// Seam for the process-wide file-change lock (the file engine's write lock).
// Called on the main thread at exit; the returned guard holds the lock until
// it is destroyed. The shell installs it from the file engine; left empty,
// the installation runs without it.
using FileChangeLock = std::function<std::shared_ptr<void>()>;

// What setup needs from the shell: its configuration and the installation it
// runs from (where the checks run is setup's own parameter).
struct Context {
  // The "updater" section; none when the configuration has none.
  std::optional<UpdaterConfig> updater = built_in_config();
  // The running version, compared against releases.
  std::string current_version = TVL_VERSION;
  std::optional<std::string> platform = platform_target();
  PackageKind package_kind = packaged_kind();
  // The AppImage path the shell recorded at start (environment APPIMAGE).
  std::optional<std::string> appimage;
  FileChangeLock file_change_lock;
  // Directory of the staged package and of the Debian installer's temporary
  // directory. Empty: $TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
  // Where the root side of a Debian installation copies the package before
  // checking and installing it: a directory only root can write, as is every
  // directory above it. Empty: /var/cache.
  std::filesystem::path root_staging_dir;
  // Environment changes for the installer programs (pkexec, dpkg, zenity,
  // kdialog, sudo), which are looked up on the child's PATH. Tests point
  // PATH at stand-ins.
  std::map<std::string, std::string> installer_environment;
  // TEST ONLY: trusted roots for a TLS feed on 127.0.0.1.
  std::filesystem::path test_ca_file;
};

// A verified package, staged in an anonymous temporary file (no name in the
// file system; it disappears when closed). Move-only; dropping it discards
// the package.
class StagedUpdate {
 public:
  StagedUpdate(std::shared_ptr<const facility::Update> update, int fd) noexcept;
  StagedUpdate(StagedUpdate&& other) noexcept;
  StagedUpdate& operator=(StagedUpdate&& other) noexcept;
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;
  ~StagedUpdate();

  // The staged release's version text.
  const std::string& version() const;
  // The open file, positioned at offset 0.
  int file_descriptor() const { return fd_; }

  // Reads the package back, closes the file and installs it: under the
  // file-change lock, after verifying its signature once more. Failures are
  // logged; the installed application is then left as it was.
  void install_at_exit() &&;

 private:
  std::shared_ptr<const facility::Update> update_;
  int fd_ = -1;
};

// The update state.
namespace phase {
struct Idle {};
struct Checking {};
struct Downloading {
  std::string version;
};
struct Ready {
  StagedUpdate staged;
};
struct UpToDate {};
struct Error {
  std::string message;
};
struct Unsupported {
  std::string message;
};
struct Closed {};
}  // namespace phase
using Phase = std::variant<phase::Idle, phase::Checking, phase::Downloading, phase::Ready, phase::UpToDate,
                           phase::Error, phase::Unsupported, phase::Closed>;

// What both IPC commands answer: {"status":…} plus "version" (downloading,
// ready) or "message" (error, unsupported), "status" first.
struct AppUpdateStatus {
  enum class State { Idle, Checking, Downloading, Ready, UpToDate, Error, Unsupported };
  State state = State::Idle;
  std::string version;  // Downloading, Ready
  std::string message;  // Error, Unsupported

  // Idle and Closed give "idle"; Ready gives the staged version.
  static AppUpdateStatus of(const Phase& phase);
  // "idle", "checking", "downloading", "ready", "upToDate", "error",
  // "unsupported".
  std::string_view status_text() const;
  std::string to_json() const;
  bool operator==(const AppUpdateStatus&) const = default;
};
void json_write(json::Writer& w, const AppUpdateStatus& status);

// How the process ends: a staged update is installed at a clean exit only
// (status 0, or none given); any other status drops it.
enum class ExitKind { Clean, Failure };

// The updater's managed state. Copies share the same state (a check task
// holds one).
class AppUpdates {
 public:
  // The locked state.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    Phase& phase;
  };

  // Starts a check from Idle, UpToDate or Error and answers "checking";
  // in every other state starts nothing and answers the current status.
  AppUpdateStatus start_check() const;
  // The current status; starts nothing.
  AppUpdateStatus status() const;
  Locked phase() const;

  // The body of a check task, given the result of creating the updater.
  void check_and_download(Result<std::shared_ptr<const facility::Updater>> updater) const;

  // Closes the state for good. Returns the staged update only at a clean
  // exit when the state was Ready; anything else is dropped.
  std::optional<StagedUpdate> take_at_exit(ExitKind exit) const;

  // For setup and tests: a state that starts as `initial`, with the
  // facility (null when unsupported), whose check tasks run on `runtime`
  // (which outlives every copy).
  AppUpdates(Phase initial, std::shared_ptr<const facility::Facility> facility, runtime::Runtime& runtime);

 private:
  struct Shared {
    std::mutex mu;
    Phase phase;
  };
  std::shared_ptr<Shared> shared_phase_;
  std::shared_ptr<const facility::Facility> facility_;
  runtime::Runtime* runtime_ = nullptr;
};

// Makes the support decision, registers the facility, puts AppUpdates and
// the update commands' view of it (commands::Updater) into `states` and
// starts the first check on `runtime` (which outlives the state). Never fails: every failure ends in Unsupported. Returns the
// registered state.
std::shared_ptr<AppUpdates> setup(managed_state::Registry& states, runtime::Runtime& runtime, Context context);

// The exit hand-over: none when `states` holds no AppUpdates; otherwise
// AppUpdates::take_at_exit.
std::optional<StagedUpdate> take_at_exit(const managed_state::Registry& states, ExitKind exit);

}  // namespace tvl::app_update
