// libFuzzer target: the TES4 header parse over the first bytes of a plugin
// (the input is both the bytes read and, as a second run, a prefix of a
// longer file).
#include <cstddef>
#include <cstdint>
#include <span>

#include "diagnostics/diagnostics_bethesda/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tvl::diagnostics::bethesda::parse_header(bytes, size);
  (void)tvl::diagnostics::bethesda::parse_header(bytes, size + 1);
  return 0;
}
