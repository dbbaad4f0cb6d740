#pragma once
// tvl::plugin_publish — publication sources and the legacy work upload. So
// far this holds the record every publication carries its package files in:
// `PublicationFile`, one file exactly as read (name, byte size, SHA-256 of
// the text, the text), and the pair of them, "adapter.json" then
// "SKILL.md". The proving of sources and the legacy upload come later in
// this module.
//
// Plain values; no state, no locks.

#include <array>
#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::plugin_publish {

struct PublicationFile {
  std::string name;    // "adapter.json" or "SKILL.md"
  std::uint64_t size = 0;  // byte length of `text`
  std::string sha256;  // 64 lower-case hexadecimal digits of SHA-256 of `text`
  std::string text;
  bool operator==(const PublicationFile&) const = default;
};

// All four keys required, any other refused; written compact in the order
// name, size, sha256, text (the form a publication digest hashes).
Result<void> json_read(json::Node in, PublicationFile& out);
void json_write(json::Writer& w, const PublicationFile& v);

// The two files of a package, always in this order: "adapter.json",
// "SKILL.md". Written as a JSON array of the two records.
using PublicationFiles = std::array<PublicationFile, 2>;

}  // namespace tvl::plugin_publish
