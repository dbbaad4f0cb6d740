// libFuzzer target: the zip reader.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tvl::archive::fuzz::run_one(data, size, "zip");
}
