// libFuzzer target: the mod-settings inspection over one "modsettings.lsx"
// text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/diagnostics_bg3/bg3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tvl::diagnostics::bg3::inspect(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
