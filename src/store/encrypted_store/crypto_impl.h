#pragma once
// Hex text and the secure random source, shared by the store's files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tvl::encrypted_store::detail {

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Decodes exactly out.size() bytes from digits of either case; false for
// any other length or a non-hexadecimal character.
bool from_hex(std::string_view text, std::span<std::uint8_t> out);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s);
// Fills `out` from the operating system's secure random source; Other
// "无法取得系统安全随机数" when it fails.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace tvl::encrypted_store::detail
