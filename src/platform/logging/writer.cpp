/*
 * Turns log calls into finished text lines on the calling thread and appends them to daily files
 * on a background thread. A call to submit stamps and escapes the event, passes it through a
 * spdlog logger and sink that format the line, and ends in enqueue, which puts it on a bounded
 * queue. The writer thread swaps out the whole queue under the mutex and writes it with the mutex
 * released, changing files when a line's UTC day moves on. The counts of accepted and written
 * lines, kept under that mutex, are what flush compares. stop must come before the file is closed,
 * and the destructor keeps that order.
 */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/logging/writer_impl.h"

namespace tvl::logging {

namespace {

namespace chr = std::chrono;

// Past this many bytes a batch is written out before more is appended, so a
// full queue does not turn into one huge buffer.
constexpr std::size_t kWriteChunk = 1 << 20;

template <typename Buffer>
void append(Buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

template <typename Buffer>
void append_control(Buffer& out, unsigned char c) {
  switch (c) {
    case '\n': append(out, "\\n"); break;
    case '\r': append(out, "\\r"); break;
    case '\t': append(out, "\\t"); break;
    default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c); break;
  }
}

// The unsigned parameter matters: where char is signed, a UTF-8 byte such as 0xc3 would be
// negative and pass the test for values below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters would split the line or drive a terminal that shows the
// file; everything else (including non-ASCII UTF-8) is kept as it is.
template <typename Buffer>
void append_escaped(Buffer& out, std::string_view text) {
  // Unescaped runs are copied whole, with start marking the first byte not yet copied. For "a",
  // newline, "b" the loop stops at i = 1, writes "a" and the two characters \n, and sets start to
  // 2; the final append writes "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_control(c)) continue;
    append(out, text.substr(start, i - start));
    append_control(out, c);
    start = i + 1;
  }
  append(out, text.substr(start));
}

// A backslash alone does not call for quotes, so C:\logs is written bare. Escapes occur in text
// values only inside quotes, which keeps the bare form unambiguous.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) || c == ' ' || c == '"' || c == '=') return true;
  }
  return false;
}

template <typename Buffer>
void append_value(Buffer& out, const FieldValue& value) {
  auto it = std::back_inserter(out);
  switch (value.type()) {
    case FieldValue::Type::Signed: fmt::format_to(it, "{}", value.as_signed()); return;
    case FieldValue::Type::Unsigned: fmt::format_to(it, "{}", value.as_unsigned()); return;
    case FieldValue::Type::Floating: fmt::format_to(it, "{}", value.as_floating()); return;
    case FieldValue::Type::Boolean: append(out, value.as_boolean() ? "true" : "false"); return;
    case FieldValue::Type::Text: break;
  }
  // Only text gets this far. The value say "hi" holds spaces and quotes, so it comes out as "say
  // \"hi\"".
  const std::string_view text = value.text();
  if (!needs_quotes(text)) {
    append(out, text);
    return;
  }
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (is_control(c)) {
      append_control(out, c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only by a value outside the enumeration, which is then logged as an error rather than
  // lost.
  return spdlog::level::err;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// "<time>Z <LEVEL> <target>: <payload>\n"; the payload (message and fields)
// is already escaped by Writer::submit. Stateless, so one instance serves
// every thread at once.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Rounding down, not towards zero, keeps the time of day between 0 and 24 hours even before
    // 1970: one microsecond before the epoch becomes 1969-12-31 and 23:59:59.999999, not a
    // negative time on the next day.
    const auto micros = chr::floor<chr::microseconds>(msg.time);
    const auto day = chr::floor<chr::days>(micros);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss<chr::microseconds> time{micros - day};
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                   time.seconds().count(), time.subseconds().count(), level_name(msg.level));
    append_escaped(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(dest, ": ");
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Hands finished lines to the queue. The null mutex is deliberate: the
// formatter is stateless and the queue has its own lock, so callers on
// different threads do not serialise on the sink.
class QueueSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit QueueSink(detail::Writer& writer)
      : spdlog::sinks::base_sink<spdlog::details::null_mutex>(std::make_unique<LineFormatter>()), writer_(writer) {}

 protected:
  // The record only views its text, so the line is copied into a string that the queue can own.
  // The record's own stamp goes along, so the time printed in the line and the day that picks its
  // file come from one clock reading.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_.enqueue(std::string(line.data(), line.size()), msg.time);
  }
  void flush_() override {}

 private:
  detail::Writer& writer_;
};

std::string io_text(std::string_view what, const std::filesystem::path& path, std::error_code code) {
  return fmt::format("{} {}: {} (os error {})", what, path.string(), code.message(), code.value());
}

Result<int> open_day_file(const std::filesystem::path& directory, detail::Day day) {
  const auto path = directory / file_name(day);
  // O_APPEND makes each write land at the current end, so an existing day's file is continued.
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    // Saved at once, since building the path and message texts below may overwrite errno.
    const int err = errno;
    return fail(AppError::io_errno(err, error::op("open", path),
                                   io_text("cannot open log file", path, {err, std::system_category()})));
  }
  return fd;
}

// A failed write loses that part of the log; there is nowhere to report it.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
    // other 6. An interrupted call is repeated; any other error gives up the rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {

// Routes a record built by Writer::submit (with the call's target as the
// logger name) straight to the sinks; the level filter has run already.
class TargetLogger final : public spdlog::logger {
 public:
  // The level lets everything through and flush_on(off) keeps log calls from triggering a flush.
  explicit TargetLogger(spdlog::sink_ptr sink) : spdlog::logger("tvl", std::move(sink)) {
    set_level(spdlog::level::trace);
    flush_on(spdlog::level::off);
    // spdlog's default handler prints to stderr; a log failure stays silent.
    set_error_handler([](const std::string&) {});
  }
  void record(const spdlog::details::log_msg& msg) { sink_it_(msg); }
};

