// libFuzzer target: the FOMOD configuration reader over one
// "ModuleConfig.xml" text, against a small fixed member list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mods/fomod/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names = {"Pack/Data/a.esp", "Pack/Data/Textures/b.dds", "Pack/fomod/ModuleConfig.xml",
                                    "Pack/Optional/c.esp", "Pack/readme.txt"};
  (void)tvl::fomod::parse_config(std::string_view(reinterpret_cast<const char*>(data), size),
                                 "Pack/fomod/ModuleConfig.xml", "/a.zip", std::string(64, '0'), std::move(names));
  return 0;
}
