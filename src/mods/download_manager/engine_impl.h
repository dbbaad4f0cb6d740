#pragma once
// Private to the download engine: the verification pass, the wait on the
// Env's clock and the helpers the manager and the transfer share.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mods/download_manager/download_manager.h"
#include "platform/env/env.h"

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

struct ComputedHashes {
  std::string sha256;
  std::string sha512;
  std::optional<std::string> sha1;  // only when the request carries one
  std::optional<std::string> md5;
  std::array<std::uint8_t, 8> header{};
  std::size_t header_len = 0;
};

// Hashes the open file from its start in 128 KiB reads; the read count must
// end exactly at `length` (Denied "完整性校验期间下载文件长度已变化").
// Cancelled when the token fires between reads.
Result<ComputedHashes> hash_open_file(int fd, std::uint64_t length, const sources::FileHashes& wanted,
                                      const runtime::CancellationToken& token);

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
