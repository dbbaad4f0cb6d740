#pragma once
// tvl::logging — the process-wide log.
//
// Owns: the one installed logger of the process, its fixed filter, the
// bounded line queue and the writer thread that appends the lines to daily
// files "manager.log.YYYY-MM-DD" (UTC date) in one directory. A new file
// begins with the first line stamped on or after each UTC midnight; old files
// are never removed and an existing day's file is appended to.
//
// Line format, one line per event, plain text, no colour codes:
//   2026-12-15T18:12:21.123456Z  INFO tvl::db: migrated from=3 to=24
// UTC time stamp with microseconds, the level right-aligned in five columns,
// the target, ": ", the message, then the fields as key=value separated by
// spaces. Text field values that are empty or hold a space, '=', '"' or a
// control character are written in double quotes with \" \\ \n \r \t \xNN
// escapes; control characters in messages are escaped the same way (without
// quotes), so that a line never splits and never carries terminal escapes.
//
// Filter (fixed; no environment variable or setting changes it): level info
// and above; every target in kDeniedTargets, and every target below one of
// them ("http1::conn" below "http1"), is switched off at every level. A call
// that the filter rejects costs one relaxed atomic load and a few short
// string compares; the macros then evaluate no argument and nothing is
// formatted.
//
// Secrets never belong in the log: this module offers nothing that logs
// request or response headers, and callers pass texts that are already
// redacted (API keys, tokens, credential-bearing URLs removed).
//
// Thread safety: every function may be called from any thread, before, during
// and after installation. Before init() and after the installed guard is
// destroyed, log calls go nowhere. A log call never blocks on the disk: it
// formats on the calling thread and appends the line to the queue under a
// mutex held only for that append; when the queue holds kQueueCapacity lines
// the new line is dropped and counted (queued lines are never discarded).
// Locks: the installation mutex (init and guard destruction only) is taken
// before the queue mutex; the writer thread holds the queue mutex only to
// take a whole batch, never while writing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "base/error/error.h"

namespace tvl::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Lines that the queue holds at most before new ones are dropped.
inline constexpr std::size_t kQueueCapacity = 128'000;
// Files are named kFilePrefix + "." + YYYY-MM-DD.
inline constexpr std::string_view kFilePrefix = "manager.log";
inline constexpr Level kMinimumLevel = Level::Info;

// Targets switched off entirely: libraries whose chatter at info level would
// flood the file with per-request and per-frame lines. A bridge that forwards
// one of these libraries' own diagnostics logs under the name given here.
inline constexpr std::string_view kDeniedTargets[] = {
    "mcp_library",  // the MCP protocol library (framing, sessions, transports)
    "http_client",  // HTTP client library: request and connection-pool tracing
    "curl",         // HTTP client library: libcurl's own verbose output
    "http1",        // HTTP/1 protocol library
    "http2",        // HTTP/2 protocol library
};

// Where time stamps and file dates come from. Called on logging threads, so
// implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The operating system's wall clock.
std::shared_ptr<const Clock> system_clock();

// "manager.log.YYYY-MM-DD" for the UTC date of `when`.
std::string file_name(std::chrono::system_clock::time_point when);

// A field value: text (viewed, not copied: valid for the duration of the log
// call), a signed or unsigned integer, a floating-point number or a boolean.
class FieldValue {
 public:
  enum class Type : std::uint8_t { Text, Signed, Unsigned, Floating, Boolean };

  FieldValue(std::string_view v) noexcept : type_(Type::Text), text_(v) {}
  FieldValue(const char* v) noexcept : type_(Type::Text), text_(v) {}
  FieldValue(const std::string& v) noexcept : type_(Type::Text), text_(v) {}
  FieldValue(bool v) noexcept : type_(Type::Boolean), boolean_(v) {}
  FieldValue(double v) noexcept : type_(Type::Floating), floating_(v) {}
  // Characters are left out on purpose: a char would print as its code.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
             !std::is_same_v<T, wchar_t>)
  FieldValue(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      type_ = Type::Signed;
      signed_ = v;
    } else {
      type_ = Type::Unsigned;
      unsigned_ = v;
    }
  }

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  std::int64_t as_signed() const { return signed_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  double as_floating() const { return floating_; }
  bool as_boolean() const { return boolean_; }

 private:
  Type type_ = Type::Text;
  std::string_view text_;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
    double floating_;
    bool boolean_;
  };
};

struct Field {
  std::string_view key;
  FieldValue value;
};

