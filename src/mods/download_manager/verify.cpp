// The streaming digests and the small shared helpers of the engine.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mods/download_manager/engine_impl.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace tvl::download::detail {
namespace {

// Frees the context on every way out, be it an early return in start_digest or the end of the task
// that owns it.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Gives null when the fetch, the allocation or the init fails, which start() turns into its error.
// The fetched digests are function statics: one fetch serves the whole process, and a failed one
// stays null for later calls.
Md start_digest(const char* name) {
  // Explicit fetches skip the property query of the implicit lookups.
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const std::string_view n(name);
  // Any name but the first three ends as MD5, as it does in finish(), so a new algorithm needs a
  // branch in both places.
  const EVP_MD* md = n == "SHA256" ? sha256 : n == "SHA512" ? sha512 : n == "SHA1" ? sha1 : md5;
  Md ctx(EVP_MD_CTX_new());
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  return ctx;
}

// Finalises the context, so it runs once per started digest. Each byte gives two lowercase digits,
// high half first: 0xA7 becomes "a7", and the 32 bytes of a SHA-256 become 64 characters.
std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 15];
  }
  return hex;
}

using Piece = std::shared_ptr<const std::string>;

}  // namespace

struct StreamDigests::Lane {
  const char* name;
  runtime::Sender<Piece> to;
  runtime::Task<std::string> hex;
};

// Needs the mutex because the last holder of a piece may be a digest task, which then returns the
// buffer while the feeder takes another.
struct StreamDigests::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;
};

std::shared_ptr<std::string> StreamDigests::buffer() {
  std::unique_ptr<std::string> b;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->free.empty()) {
      b = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!b) b = std::make_unique<std::string>();
  b->clear();
  // The deleter puts the string back instead of freeing it, so its storage is reused. It holds the
  // pool and not this object, since pieces still queued can outlive StreamDigests.
  return std::shared_ptr<std::string>(b.release(), [pool = pool_](std::string* done) {
    std::lock_guard lock(pool->mu);
    pool->free.emplace_back(done);
  });
}

Result<std::unique_ptr<StreamDigests>> StreamDigests::start(runtime::Runtime& rt, const sources::FileHashes& wanted) {
  std::vector<const char*> names = {"SHA256", "SHA512"};
  if (wanted.sha1) names.push_back("SHA1");
  if (wanted.md5) names.push_back("MD5");
  std::unique_ptr<StreamDigests> out(new StreamDigests);
  out->pool_ = std::make_shared<Pool>();
  for (const char* name : names) {
    Md ctx = start_digest(name);
    // Returning here destroys the lanes already started; with their senders gone, those tasks run
    // out.
    if (!ctx) return fail(AppError::other("无法初始化 hash 计算"));
    auto [to, from] = runtime::channel<Piece>(kDigestBacklog);
    auto hex = rt.spawn_blocking([ctx = std::move(ctx), from = std::move(from)]() mutable {
      // Ends when the feeder is gone and every piece it sent was taken.
      while (auto piece = from.recv()) EVP_DigestUpdate(ctx.get(), (*piece)->data(), (*piece)->size());
      return hex_digest(ctx.get());
    });
    out->lanes_.push_back(std::make_unique<Lane>(Lane{name, std::move(to), std::move(hex)}));
  }
  return out;
}

// Closing the channels lets the digest tasks run out; nothing waits for them.
StreamDigests::~StreamDigests() = default;

void StreamDigests::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  auto piece = buffer();
  // Copied because the lanes read the piece after feed() has returned, when the caller's bytes may
  // be gone.
  piece->assign(bytes);
  push(std::move(piece));
}

// All lanes share this one string, so nobody may change it after the call. Pieces must come in
// stream order, as both the digests and the header depend on it.
void StreamDigests::push(std::shared_ptr<const std::string> piece) {
  if (header_len_ < header_.size()) {
    // Fills only the room left in the header: with 10 places free, pieces of 6 and 100 bytes add 6
    // and then 4.
    const auto take = std::min(header_.size() - header_len_, piece->size());
    std::copy_n(piece->begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_len_));
    header_len_ += take;
  }
  count_ += piece->size();
  // A lane whose task was refused (the runtime is stopping) has no receiver;
  // its send fails at once and finish() reports the task's error.
  for (auto& lane : lanes_) (void)lane->to.send(piece);
}

