#pragma once
// A real tar archive for the import tests, made by tar: one file of bytes
// that do not compress, so a cut or a long read shows.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "test_support.h"

namespace tvl::imports::testing {

// `picks`/`name`, a tar of one file "data.bin" of `size` bytes made with
// `flags` ("-czf" for gzip, "-cjf" for bzip2); its source lies in a folder
// of its own below `work_root`.
inline std::filesystem::path real_tar(const std::filesystem::path& work_root, const std::filesystem::path& picks,
                                      const std::string& name, const char* flags, std::size_t size) {
  const auto work = work_root / ("work-" + name);
  std::filesystem::create_directories(work);
  std::string noise;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise.push_back(static_cast<char>(x & 0xff));
  }
  test::write_file(work / "data.bin", noise);
  const auto out = picks / name;
  const auto command = fmt::format("tar {} '{}' -C '{}' data.bin", flags, out.string(), work.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

}  // namespace tvl::imports::testing
