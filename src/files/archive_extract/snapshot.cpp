// The private copy of an archive that 7-Zip reads: 7-Zip never sees the
// caller's file, so a file swapped or rewritten after verification cannot
// change what is decoded.

#include <fcntl.h>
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
                                  const runtime::CancellationToken& cancel, const safe_fs::FreeSpace& free_space) {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  const fs::path dir = TVL_TRY(make_temp_directory());
  // From here the directory belongs to `snapshot`, whose destructor removes
  // it on every error path below.
  Snapshot snapshot(dir, {});

  auto budget = TVL_TRY(safe_fs::DiskBudget::open(dir, free_space));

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
    TVL_TRY(budget.charge(chunk));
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