// The sink receives a reference to a Writer still under construction. That works because QueueSink
// only stores it; using it there would touch members not yet initialised.
Writer::Writer(std::filesystem::path directory, std::shared_ptr<const Clock> clock, int fd, Day day)
    : directory_(std::move(directory)),
      clock_(std::move(clock)),
      logger_(std::make_shared<TargetLogger>(std::make_shared<QueueSink>(*this))),
      fd_(fd),
      day_(day) {}

// The clock must not be null here. Directory, file and thread are set up in this order, so a bad
// path is reported to the caller before any thread runs.
Result<std::shared_ptr<Writer>> Writer::start(const std::filesystem::path& directory,
                                              std::shared_ptr<const Clock> clock) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec)
    return fail(AppError::io(ec, error::op("create_directories", directory),
                             io_text("cannot create log directory", directory, ec)));
  const Day day = chr::floor<chr::days>(clock->now());
  const int fd = TVL_TRY(open_day_file(directory, day));
  std::shared_ptr<Writer> writer;
  // Until the Writer exists nothing owns the descriptor, so it is closed by hand if the allocation
  // fails.
  try {
    writer.reset(new Writer(directory, std::move(clock), fd, day));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return fail(AppError::io(std::make_error_code(std::errc::not_enough_memory), "cannot start the log writer"));
  }
  try {
    // The thread holds a plain pointer on purpose. A shared_ptr would keep the Writer alive from
    // its own thread, and the destructor that stops the thread would not run.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    // The Writer already owns the descriptor, so its destructor closes it; stop returns early
    // there because no thread was started.
    return fail(AppError::io(e.code(), fmt::format("cannot start the log writer thread: {}", e.what())));
  }
  ::pthread_setname_np(writer->thread_.native_handle(), "log-writer");
  return writer;
}

Writer::~Writer() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void Writer::submit(Level level, std::string_view target, std::string_view message,
                    std::span<const Field> fields) {
  // The stamp is taken before the queue lock, so lines from different threads can be queued
  // slightly out of time order.
  const TimePoint now = clock_->now();
  fmt::memory_buffer payload;
  append_escaped(payload, message);
  for (const Field& field : fields) {
    // No space is written before the first field of an empty message: it gives "from=3", while
    // "migrated" gives "migrated from=3".
    if (payload.size() != 0) payload.push_back(' ');
    append_escaped(payload, field.key);
    payload.push_back('=');
    append_value(payload, field.value);
  }
  // This record views target and payload without owning them, which suffices because the sink
  // formats the line before record returns.
  const spdlog::details::log_msg msg(now, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  logger_->record(msg);
}

void Writer::enqueue(std::string line, TimePoint stamp) {
  std::unique_lock lock(mutex_);
  // Lines refused while stopping are not counted as dropped.
  if (stopping_) return;
  if (queue_.size() >= kQueueCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(Entry{std::move(line), stamp});
  ++accepted_;
  // A busy writer needs no signal, as it looks at the queue again under the lock before it waits.
  const bool wake = idle_ && !paused_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void Writer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  // Lines queued later do not prolong the wait: with 10 accepted and 7 written, it ends once
  // written_ reaches 10. Written means handed to the system, not forced to disk.
  drained_.wait(lock, [&] { return written_ >= target || paused_; });
}

void Writer::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  // A paused writer may not advance written_, so waiting flushes are woken to return.
  drained_.notify_all();
}

void Writer::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  wake_.notify_one();
}

void Writer::stop() {
  // Makes a repeated stop harmless, as when the destructor follows an explicit call.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing the flag and starting
    // to wait.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  std::lock_guard lock(mutex_);
  drained_.notify_all();
}

void Writer::run() {
  std::deque<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && (paused_ || queue_.empty())) {
      idle_ = true;
      wake_.wait(lock);
      idle_ = false;
    }
    // Stopping drains whatever is queued, paused or not.
    if (queue_.empty()) return;
    // The batch is empty here, so the queue gets its full capacity back while the old lines are
    // being written.
    batch.swap(queue_);
    lock.unlock();
    write_batch(batch);
    const std::size_t n = batch.size();
    batch.clear();
    lock.lock();
    // Counted only after the write, or flush could return too early.
    written_ += n;
    drained_.notify_all();
  }
}

void Writer::write_batch(const std::deque<Entry>& batch) {
  std::string buffer;
  std::optional<Day> failed;  // a day whose file would not open, not retried in this batch
  for (const Entry& entry : batch) {
    // Only forward: a line stamped before the current file's day (the clock
    // stepped back) stays in the current file.
    const Day day = chr::floor<chr::days>(entry.stamp);
    if (day > day_ && day != failed) {
      // Lines gathered so far belong to the old day and must go out before the descriptor changes.
      write_all(fd_, buffer);
      buffer.clear();
      if (!roll_to(day)) failed = day;
    }
    buffer += entry.line;
    if (buffer.size() >= kWriteChunk) {
      write_all(fd_, buffer);
      buffer.clear();
    }
  }
  write_all(fd_, buffer);
}

// On failure the old file stays in use, so the lines are kept somewhere.
bool Writer::roll_to(Day day) {
  // The new file is opened before the old one is closed, so fd_ stays usable if opening fails.
  auto fd = open_day_file(directory_, day);
  if (!fd) return false;
  ::close(fd_);
  fd_ = *fd;
  day_ = day;
  return true;
}

}  // namespace detail

std::string file_name(std::chrono::system_clock::time_point when) {
  const chr::year_month_day date{chr::floor<chr::days>(when)};
  return fmt::format("{}.{:04}-{:02}-{:02}", kFilePrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace tvl::logging
