#pragma once
// Private to tvl::logging: the bounded queue, the writer thread and the daily
// file. spdlog supplies the message record, the logger/sink plumbing and the
// formatter interface; the queue and the file are ours because spdlog's own
// asynchronous mode either blocks the caller or discards the oldest lines when
// full, and we need new lines dropped instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/logging/logging.h"

namespace tvl::logging::detail {

class TargetLogger;

using TimePoint = std::chrono::system_clock::time_point;
using Day = std::chrono::sys_days;

class Writer {
 public:
  // Creates the directory if needed, opens the day's file for the clock's
  // current time and starts the writer thread.
  static Result<std::shared_ptr<Writer>> start(const std::filesystem::path& directory,
                                               std::shared_ptr<const Clock> clock);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Stamps, formats and queues one line (caller's thread). May throw
  // std::bad_alloc; the public entry points catch.
  void submit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
  // Queues one finished line (called by the sink).
  void enqueue(std::string line, TimePoint stamp);

  void flush();
  // Refuses further lines, writes what is queued and joins the thread.
  // Idempotent; not for concurrent callers.
  void stop();
  void pause();
  void resume();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string line;
    TimePoint stamp;
  };

  Writer(std::filesystem::path directory, std::shared_ptr<const Clock> clock, int fd, Day day);
  void run();
  void write_batch(const std::deque<Entry>& batch);
  bool roll_to(Day day);

  const std::filesystem::path directory_;
  const std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TargetLogger> logger_;

  // Writer thread only.
  int fd_;
  Day day_;

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits here for lines
  std::condition_variable drained_;  // flush() waits here
  std::deque<Entry> queue_;
  bool paused_ = false;
  bool stopping_ = false;
  bool idle_ = false;  // the writer is waiting on wake_
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tvl::logging::detail
