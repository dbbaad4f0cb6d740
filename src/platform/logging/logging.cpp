#include "platform/logging/logging.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/logging/writer_impl.h"

namespace tvl::logging {

namespace detail {
std::atomic<std::uint8_t> threshold{kThresholdOff};
}  // namespace detail

namespace {

// Taken only by init() and guard release, so installing and uninstalling
// never interleave; log calls read `installed` without it.
std::mutex install_mutex;
std::atomic<std::shared_ptr<detail::Writer>> installed;

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

void submit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const std::shared_ptr<detail::Writer> writer = installed.load(std::memory_order_acquire);
  if (writer) writer->submit(level, target, message, fields);
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

bool detail::denied(std::string_view target) noexcept {
  for (std::string_view name : kDeniedTargets) {
    if (!target.starts_with(name)) continue;
    const std::string_view rest = target.substr(name.size());
    if (rest.empty() || rest.starts_with("::")) return true;
  }
  return false;
}

void detail::vwrite(Level level, std::string_view target, std::span<const Field> fields, fmt::string_view format,
                    fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer message;
    fmt::vformat_to(fmt::appender(message), format, args);
    submit(level, target, std::string_view(message.data(), message.size()), fields);
  } catch (...) {
    // A line that cannot be formatted or stored is lost; the caller goes on.
  }
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept {
  if (!enabled(level, target)) return;
  try {
    submit(level, target, message, fields);
  } catch (...) {
  }
}

WriterGuard::WriterGuard(std::shared_ptr<detail::Writer> writer) noexcept : writer_(std::move(writer)) {}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept : writer_(std::move(other.writer_)) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() noexcept {
  if (!writer_) return;
  {
    std::lock_guard lock(install_mutex);
    if (installed.load() == writer_) {
      detail::threshold.store(detail::kThresholdOff, std::memory_order_relaxed);
      installed.store(nullptr);
    }
  }
  // A caller that loaded the writer just before it was uninstalled may still
  // hand it a line; once stopping, the writer refuses it.
  writer_->stop();
  writer_.reset();
}

void WriterGuard::flush() {
  if (writer_) writer_->flush();
}

std::uint64_t WriterGuard::dropped_lines() const { return writer_ ? writer_->dropped() : 0; }

void WriterGuard::pause_writer() {
  if (writer_) writer_->pause();
}

void WriterGuard::resume_writer() {
  if (writer_) writer_->resume();
}

Result<std::optional<WriterGuard>> init(const std::filesystem::path& directory, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  // The file is opened before installation is attempted, so a bad directory
  // fails start-up even when a logger is already in place.
  auto started = detail::Writer::start(directory, std::move(clock));
  // Copied, not moved: g++ 12 reports a false "maybe uninitialized" on
  // moving this error out of the expected.
  if (!started) return fail(started.error());
  std::shared_ptr<detail::Writer> writer = std::move(*started);
  {
    std::lock_guard lock(install_mutex);
    if (!installed.load()) {
      installed.store(writer);
      detail::threshold.store(static_cast<std::uint8_t>(kMinimumLevel), std::memory_order_release);
      return std::optional<WriterGuard>(WriterGuard(std::move(writer)));
    }
  }
  writer->stop();
  return std::optional<WriterGuard>();
}

}  // namespace tvl::logging
