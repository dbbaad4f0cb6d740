#pragma once
// tvl::sources::web_download — the rules a mod archive link from the web must
// pass before anything is fetched, and the archive formats accepted: how a
// file name selects one and how a file's first bytes prove it.
//
// A link is a plain public HTTPS address (the download URL rule) on the
// standard port, without query or signature, whose last path segment is a
// safe file name with an archive ending. The transfer applies the host
// checks to the link and every redirect and compares the first bytes with
// the expected kind.
//
// Pure, synchronous functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"

namespace tvl::sources::web_download {

class ArchiveKind {
 public:
  enum Value : std::uint8_t { Zip, SevenZip, Rar, TarGz };
  constexpr ArchiveKind(Value v) : value_(v) {}  // NOLINT: a kind is its value
  constexpr operator Value() const { return value_; }

  // The bytes (callers pass at most 8) begin with one of the kind's
  // signatures and are at least as long as its shortest header.
  bool matches(std::span<const std::uint8_t> first_bytes) const;

 private:
  Value value_;
};

// Trimmed already, no backslash, no control character.
bool valid_url_text(std::string_view text);
// The normalized address of a checked link, at most 8,192 bytes, on the
// standard HTTPS port.
Result<url::Url> validated_endpoint(std::string_view text);
// The kind a safe file name's ending selects.
Result<ArchiveKind> archive_for_filename(std::string_view name);

struct WebDownload {
  url::Url url;
  std::string filename;  // the last path segment, percent-decoded
  ArchiveKind kind;

  static Result<WebDownload> parse(std::string_view text);
};

}  // namespace tvl::sources::web_download
