#pragma once
// One fuzz input = one archive file: written to an anonymous memory file and
// read by the format's reader in capture mode (every member hashed, one
// prefix kept), within a 64 MiB decoding budget so that bombs end quickly.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "files/archive/archive.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tvl::archive::fuzz {

// A listing run measures no volume, but every run is handed a machine.
inline const env::Env& machine() {
  static runtime::Runtime runtime(runtime::RuntimeOptions{.workers = 2});
  static const std::unique_ptr<env::Env> env = env::make_system_env({}, runtime);
  return *env;
}

inline int run_one(const std::uint8_t* data, std::size_t size, const char* format) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto processing =
      Processing::create(std::nullopt, std::nullopt, 64ull << 20, runtime::CancellationToken(), machine());
  if (processing) {
    auto result = process_locked(fd, format, std::move(*processing), CaptureMap{{"readme.txt", 64}}, nullptr);
    if (result) (void)build_listing(format, std::move(result->entries));
  }
  ::close(fd);
  return 0;
}

}  // namespace tvl::archive::fuzz