// Hashes the first `length` bytes. pread takes its own offset and leaves the descriptor's position
// alone. After an error the pieces already pushed stay in the digests, so the scan cannot be
// restarted on the same object.
Result<void> StreamDigests::feed_file(int fd, std::uint64_t length, const runtime::CancellationToken& token) {
  std::uint64_t offset = 0;
  while (offset < length) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    auto piece = buffer();
    piece->resize(std::min<std::uint64_t>(kVerifyChunk, length - offset));
    const ssize_t n = ::pread(fd, piece->data(), piece->size(), static_cast<off_t>(offset));
    if (n < 0) {
      // Nothing was read and `offset` has not moved, so the same range is tried again after
      // another look at the token.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("pread", "download partial")));
    }
    // End of file before `length`; without this return the loop would never advance.
    if (n == 0) return fail(AppError::denied("下载文件长度在续传扫描期间已变化"));
    // A short read must be trimmed, or the unfilled rest of the buffer would be hashed as zeros.
    piece->resize(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    push(std::move(piece));
  }
  return {};
}

Result<ComputedHashes> StreamDigests::finish(const runtime::CancellationToken& token) {
  // Every sender is closed before the first wait: a task leaves its recv loop only then, and get()
  // would otherwise wait for a digest that never ends. No piece can be fed afterwards.
  for (auto& lane : lanes_) lane->to = {};
  ComputedHashes out;
  out.header = header_;
  out.header_len = header_len_;
  for (auto& lane : lanes_) {
    std::string hex = TVL_TRY(lane->hex.get(token));
    const std::string_view name = lane->name;
    if (name == "SHA256") out.sha256 = std::move(hex);
    else if (name == "SHA512") out.sha512 = std::move(hex);
    else if (name == "SHA1") out.sha1 = std::move(hex);
    else out.md5 = std::move(hex);
  }
  return out;
}

// Folds only ASCII A-Z, whatever the locale, so "AB12" equals "ab12". Two empty strings are equal.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool wait_on_clock(const env::Env& env, std::chrono::nanoseconds delay, const runtime::CancellationToken& token) {
  using namespace std::chrono;
  constexpr milliseconds kSlice{10};
  const auto start = env.steady_now();
  // Saturates, because adding a huge delay such as the nanoseconds::max() of backoff() to `start`
  // would overflow.
  const auto until = delay >= env::SteadyClock::time_point::max() - start ? env::SteadyClock::time_point::max()
                                                                          : start + duration_cast<env::SteadyClock::duration>(delay);
  while (true) {
    if (token.is_cancelled()) return false;
    const auto now = env.steady_now();
    if (now >= until) return true;
    // The cast drops fractions, so 1 ms is added: 0.4 ms left waits 1 ms instead of spinning on 0.
    // Longer waits are cut to kSlice, so that env's clock is read again soon.
    const auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    if (token.wait_for(std::min<milliseconds>(left, kSlice))) return false;
  }
}

// Attempts 0 and 1 give `base`, each later one doubles it: 500 ms at attempt 4 is 500 * 2 * 2 * 2
// = 4000 ms.
std::chrono::nanoseconds backoff(std::chrono::milliseconds base, std::uint32_t attempt) {
  using std::chrono::nanoseconds;
  const auto max = nanoseconds::max().count();
  std::int64_t v = std::chrono::duration_cast<nanoseconds>(base).count();
  for (std::uint32_t i = 1; i < attempt; ++i) {
    // Tested before doubling, since signed overflow is undefined.
    if (v > max / 2) return nanoseconds::max();
    v *= 2;
  }
  return nanoseconds(v);
}

// Tells the accepted forms apart by length: 32 bare digits, 36 with hyphens, 38 with braces around
// those, 45 with the 9-character lowercase prefix. Version and variant digits are not looked at.
bool uuid_text(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hyphenated = [&](std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
  };
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

AppError io_error(int err, std::string_view call, const std::filesystem::path& path) {
  return AppError::io_errno(err, error::op(call, path));
}

}  // namespace tvl::download::detail
