// The private copy of an archive that 7-Zip reads: 7-Zip never sees the
// caller's file, so a file swapped or rewritten after verification cannot
// change what is decoded.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "files/archive_extract/archive_extract.h"
#include "base/utf8/utf8.h"
#include "platform/util/util.h"

namespace tvl::archive::archive_extract {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
// What one kernel copy is asked for (and charged) at a time.
constexpr std::size_t kKernelCopyChunk = 4 * 1024 * 1024;

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(AppError::io_errno(errno, error::op_fd("read", fd, "archive")));
  }
}


Result<fs::path> make_temp_directory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(AppError::io(ec));
  base = fs::absolute(base, ec);
  if (ec) return fail(AppError::io(ec, error::op("absolute", base)));
  std::string templ = (base / "tvl-extract-XXXXXX").native();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) return fail(AppError::io_errno(errno, error::op("mkdtemp", templ)));
  return fs::path(templ);
}

}  // namespace

Snapshot::Snapshot(fs::path directory, std::array<std::uint8_t, 8> magic)
    : input_path_(directory / "input"), directory_(std::move(directory)), magic_(magic) {}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : input_path_(std::move(other.input_path_)), directory_(std::move(other.directory_)), magic_(other.magic_) {
  other.directory_.clear();
  other.input_path_.clear();
}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    remove();
    input_path_ = std::move(other.input_path_);
    directory_ = std::move(other.directory_);
    magic_ = other.magic_;
    other.directory_.clear();
    other.input_path_.clear();
  }
  return *this;
}

Snapshot::~Snapshot() { remove(); }

void Snapshot::remove() noexcept {
  if (directory_.empty()) return;
  std::error_code ec;
  // remove_all never follows links inside the tree; the directory is ours
  // (0700), so nothing else can have put anything there.
  fs::remove_all(directory_, ec);
  directory_.clear();
}

Result<Snapshot> Snapshot::create(int fd, const std::optional<std::string>& expected_sha256,
                                  const runtime::CancellationToken& cancel, const env::Env& env) {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  const fs::path dir = TVL_TRY(make_temp_directory());
  // From here the directory belongs to `snapshot`, whose destructor removes
  // it on every error path below.
  Snapshot snapshot(dir, {});

  auto budget = TVL_TRY(safe_fs::DiskBudget::open(dir, env));

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op_fd("fstat", fd, "archive")));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  TVL_TRY(budget.require(size));

  safe_fs::Fd out(::open(snapshot.input_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return fail(AppError::io_errno(errno, error::op("open", snapshot.input_path_)));

  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, error::op_fd("lseek", fd, "archive")));
  std::optional<util::Sha256> hash;
  if (expected_sha256) hash.emplace();

  std::vector<std::uint8_t> buffer(kCopyChunk);
  std::uint64_t remaining = size;
  // A copy nobody hashes is left to the kernel, chunk by chunk as charged:
  // the bytes then never pass through this process. The magic is read
  // first; a file system that cannot copy this way gets the loop below.
  std::uint64_t charged_ahead = 0;  // by a kernel copy that then declined
  if (!hash && remaining > 0) {
    if (::pread(fd, snapshot.magic_.data(), snapshot.magic_.size(), 0) < 0)
      return fail(AppError::io_errno(errno, error::op_fd("pread", fd, "archive")));
    while (remaining > 0) {
      if (cancel.is_cancelled()) return fail(AppError::cancelled());
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kKernelCopyChunk));
      TVL_TRY(budget.charge(chunk));
      std::size_t have = 0;
      while (have < chunk) {
        // sendfile, unlike copy_file_range, also copies between file systems.
        const ssize_t n = ::sendfile(out.get(), fd, nullptr, chunk - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && have == 0 && remaining == size &&
            (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
          break;  // nothing copied yet: the loop below copies it all
        if (n < 0) return fail(AppError::io_errno(errno, error::op_fd("sendfile", fd, "archive")));
        if (n == 0)
          return fail(AppError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
        have += static_cast<std::size_t>(n);
      }
      if (have < chunk) {
        charged_ahead = chunk;
        break;
      }
      remaining -= chunk;
    }
    if (remaining == size) snapshot.magic_ = {};
  }
  while (remaining > 0) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyChunk));
    std::size_t have = 0;
    while (have < chunk) {
      const std::size_t n = TVL_TRY(read_some(fd, std::span<std::uint8_t>(buffer.data() + have, chunk - have)));
      if (n == 0)
        return fail(AppError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
      have += n;
    }
    const std::span<const std::uint8_t> bytes(buffer.data(), chunk);
    const std::uint64_t ahead = std::min<std::uint64_t>(charged_ahead, chunk);
    charged_ahead -= ahead;
    if (chunk > ahead) TVL_TRY(budget.charge(chunk - ahead));
    TVL_TRY(util::write_all(out.get(), bytes));
    // Chunks are 64 KiB, so the first one holds the whole magic when the
    // archive has 8 bytes at all.
    if (remaining == size) std::copy_n(bytes.begin(), std::min(chunk, snapshot.magic_.size()), snapshot.magic_.begin());
    if (hash) hash->update(bytes);
    remaining -= chunk;
  }

  std::uint8_t extra = 0;
  if (TVL_TRY(read_some(fd, std::span<std::uint8_t>(&extra, 1))) != 0)
    return fail(AppError::conflict("归档在复制期间已变化"));

  if (hash && !utf8::ascii_iequals(hash->finish_hex(), *expected_sha256))
    return fail(AppError::conflict("归档副本 SHA-256 与预期不符"));
  out.reset();
  return snapshot;
}

}  // namespace tvl::archive::archive_extract
