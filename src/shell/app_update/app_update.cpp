/*
 * Checks for an application update, downloads and stages it in the background, and installs it
 * only at exit. setup derives the first phase from the Context, registers the state and starts the
 * check; the phase then moves through Checking and Downloading to Ready, or ends in UpToDate or
 * Error, from which a new check may start. Copies of AppUpdates share one phase behind a mutex,
 * which is not held across network or staging work. After each such step the task looks at the
 * phase again, because take_at_exit may have closed it meanwhile.
 */
#include "shell/app_update/app_update.h"

#include <unistd.h>

#include "shell/app_update/facility_impl.h"
#include "base/managed_state/managed_state.h"
#include "ipc/commands/shell_services.h"
#include "base/json/json.h"
#include "platform/logging/logging.h"

namespace tvl::app_update {
namespace {

constexpr std::string_view kLog = "tvl::app_update";

void warn(std::string_view message, const AppError& e) {
  const std::string text = e.display();
  const logging::Field fields[] = {{"error", text}};
  logging::write(logging::Level::Warn, kLog, message, fields);
}

template <typename T>
bool is(const Phase& p) {
  return std::holds_alternative<T>(p);
}

// An empty text counts as blank too. The unsigned char parameter matters: isspace is undefined for
// negative values other than EOF, which a plain char above 127 can become.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::filesystem::path default_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec || dir.empty() ? std::filesystem::path("/tmp") : dir;
}

// The path must be absolute and name an existing regular file, with links followed. A failed
// lookup counts as not valid and does not throw.
bool valid_appimage(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  const std::filesystem::path p(*path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The kind text, or none when this installation cannot update itself.
std::optional<std::string> kind_text(std::string_view os, PackageKind kind, bool appimage_ok) {
  // The package kind must fit the system: Deb on "linux" gives "deb", while Deb on "windows" gives
  // none. An AppImage also needs a usable path to its own file.
  if (os == "linux") {
    if (kind == PackageKind::Deb) return "deb";
    if (kind == PackageKind::AppImage && appimage_ok) return "appimage";
  } else if (os == "windows") {
    if (kind == PackageKind::Msi) return "msi";
    if (kind == PackageKind::Nsis) return "nsis";
  }
  return std::nullopt;
}

struct Decision {
  Phase phase;
  std::shared_ptr<const facility::Facility> facility;
};

// Chooses the first phase: Idle with a facility, or Unsupported with a null one. It moves the
// updater settings, the installer environment and the lock out of ctx, so a Context serves one
// call. For the platform "linux-x86_64" and a Deb package, the part before the dash selects "deb"
// and the registered target is "linux-x86_64-deb".
Decision decide(Context& ctx) {
  auto unsupported = [](std::string_view text) { return Decision{phase::Unsupported{std::string(text)}, nullptr}; };
  if (!ctx.updater || blank(ctx.updater->pubkey) || ctx.updater->endpoints.empty())
    return unsupported(kNotConfigured);
  const bool appimage_ok = valid_appimage(ctx.appimage);
  if (!ctx.platform) return unsupported(kUnsupportedInstall);
  const auto dash = ctx.platform->find('-');
  if (dash == std::string::npos) return unsupported(kUnsupportedInstall);
  const auto kind = kind_text(std::string_view(*ctx.platform).substr(0, dash), ctx.package_kind, appimage_ok);
  if (!kind) return unsupported(kUnsupportedInstall);

  facility::Installation inst;
  inst.kind = *kind;
  if (*kind == "appimage") inst.appimage = *ctx.appimage;
  inst.temp_dir = ctx.temp_dir.empty() ? default_temp_dir() : ctx.temp_dir;
  if (!ctx.root_staging_dir.empty()) inst.root_staging = ctx.root_staging_dir;
  inst.environment = std::move(ctx.installer_environment);
  inst.file_change_lock = std::move(ctx.file_change_lock);
  auto registered = facility::register_facility(*ctx.platform + "-" + *kind, ctx.current_version,
                                                std::move(*ctx.updater), std::move(inst), ctx.test_ca_file);
  if (!registered) {
    warn("application updater initialization failed", registered.error());
    return unsupported(kRegistrationFailed);
  }
  return Decision{phase::Idle{}, std::move(*registered)};
}

// What the staging closure hands back: the write's own outcome, kept apart
// from a failure of the task itself.
struct StageOutcome {
  Result<int> fd;
};

}  // namespace

// ---- StagedUpdate ----------------------------------------------------------------

StagedUpdate::StagedUpdate(std::shared_ptr<const facility::Update> update, int fd) noexcept
    : update_(std::move(update)), fd_(fd) {}

// The source is left with -1, so exactly one object owns the descriptor and closes it.
StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : update_(std::move(other.update_)), fd_(std::exchange(other.fd_, -1)) {}

StagedUpdate& StagedUpdate::operator=(StagedUpdate&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed before its descriptor is overwritten, or it would leak.
    // The self-assignment test keeps this from closing the file that is being moved.
    if (fd_ >= 0) ::close(fd_);
    update_ = std::move(other.update_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedUpdate::~StagedUpdate() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& StagedUpdate::version() const {
  // The function returns a reference, so the text for an emptied object needs static storage.
  static const std::string none;
  return update_ ? update_->version : none;
}

// Takes both members out first, so whichever way this returns the destructor has nothing left to
// close and a second call does nothing. Failures are only logged, since the process is exiting.
void StagedUpdate::install_at_exit() && {
  auto update = std::move(update_);
  const int fd = std::exchange(fd_, -1);
  if (!update || fd < 0) return;
  auto bytes = facility::read_all(fd);
  ::close(fd);
  if (!bytes) {
    warn("could not read staged application update on exit", bytes.error());
    return;
  }
  TVL_INFO(kLog, {{"version", update->version}}, "installing staged application update on exit");
  std::shared_ptr<void> file_change_guard;
  // The lock is optional. When there is one, its guard is held until the installation has ended
  // and a failure has been logged, so other holders of that lock cannot change files meanwhile.
  if (const auto& lock = update->facility->installation.file_change_lock) file_change_guard = lock();
  auto installed = facility::install(*update, *bytes);
  if (!installed) warn("application update installation on exit failed", installed.error());
  file_change_guard.reset();
}

// ---- AppUpdateStatus -------------------------------------------------------------

AppUpdateStatus AppUpdateStatus::of(const Phase& p) {
  using S = State;
  return std::visit(
      [](const auto& v) -> AppUpdateStatus {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, phase::Checking>) return {S::Checking, {}, {}};
        else if constexpr (std::is_same_v<T, phase::Downloading>) return {S::Downloading, v.version, {}};
        else if constexpr (std::is_same_v<T, phase::Ready>) return {S::Ready, v.staged.version(), {}};
        else if constexpr (std::is_same_v<T, phase::UpToDate>) return {S::UpToDate, {}, {}};
        else if constexpr (std::is_same_v<T, phase::Error>) return {S::Error, {}, v.message};
        else if constexpr (std::is_same_v<T, phase::Unsupported>) return {S::Unsupported, {}, v.message};
        else return {S::Idle, {}, {}};  // Idle, Closed
      },
      p);
}

std::string_view AppUpdateStatus::status_text() const {
  switch (state) {
    case State::Idle: return "idle";
    case State::Checking: return "checking";
    case State::Downloading: return "downloading";
    case State::Ready: return "ready";
    case State::UpToDate: return "upToDate";
    case State::Error: return "error";
    case State::Unsupported: return "unsupported";
  }
  return "idle";
}

void json_write(json::Writer& w, const AppUpdateStatus& s) {
  w.begin_object().field("status", s.status_text());
  // The version and the message are written only in the states that carry them, so a reader must
  // expect either key to be missing.
  if (s.state == AppUpdateStatus::State::Downloading || s.state == AppUpdateStatus::State::Ready)
    w.field("version", s.version);
  if (s.state == AppUpdateStatus::State::Error || s.state == AppUpdateStatus::State::Unsupported)
    w.field("message", s.message);
  w.end_object();
}

std::string AppUpdateStatus::to_json() const {
  auto text = json::to_text(*this);
  // Only a version text that is not UTF-8 could fail; it came through the
  // JSON reader, so it is UTF-8.
  return text ? std::move(*text) : std::string("{\"status\":\"idle\"}");
}

// ---- AppUpdates ------------------------------------------------------------------

AppUpdates::AppUpdates(Phase initial, std::shared_ptr<const facility::Facility> facility, runtime::Runtime& rt)
    : shared_phase_(std::make_shared<Shared>()), facility_(std::move(facility)), runtime_(&rt) {
  shared_phase_->phase = std::move(initial);
}

AppUpdates::Locked AppUpdates::phase() const {
  // std::mutex cannot be poisoned: a thread that dies holding it takes the
  // process with it, so there is no "poisoned" case to handle here.
  std::unique_lock lock(shared_phase_->mu);
  // The returned object carries the lock together with a reference to the phase. The reference may
  // be used only while that object lives and its lock is held.
  return Locked{std::move(lock), shared_phase_->phase};
}

AppUpdateStatus AppUpdates::status() const {
  auto locked = phase();
  return AppUpdateStatus::of(locked.phase);
}

AppUpdateStatus AppUpdates::start_check() const {
  {
    // The test and the change to Checking happen under one lock, so of two simultaneous calls only
    // one starts a task and the other gets the current status. Ready, Unsupported and Closed also
    // refuse a new check.
    auto locked = phase();
    auto& p = locked.phase;
    if (!is<phase::Idle>(p) && !is<phase::UpToDate>(p) && !is<phase::Error>(p)) return AppUpdateStatus::of(p);
    p = phase::Checking{};
  }
  // Not awaited: the task holds its own handle to the state.
  (void)runtime_->spawn([self = *this] { self.check_and_download(facility::make_updater(self.facility_, kCheckTimeout)); });
  return AppUpdateStatus{AppUpdateStatus::State::Checking, {}, {}};
}

void AppUpdates::check_and_download(Result<std::shared_ptr<const facility::Updater>> updater) const {
  const auto& token = runtime_->shutdown_token();
  Result<std::optional<facility::Update>> checked = std::optional<facility::Update>();
  if (updater) {
    // The region ends with this block, so it covers the network wait alone and not the phase
    // changes below.
    runtime::BlockingRegion waiting_on_network;
    checked = (*updater)->check(token);
  } else {
    checked = fail(updater.error());
  }

  facility::Update update;
  {
    auto locked = phase();
    // start_check does not leave Checking, so another phase here means the exit has closed the
    // state and the result is dropped.
    if (!is<phase::Checking>(locked.phase)) return;
    if (!checked) {
      locked.phase = phase::Error{std::string(kCheckFailed)};
      // Releases the mutex before logging, so that a slow log write does not hold up status calls.
      locked.lock.unlock();
      warn("application update check failed", checked.error());
      return;
    }
    if (!*checked) {
      locked.phase = phase::UpToDate{};
      return;
    }
    update = std::move(**checked);
    locked.phase = phase::Downloading{update.version};
  }
  update.timeout = kDownloadTimeout;

  Result<std::string> bytes = std::string();
  {
    runtime::BlockingRegion waiting_on_network;
    bytes = (*updater)->download(update, token);
  }
  if (!bytes) {
    warn("application update download or signature verification failed", bytes.error());
    auto locked = phase();
    // The error is recorded only over Downloading; otherwise it would replace Closed and let a
    // later start_check begin again during the exit.
    if (is<phase::Downloading>(locked.phase)) locked.phase = phase::Error{std::string(kDownloadFailed)};
    return;
  }
  {
    auto locked = phase();
    // Looks once more before writing, so that a download finished after the exit took the state
    // does not go to disk.
    if (!is<phase::Downloading>(locked.phase)) return;
  }

  auto staging = runtime_->spawn_blocking(
      [dir = facility_->installation.temp_dir, data = std::move(*bytes)] { return StageOutcome{facility::stage(dir, data)}; });
  auto outcome = staging.get();
  // Starts out as the failure and is replaced only once a descriptor exists, so both failing
  // branches need only log. The outer result tells whether the task ran, the inner one whether the
  // file was written.
  Phase next = phase::Error{std::string(kStagingFailed)};
  if (!outcome) {
    warn("application update staging task failed", outcome.error());
  } else if (!outcome->fd) {
    warn("could not write application update to temporary storage", outcome->fd.error());
  } else {
    next = phase::Ready{StagedUpdate(std::make_shared<const facility::Update>(std::move(update)), *outcome->fd)};
  }
  {
    auto locked = phase();
    if (is<phase::Downloading>(locked.phase)) std::swap(locked.phase, next);
  }
  // A result that came too late (the exit took the state) is dropped here,
  // outside the lock; a staged file closes and disappears with it.
}

// Swapping in Closed is final: start_check refuses it and the background task's later phase tests
// fail. A second call finds Closed and returns nothing. The old phase is destroyed after the lock
// is released, and unless the exit is clean a staged update goes with it, closing its file.
std::optional<StagedUpdate> AppUpdates::take_at_exit(ExitKind exit) const {
  Phase old = phase::Closed{};
  {
    auto locked = phase();
    std::swap(locked.phase, old);
  }
  if (exit == ExitKind::Clean && is<phase::Ready>(old)) return std::move(std::get<phase::Ready>(old).staged);
  return std::nullopt;
}

// ---- Module functions ------------------------------------------------------------

namespace {

// The update commands' view of the state.
class CommandUpdater final : public commands::Updater {
 public:
  // Shares the AppUpdates that setup registered, so commands see the same phase as the background
  // task and the exit.
  explicit CommandUpdater(std::shared_ptr<const AppUpdates> updates) : updates_(std::move(updates)) {}
  std::string status_json() const override { return updates_->status().to_json(); }
  std::string start_check_json() const override { return updates_->start_check().to_json(); }

 private:
  std::shared_ptr<const AppUpdates> updates_;
};

}  // namespace

std::shared_ptr<AppUpdates> setup(managed_state::Registry& states, runtime::Runtime& runtime, Context context) {
  auto decision = decide(context);
  auto updates = std::make_shared<AppUpdates>(std::move(decision.phase), std::move(decision.facility), runtime);
  states.manage(updates);
  // Registered under the interface type, so commands can find it as commands::Updater without
  // knowing this class. The check that follows does nothing when decide chose Unsupported, which
  // is why a null facility is not used.
  states.manage<commands::Updater>(std::make_shared<CommandUpdater>(updates));
  (void)updates->start_check();
  return updates;
}

std::optional<StagedUpdate> take_at_exit(const managed_state::Registry& states, ExitKind exit) {
  auto updates = states.get<AppUpdates>();
  // Without a registered AppUpdates, as when the updater was not set up, there is nothing to
  // install.
  if (!updates) return std::nullopt;
  return updates->take_at_exit(exit);
}

}  // namespace tvl::app_update
