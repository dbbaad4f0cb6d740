// The legacy pixel cover check: strict Base64, the PNG chunk layout with
// its CRCs, one of the fixed palettes, and the image data inflated into a
// buffer of exactly the image's size plus one byte.

#include "publishing/publication_copy/legacy_cover.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/base64/base64.h"

namespace tvl::publication_copy {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kRowBytes = 1 + kLegacyCoverWidth;
constexpr std::size_t kImageBytes = kRowBytes * kLegacyCoverHeight;  // 21,616
constexpr std::uint8_t kMaxIndex = 7;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Chunk {
  const std::uint8_t* type = nullptr;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

// The chunk at `*at` with its CRC checked; advances `*at` past it.
bool read_chunk(const std::uint8_t* bytes, std::size_t size, std::size_t* at, const char (&type)[5], Chunk* out) {
  if (size - *at < 12) return false;
  const std::uint8_t* p = bytes + *at;
  const std::uint32_t length = be32(p);
  if (length > size - *at - 12) return false;
  if (std::memcmp(p + 4, type, 4) != 0) return false;
  const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), p + 4, 4 + length));
  if (crc != be32(p + 8 + length)) return false;
  *out = Chunk{p + 4, p + 8, length};
  *at += 12 + length;
  return true;
}

bool inflated_image(const Chunk& idat, std::uint8_t* image) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(idat.data);
  zs.avail_in = idat.length;
  zs.next_out = image;
  zs.avail_out = static_cast<uInt>(kImageBytes + 1);
  int rc = Z_OK;
  while (rc == Z_OK) rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == kImageBytes;
  inflateEnd(&zs);
  return whole;
}

}  // namespace

bool valid_legacy_cover(std::string_view base64) {
  if (base64.size() > kMaxLegacyCoverBase64) return false;
  std::uint8_t bytes[kMaxLegacyCoverBytes];
  std::size_t size = 0;
  bool fits = true;
  const bool decoded = base64::decode(base64, [&](const std::uint8_t* p, std::size_t n) {
    if (n > sizeof bytes - size) {
      fits = false;
      n = sizeof bytes - size;
    }
    std::memcpy(bytes + size, p, n);
    size += n;
  });
  if (!decoded || !fits) return false;

  if (size < sizeof kSignature || std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return false;
  std::size_t at = sizeof kSignature;
  Chunk ihdr, plte, idat, iend;
  if (!read_chunk(bytes, size, &at, "IHDR", &ihdr) || ihdr.length != 13) return false;
  const std::uint8_t* h = ihdr.data;
  if (be32(h) != kLegacyCoverWidth || be32(h + 4) != kLegacyCoverHeight || h[8] != 8 || h[9] != 3 || h[10] != 0 ||
      h[11] != 0 || h[12] != 0)
    return false;
  if (!read_chunk(bytes, size, &at, "PLTE", &plte) || plte.length != sizeof(LegacyPalette)) return false;
  if (std::ranges::none_of(kLegacyCoverPalettes, [&](const LegacyPalette& palette) {
        return std::memcmp(palette.data(), plte.data, palette.size()) == 0;
      }))
    return false;
  if (!read_chunk(bytes, size, &at, "IDAT", &idat)) return false;
  if (!read_chunk(bytes, size, &at, "IEND", &iend) || iend.length != 0 || at != size) return false;

  // One byte more than the image, so that a stream that would write past it
  // is seen instead of cut off.
  static_assert(kImageBytes == 21'616);
  std::uint8_t image[kImageBytes + 1];
  if (!inflated_image(idat, image)) return false;
  for (std::size_t row = 0; row < kLegacyCoverHeight; ++row) {
    const std::uint8_t* r = image + row * kRowBytes;
    if (r[0] != 0) return false;
    if (std::any_of(r + 1, r + kRowBytes, [](std::uint8_t index) { return index > kMaxIndex; })) return false;
  }
  return true;
}

}  // namespace tvl::publication_copy
