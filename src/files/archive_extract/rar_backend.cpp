// The RAR branch of the listing run. The archive layer cannot decode RAR
// itself, so it hands the copy to this backend: our own header parser
// decides what the members are, and 7-Zip's decoded output is only ever
// cut and checked against that inventory.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/archive_extract/archive_extract.h"
#include "files/archive_rar/archive_rar.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::archive::archive_extract {

namespace {

namespace fs = std::filesystem;

Result<std::uint64_t> fd_length(int fd, const fs::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path)));
  return static_cast<std::uint64_t>(st.st_size);
}

// The copy's first 8 bytes (zero-filled when shorter), read without moving
// the file offset and without touching the parser's read budget.
Result<std::array<std::uint8_t, 8>> read_magic(int fd, const fs::path& path) {
  std::array<std::uint8_t, 8> magic{};
  std::size_t filled = 0;
  while (filled < magic.size()) {
    const ssize_t n = ::pread(fd, magic.data() + filled, magic.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("pread", path)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return magic;
}

class SevenZipRarBackend final : public RarBackend {
 public:
  Result<std::unique_ptr<RarCopy>> snapshot(int fd, const std::optional<std::string>& expected_sha256,
                                            const runtime::CancellationToken& cancel) override {
    auto copy = TVL_TRY(Snapshot::create(fd, expected_sha256, cancel));
    return std::unique_ptr<RarCopy>(std::make_unique<Snapshot>(std::move(copy)));
  }

  Result<void> process(const RarCopy& copy, Processing& processing) override {
    auto file = TVL_TRY(safe_fs::platform::open_regular(copy.input_path()));
    const std::uint64_t length = TVL_TRY(fd_length(file.get(), copy.input_path()));
    CheckedInput input(file.get(), length, processing.cancel);
    const auto inventory = TVL_TRY(archive_rar::inventory(input, length));

    // Every member is checked and its declared size charged before 7-Zip
    // decodes a byte, so an archive that promises more than the disk can
    // hold never starts a child.
    std::uint64_t left = processing.disk_limit > processing.declared_used
                             ? processing.disk_limit - processing.declared_used
                             : 0;
    for (const auto& record : inventory) {
      TVL_TRY(check_entry(record.entry));
      if (record.entry.size > left) return fail(AppError::unsafe_archive("RAR 声明解压大小超过可用磁盘预算"));
      left -= record.entry.size;
    }

    const auto magic = TVL_TRY(read_magic(file.get(), copy.input_path()));
    const std::string type_switch = TVL_TRY(type_switch_for("rar", magic));
    const auto body = [&](const ReadFn& stream) { return process_rar(inventory, processing, stream); };
    auto decoded = with_decoder(copy.input_path().parent_path(), type_switch, processing.cancel, body);
    file.reset();
    return decoded;
  }
};

}  // namespace

std::shared_ptr<RarBackend> make_rar_backend() { return std::make_shared<SevenZipRarBackend>(); }

}  // namespace tvl::archive::archive_extract
