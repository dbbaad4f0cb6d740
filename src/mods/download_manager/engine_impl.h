#pragma once
// Private to the download engine: the streaming digests, the wait on the
// Env's clock and the helpers the manager and the transfer share.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mods/download_manager/download_manager.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tvl::download::detail {

inline constexpr std::string_view kLog = "tvl::download";
// The largest chunk the body loop checks and writes at once: the checks
// before each write cost system calls, and the transport's pieces are small.
inline constexpr std::size_t kCoalesce = 512 * 1024;
// A transport piece this large means more is probably waiting already.
inline constexpr std::size_t kFullPiece = 16 * 1024;
inline constexpr std::chrono::milliseconds kCoalesceDelay{50};
inline constexpr std::size_t kVerifyChunk = 128 * 1024;
inline constexpr std::uint64_t kSidecarLimit = 4096;

// Chunks waiting per digest of a download being streamed.
inline constexpr std::size_t kDigestBacklog = 16;

struct ComputedHashes {
  std::string sha256;
  std::string sha512;
  std::optional<std::string> sha1;  // only when the request carries one
  std::optional<std::string> md5;
  std::array<std::uint8_t, 8> header{};
  std::size_t header_len = 0;
};

// The digests of one partial file, fed in file order as the body loop
// writes it (a partial being continued is first fed the bytes already on
// disk, once), so the file is never read a second time. SHA-256 and SHA-512
// always, SHA-1 and MD5 only when the request carries them. Each digest runs
// as its own task on the runtime's blocking pool, a few chunks behind the
// feeder, so that hashing overlaps the network instead of adding to it; at
// most kDigestBacklog chunks wait per digest.
class StreamDigests {
 public:
  static Result<std::unique_ptr<StreamDigests>> start(runtime::Runtime& rt, const sources::FileHashes& wanted);
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;

  // The next bytes of the file, copied into a buffer of the pool.
  void feed(std::string_view bytes);
  // A buffer for the next piece, from the pool: it comes back there once
  // every digest is done with it (fresh buffers of this size would be
  // mapped and faulted in anew for every chunk).
  std::shared_ptr<std::string> buffer();
  // The next bytes of the file, in a buffer of the pool, taken as they are.
  void push(std::shared_ptr<const std::string> piece);
  // The first `length` bytes of the open file, read in 128 KiB pieces, each
  // read racing the token; Denied "下载文件长度在续传扫描期间已变化" when the
  // file ends before `length`.
  Result<void> feed_file(int fd, std::uint64_t length, const runtime::CancellationToken& token);
  std::uint64_t count() const { return count_; }
  // Waits for every digest (racing the token: Cancelled) and writes them as
  // lower-case hexadecimal, with the first 8 bytes fed as the header.
  Result<ComputedHashes> finish(const runtime::CancellationToken& token);

  struct Lane;
  struct Pool;

 private:
  StreamDigests() = default;
  std::shared_ptr<Pool> pool_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::uint64_t count_ = 0;
  std::array<std::uint8_t, 8> header_{};
  std::size_t header_len_ = 0;
};

// Equal in length and in every byte, ignoring ASCII case.
bool same_digest(std::string_view a, std::string_view b);

// Waits until `delay` has passed on the Env's steady clock, in short slices
// so that a test that moves the clock ends the wait; false when the token
// fired first.
bool wait_on_clock(const env::Env& env, std::chrono::nanoseconds delay, const runtime::CancellationToken& token);

// `base` × 2^(attempt−1), saturating.
std::chrono::nanoseconds backoff(std::chrono::milliseconds base, std::uint32_t attempt);

// Lower-case UUID text forms a sidecar's stem may take: hyphenated, 32 hex
// digits, braced, or "urn:uuid:" followed by the hyphenated form.
bool uuid_text(std::string_view s);

AppError io_error(int err, std::string_view call, const std::filesystem::path& path);

}  // namespace tvl::download::detail