namespace detail {
class Writer;
}

// Keeps the installed logger's writer running. Destroying it uninstalls the
// logger (later log calls go nowhere), writes every line still queued, stops
// the writer thread and closes the file; a later init() may install again.
// Movable; a moved-from guard does nothing.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  // Blocks until every line queued before the call has been written (or, with
  // the writer paused, returns at once).
  void flush();
  // Lines refused because the queue was full.
  std::uint64_t dropped_lines() const;

  // Test seam: holds the writer thread before it takes its next batch, so
  // that the queue fills; the guard's destruction still writes everything.
  void pause_writer();
  void resume_writer();

 private:
  friend Result<std::optional<WriterGuard>> init(const std::filesystem::path&, std::shared_ptr<const Clock>);
  explicit WriterGuard(std::shared_ptr<detail::Writer> writer) noexcept;
  void release() noexcept;

  std::shared_ptr<detail::Writer> writer_;
};

// Creates `directory` if missing, opens (appending) the file of the clock's
// current UTC date, starts the writer thread and installs the logger for the
// whole process. Fails with an Io error when the directory or the file cannot
// be created or opened. When a logger is already installed the new writer is
// stopped at once, the installed one stays, and the result is std::nullopt.
// `clock` null means system_clock().
Result<std::optional<WriterGuard>> init(const std::filesystem::path& directory,
                                        std::shared_ptr<const Clock> clock = nullptr);

namespace detail {
inline constexpr std::uint8_t kThresholdOff = 0xff;
// The lowest level that passes, or kThresholdOff while no logger is installed.
extern std::atomic<std::uint8_t> threshold;
bool denied(std::string_view target) noexcept;
void vwrite(Level level, std::string_view target, std::span<const Field> fields, fmt::string_view format,
            fmt::format_args args) noexcept;
}  // namespace detail

// Whether a line of `level` for `target` would be written now.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::threshold.load(std::memory_order_relaxed) &&
         !detail::denied(target);
}

// Writes a line whose message is already text (it is not a format string).
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {}) noexcept;

namespace detail {
template <typename... Args>
void log_enabled(Level level, std::string_view target, fmt::format_string<Args...> format,
                 Args&&... args) noexcept {
  vwrite(level, target, {}, static_cast<fmt::string_view>(format), fmt::make_format_args(args...));
}
template <typename... Args>
void log_enabled(Level level, std::string_view target, std::initializer_list<Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) noexcept {
  vwrite(level, target, std::span<const Field>(fields.begin(), fields.size()), static_cast<fmt::string_view>(format),
         fmt::make_format_args(args...));
}
}  // namespace detail

// Function forms: the arguments are evaluated by the caller, but formatting
// happens only when the line passes the filter. Formatting failures (a
// throwing formatter, memory) lose the line, never reach the caller.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (enabled(level, target)) detail::log_enabled(level, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log(Level level, std::string_view target, std::initializer_list<Field> fields,
         fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (enabled(level, target)) detail::log_enabled(level, target, fields, format, std::forward<Args>(args)...);
}

}  // namespace tvl::logging

// Macro forms, which evaluate no argument when the line is filtered out:
//   TVL_INFO("tvl::db", "opened {}", path.string());
//   TVL_INFO("tvl::db", {{"from", 3}, {"to", 24}}, "migrated");
#define TVL_LOG(level, target, ...)                                                      \
  do {                                                                                   \
    const ::tvl::logging::Level tvl_log_level_ = (level);                                \
    const ::std::string_view tvl_log_target_ = (target);                                 \
    if (::tvl::logging::enabled(tvl_log_level_, tvl_log_target_))                        \
      ::tvl::logging::detail::log_enabled(tvl_log_level_, tvl_log_target_, __VA_ARGS__); \
  } while (0)

#define TVL_TRACE(target, ...) TVL_LOG(::tvl::logging::Level::Trace, target, __VA_ARGS__)
#define TVL_DEBUG(target, ...) TVL_LOG(::tvl::logging::Level::Debug, target, __VA_ARGS__)
#define TVL_INFO(target, ...) TVL_LOG(::tvl::logging::Level::Info, target, __VA_ARGS__)
#define TVL_WARN(target, ...) TVL_LOG(::tvl::logging::Level::Warn, target, __VA_ARGS__)
#define TVL_ERROR(target, ...) TVL_LOG(::tvl::logging::Level::Error, target, __VA_ARGS__)
