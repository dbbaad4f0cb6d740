#pragma once
// TES4 plugin headers written byte by byte for the tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test::tes4 {

inline std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// A subrecord with its own 16-bit size.
inline std::string sub(std::string_view type, std::string_view payload) {
  return std::string(type) + u16(static_cast<std::uint16_t>(payload.size())) + std::string(payload);
}
inline std::string mast(std::string_view name) { return sub("MAST", std::string(name) + '\0'); }
// The record header and the data area.
inline std::string record(std::string_view data, std::uint32_t flags = 0, std::string_view type = "TES4") {
  return std::string(type) + u32(static_cast<std::uint32_t>(data.size())) + u32(flags) + std::string(12, '\0') +
         std::string(data);
}
inline std::string plugin(const std::vector<std::string>& masters) {
  std::string data = sub("HEDR", std::string(12, '\0'));
  for (const auto& m : masters) data += mast(m) + sub("DATA", std::string(8, '\0'));
  return record(data);
}

}  // namespace tvl::test::tes4
