/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface, for bytes in memory,
 * an open descriptor or a caller's byte source. The one-shot functions each drive a local hasher:
 * construct it, update it per chunk, then finish it, which also readies it for another message.
 * The descriptor form wraps read(2) as a byte source, so both reader forms share one chunk loop.
 * Source errors come back in the Result, while a failing OpenSSL call aborts the process.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/util/util.h"

namespace tvl::util {

namespace {

// The fetched object is kept for the life of the process; if the fetch yields null, EVP_sha256()
// takes its place.
const EVP_MD* sha256_md() {
  // Fetched once: the implicit lookup behind EVP_sha256() costs a property
  // query on every init.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// Relaxed: a tally read after the work it counts has been waited for.
std::atomic<std::uint64_t> g_hashed{0};

[[noreturn]] void crypto_failed(const char* what) {
  std::fprintf(stderr, "internal failure: %s\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) crypto_failed("SHA-256 init");
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null context, so its destructor frees nothing; it must be assigned a
// live hasher before it hashes again.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then lose it.
  if (this != &other) {
    if (ctx_) EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) crypto_failed("SHA-256 update");
  g_hashed.fetch_add(bytes.size(), std::memory_order_relaxed);
}

std::uint64_t sha256_bytes_hashed() { return g_hashed.load(std::memory_order_relaxed); }

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) crypto_failed("SHA-256 final");
  // The context is finalised now; starting a new message here is what lets update follow directly.
  if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) crypto_failed("SHA-256 init");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0xA7 becomes "a7", and 32 bytes give 64 digits.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

Result<std::string> sha256_reader(const ReadFn& read) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashBufferBytes]);
  Sha256 h;
  while (true) {
    auto n = TVL_TRY(read(std::span<std::uint8_t>(buffer.get(), kHashBufferBytes)));
    // Short reads are normal and only their n bytes are hashed; zero alone ends the loop.
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buffer.get(), n));
  }
  return h.finish_hex();
}

Result<std::string> sha256_reader(int fd) {
  return sha256_reader([fd](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal delivered to this thread (a profiler, a debugger, the
      // runtime's own wake-ups) is no reason to fail a hash.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op_fd("read", fd)));
    }
  });
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace tvl::util
