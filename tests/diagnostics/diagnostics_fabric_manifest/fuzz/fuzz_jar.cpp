// libFuzzer target: the JAR manifest reader. One input = one JAR in an
// anonymous memory file, measured and read as a mods-folder scan reads it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "diagnostics/diagnostics_fabric_manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("jar", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)tvl::diagnostics::fabric_manifest::inspect(fd, done);
  ::close(fd);
  return 0;
}
