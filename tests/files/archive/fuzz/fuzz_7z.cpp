// libFuzzer target: the 7z reader.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tvl::archive::fuzz::run_one(data, size, "7z");
}
