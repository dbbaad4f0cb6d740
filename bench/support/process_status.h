#pragma once
// The benchmark process's own memory as the kernel reports it.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tvl::bench {

// A "/proc/self/status" field in KiB, such as "VmRSS:" (resident now) or
// "VmHWM:" (peak resident); -1 when the field is missing.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

}  // namespace tvl::bench
