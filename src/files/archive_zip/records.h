#pragma once
// tvl::archive::archive_zip records — the fixed layout of the zip format's
// records: their signatures and fixed sizes, the extra-field header ids the
// readers act on, and little-endian field access. Shared by every reader of
// zip structures in the tree (the archive listing's reader and the mod
// manifest reader of the diagnostics), so that one definition of the format
// is in force.
//
// Thread safety: constants and pure functions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tvl::archive::archive_zip {

// Record signatures.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr std::uint32_t kEocdSig = 0x06054b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint32_t kZip64RecordSig = 0x06064b50;

// Fixed parts of the records, in bytes.
inline constexpr std::size_t kLocalFixed = 30;
inline constexpr std::size_t kCentralFixed = 46;
inline constexpr std::size_t kEocdSize = 22;
// The longest tail an end record with its comment can take.
inline constexpr std::size_t kEocdWithCommentMax = kEocdSize + 65535;

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodZstd = 93;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8Names = 0x0800;

// Extra-field header ids.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraPkwareUnix = 0x000d;
inline constexpr std::uint16_t kExtraInfoZipUnicodePath = 0x7075;
inline constexpr std::uint16_t kExtraAsiUnix = 0x756e;
inline constexpr std::uint16_t kExtraAesEncryption = 0x9901;

// Values that mark a field as held in the ZIP64 records instead.
inline constexpr std::uint16_t kZip64Count = 0xffff;
inline constexpr std::uint32_t kZip64Size = 0xffffffff;

inline std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) | (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}

}  // namespace tvl::archive::archive_zip
