#pragma once
// tvl::publication_copy — the pixel covers that listings of earlier
// versions carried (in a listing's "coverPng" and in version 1 display
// blocks). Only checked, never made: an image of 192 × 112 pixels in one of
// the four fixed eight-colour palettes of the old cover generator.
//
// Pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvl::publication_copy {

// The four palettes, eight RGB colours each, in palette order; a cover's
// PLTE chunk must equal one of them byte for byte.
using LegacyPalette = std::array<std::uint8_t, 24>;
inline constexpr std::array<LegacyPalette, 4> kLegacyCoverPalettes = {{
    {0x12, 0x2C, 0x2B, 0x1E, 0x3F, 0x38, 0x44, 0x65, 0x4C, 0x2A, 0x4D, 0x3F,
     0x17, 0x31, 0x2B, 0x0C, 0x20, 0x21, 0x8C, 0xC3, 0x77, 0xF0, 0xEE, 0xAE},
    {0x33, 0x1D, 0x30, 0x5A, 0x2B, 0x36, 0xB7, 0x5B, 0x41, 0x73, 0x38, 0x3D,
     0x42, 0x27, 0x34, 0x29, 0x1C, 0x2B, 0xF2, 0x9A, 0x53, 0xFF, 0xE0, 0x9D},
    {0x17, 0x2A, 0x44, 0x27, 0x43, 0x5B, 0x6C, 0x9D, 0xAC, 0x3A, 0x63, 0x7A,
     0x23, 0x3E, 0x55, 0x15, 0x24, 0x3B, 0x8A, 0xCF, 0xD7, 0xE7, 0xF9, 0xE6},
    {0x28, 0x22, 0x44, 0x3E, 0x30, 0x5C, 0x8B, 0x6C, 0x92, 0x57, 0x41, 0x71,
     0x33, 0x2B, 0x4D, 0x1E, 0x1C, 0x32, 0xDA, 0x95, 0xBB, 0xFC, 0xE1, 0xC2},
}};

inline constexpr std::uint32_t kLegacyCoverWidth = 192;
inline constexpr std::uint32_t kLegacyCoverHeight = 112;
// Bounds applied before anything is decoded or inflated.
inline constexpr std::size_t kMaxLegacyCoverBase64 = 10'924;
inline constexpr std::size_t kMaxLegacyCoverBytes = 8'192;

// Whether `base64` (canonical standard Base64, no line breaks) is such a
// cover: the PNG signature, then exactly IHDR (192 × 112, 8-bit indexed,
// no interlace), PLTE (one of the palettes), IDAT and IEND with matching
// CRCs and nothing after; the image data one zlib stream filling all of
// IDAT and inflating to exactly 112 rows of filter byte 0 and 192 indices
// of at most 7.
bool valid_legacy_cover(std::string_view base64);

}  // namespace tvl::publication_copy
