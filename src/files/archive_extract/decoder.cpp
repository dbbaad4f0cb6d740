// One 7-Zip decoding run: the caller's thread reads the pipe and runs the
// body, a scoped watchdog thread owns the child. The watchdog is the only
// place that reaps, so a reader that fails, a token that is cancelled or a
// body that throws all end with the child killed and reaped.

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "files/archive_extract/archive_extract.h"
#include "platform/seven_zip/seven_zip.h"

namespace tvl::archive::archive_extract {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPipeBuffer = 8192;
constexpr int kPipeRoom = 1 << 20;
constexpr auto kWatchdogPoll = std::chrono::milliseconds(20);

// The one-way stop channel from the reader to the watchdog. A closed
// channel counts as a stop: the reader only closes it when it unwinds.
class StopChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      ++messages_;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Wakes a waiting watchdog without a message (it then looks at the token).
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // True when a stop message arrived or the channel is closed.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return messages_ > 0 || closed_ || woken_; });
    woken_ = false;
    return messages_ > 0 || closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int messages_ = 0;
  bool closed_ = false;
  bool woken_ = false;
};

// Reads the pipe through an 8 KiB buffer; a request at least as large as
// the buffer, with the buffer empty, goes straight to the pipe.
class BufferedPipe {
 public:
  explicit BufferedPipe(process::Pipe& pipe) : pipe_(pipe), buffer_(kPipeBuffer) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (begin_ == end_) {
      if (out.size() >= buffer_.size()) return pipe_.read(as_chars(out));
      begin_ = 0;
      end_ = TVL_TRY(pipe_.read(std::span<char>(buffer_.data(), buffer_.size())));
      if (end_ == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
  }

 private:
  static std::span<char> as_chars(std::span<std::uint8_t> s) {
    return {reinterpret_cast<char*>(s.data()), s.size()};
  }
  process::Pipe& pipe_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct WatchdogOutcome {
  std::optional<Result<process::ExitStatus>> result;
  bool panicked = false;
};

void watch(process::Child child, StopChannel& stop, const runtime::CancellationToken& cancel,
           WatchdogOutcome& outcome) {
  try {
    std::optional<Decoder> decoder(std::in_place, std::move(child));
    for (;;) {
      if (cancel.is_cancelled()) {
        outcome.result = fail(AppError::cancelled());
        break;
      }
      auto polled = decoder->child().try_wait();
      if (!polled) {
        outcome.result = fail(std::move(polled).error());
        break;
      }
      if (*polled) {
        outcome.result = **polled;
        break;
      }
      if (stop.wait_for(kWatchdogPoll)) {
        (void)decoder->child().terminate(process::kStopGrace);
        outcome.result = fail(AppError::unsafe_archive("已停止 7-Zip 解压"));
        break;
      }
    }
    // Kills a still running child (cancellation) and reaps it; an exited one
    // is only reaped.
    decoder.reset();
  } catch (...) {
    outcome.panicked = true;
  }
}

}  // namespace

// A 7-Zip still running (the work was cancelled, the application quits) is
// asked to end first, then killed with its group, and reaped.
Decoder::~Decoder() {
  if (child_.pid() < 0) return;
  (void)child_.terminate(process::kStopGrace);
}

std::vector<std::string> decode_arguments(std::string_view type_switch) {
  std::vector<std::string> args{"x", std::string(type_switch), "-so", "-bso0", "-bsp0", "-mmt1"};
  if (type_switch == "-trar" || type_switch == "-trar5") args.emplace_back("-smemx256m");
  args.emplace_back("--");
  args.emplace_back("input");
  return args;
}

Result<void> with_decoder(const fs::path& resource_dir, const fs::path& working_dir, std::string_view type_switch,
                          const runtime::CancellationToken& cancel, const DecodeBody& body) {
  auto command = TVL_TRY(seven_zip::command(resource_dir));
  command.current_dir(working_dir)
      .args(decode_arguments(type_switch))
      .set_stdout(process::Stdio::Pipe)
      .set_stderr(process::Stdio::Null)
      .new_process_group(true)
      .kill_group_on_exit(true);
  process::Child child = TVL_TRY(process::spawn(command));
  process::Pipe out = child.take_stdout();
  // Room for a megabyte of output: 7-Zip writes in large blocks, and a
  // pipe of the default 64 KiB wakes each side for every sixteenth of one.
  // Advice only; the default pipe works as well, only slower.
  (void)::fcntl(out.fd(), F_SETPIPE_SZ, kPipeRoom);

  StopChannel stop;
  WatchdogOutcome outcome;
  std::thread watchdog;
  try {
    watchdog = std::thread(watch, std::move(child), std::ref(stop), std::cref(cancel), std::ref(outcome));
  } catch (const std::system_error& e) {
    // The child went down with the thread's arguments and was reaped there.
    return fail(AppError::io(e.code(), e.what()));
  }
  // Wakes the watchdog at once on cancellation instead of at its next poll.
  auto registration = cancel.on_cancel([&stop] { stop.wake(); });

  // Joins on every way out, a body that throws included: the channel then
  // closes first, which the watchdog takes as a stop.
  struct Joiner {
    std::thread& thread;
    StopChannel& channel;
    bool normal = false;
    ~Joiner() {
      if (!thread.joinable()) return;
      if (!normal) channel.close();
      thread.join();
    }
  } joiner{watchdog, stop};

  Result<void> read_result;
  {
    BufferedPipe reader(out);
    const ReadFn stream = [&reader](std::span<std::uint8_t> buffer) { return reader.read(buffer); };
    read_result = body(stream);
    if (read_result) {
      std::uint8_t extra = 0;
      auto n = reader.read(std::span<std::uint8_t>(&extra, 1));
      if (!n)
        read_result = fail(std::move(n).error());
      else if (*n != 0)
        read_result = fail(AppError::unsafe_archive("7-Zip 输出超过已验证的归档大小"));
    }
  }
  out.close();
  if (!read_result) stop.send();
  joiner.normal = true;
  watchdog.join();
  registration.reset();

  // fault: the watchdog thread of this program threw
  if (outcome.panicked) return fail(AppError::other("7-Zip 监控线程异常结束"));
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  if (!read_result) return read_result;
  // fault: the watchdog always leaves an outcome before it ends
  if (!outcome.result) return fail(AppError::other("7-Zip 监控线程异常结束"));
  if (!*outcome.result) return fail(std::move(*outcome.result).error());
  const process::ExitStatus status = **outcome.result;
  if (!status.success())
    return fail(AppError::unsafe_archive(fmt::format("7-Zip 解压失败（{}）", status.text()))
                    .keyed("archive.extract_failed", {{"detail", status.text()}}));
  return {};
}

Result<void> process_rar(const archive_rar::Inventory& inventory, Processing& processing, const ReadFn& stream) {
  for (const auto& [entry, header_crc] : inventory) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::uint64_t remaining = entry.size;
    const ReadFn member = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      if (remaining == 0 || buffer.empty()) return std::size_t{0};
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      const std::size_t n = TVL_TRY(stream(buffer.first(want)));
      crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
      remaining -= n;
      return n;
    };
    TVL_TRY(processing.entry(entry, member));
    if (header_crc && *header_crc != static_cast<std::uint32_t>(crc))
      return fail(AppError::unsafe_archive("RAR 条目 CRC32 校验失败"));
  }
  return {};
}

}  // namespace tvl::archive::archive_extract
