// libFuzzer target: the RAR header walk. One input = one archive file in an
// anonymous memory file, read through the same checked input as a listing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "files/archive_rar/archive_rar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("rar", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  tvl::archive::CheckedInput input(fd, done, tvl::runtime::CancellationToken());
  (void)tvl::archive::archive_rar::inventory(input, done);
  ::close(fd);
  return 0;
}
