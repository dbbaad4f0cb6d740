// The verification pass and the small shared helpers of the engine.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "mods/download_manager/engine_impl.h"
#include "platform/runtime/cancellation.h"

namespace tvl::download::detail {
namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

Md start(const char* name) {
  // Explicit fetches skip the property query of the implicit lookups.
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const std::string_view n(name);
  const EVP_MD* md = n == "SHA256" ? sha256 : n == "SHA512" ? sha512 : n == "SHA1" ? sha1 : md5;
  Md ctx(EVP_MD_CTX_new());
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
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

AppError changed_length() { return AppError::denied("完整性校验期间下载文件长度已变化"); }

}  // namespace

Result<ComputedHashes> hash_open_file(int fd, std::uint64_t length, const sources::FileHashes& wanted,
                                      const runtime::CancellationToken& token) {
  std::vector<Md> digests;
  digests.push_back(start("SHA256"));
  digests.push_back(start("SHA512"));
  const bool sha1 = wanted.sha1.has_value();
  const bool md5 = wanted.md5.has_value();
  if (sha1) digests.push_back(start("SHA1"));
  if (md5) digests.push_back(start("MD5"));
  for (const auto& d : digests)
    if (!d) return fail(AppError::other("无法初始化 hash 计算"));

  ComputedHashes out;
  std::vector<std::uint8_t> buffer(kVerifyChunk);
  std::uint64_t count = 0;
  off_t offset = 0;
  while (true) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("pread", "download partial")));
    }
    if (n == 0) break;
    offset += n;
    count += static_cast<std::uint64_t>(n);
    if (count > length) return fail(changed_length());
    if (out.header_len < out.header.size()) {
      const auto take = std::min<std::size_t>(out.header.size() - out.header_len, static_cast<std::size_t>(n));
      std::copy_n(buffer.begin(), take, out.header.begin() + static_cast<std::ptrdiff_t>(out.header_len));
      out.header_len += take;
    }
    for (const auto& d : digests) EVP_DigestUpdate(d.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  if (count != length) return fail(changed_length());
  out.sha256 = finish(digests[0].get());
  out.sha512 = finish(digests[1].get());
  std::size_t next = 2;
  if (sha1) out.sha1 = finish(digests[next++].get());
  if (md5) out.md5 = finish(digests[next].get());
  return out;
}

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
  const auto until = delay >= env::SteadyClock::time_point::max() - start ? env::SteadyClock::time_point::max()
                                                                          : start + duration_cast<env::SteadyClock::duration>(delay);
  while (true) {
    if (token.is_cancelled()) return false;
    const auto now = env.steady_now();
    if (now >= until) return true;
    const auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    if (token.wait_for(std::min<milliseconds>(left, kSlice))) return false;
  }
}

std::chrono::nanoseconds backoff(std::chrono::milliseconds base, std::uint32_t attempt) {
  using std::chrono::nanoseconds;
  const auto max = nanoseconds::max().count();
  std::int64_t v = std::chrono::duration_cast<nanoseconds>(base).count();
  for (std::uint32_t i = 1; i < attempt; ++i) {
    if (v > max / 2) return nanoseconds::max();
    v *= 2;
  }
  return nanoseconds(v);
}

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
