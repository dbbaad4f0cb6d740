// The validators of source data: digests, Modrinth ids, version filters and
// dependency lists. Every one of them guards a value that came from a site
// or a caller before it is placed into a request path or stored.
#include <algorithm>

#include "base/regex/regex.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "mods/sources/records.h"

namespace tvl::sources {
namespace {

// Spelled out as ranges so that the result does not depend on the locale; bytes of multi-byte
// UTF-8 characters fall outside all three.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An absent digest passes, but a present empty one fails on its length. The length counts hex
// digits, two per byte: the 32 bytes of a SHA-256 make 64.
bool hex_of_length(const std::optional<std::string>& value, std::size_t length) {
  return !value || (value->size() == length && std::all_of(value->begin(), value->end(), ascii_hex));
}

// Hyphens are not allowed, so a readable name such as "fabric-api" is refused although its 10
// characters would fit.
bool is_modrinth_id(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), ascii_alnum);
}

// Unicode white space at either end, as PCRE2 with UCP reads \s.
std::optional<std::string> trimmed(std::string_view text) {
  // Compiled once, on first use, and shared by later calls.
  static const regex::PcreRegex kEnds = TVL_MUST(regex::PcreRegex::compile(R"(^\s+|\s+$)"));
  auto out = kEnds.replace_all_literal(text, "");
  if (!out) return std::nullopt;
  return std::move(*out);
}

bool plain_file_name(std::string_view name) {
  // The trimmed copy only serves to refuse names made of nothing but white space. The tests below
  // look at the name as given, so outer spaces count towards its length.
  auto trimmed_name = trimmed(name);
  if (!trimmed_name || trimmed_name->empty()) return false;
  // The limit is in bytes: 85 characters of three bytes each make 255 and pass, 86 make 258 and do
  // not.
  if (name.size() > 255 || name == "." || name == "..") return false;
  if (name.find_first_of("/:\\") != std::string_view::npos) return false;
  // Steps by whole code points, so a control character encoded in several bytes is found too, and
  // malformed UTF-8 ends the check with a refusal.
  for (std::size_t i = 0; i < name.size();) {
    auto d = utf8::decode(name, i);
    if (!d.valid || utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

Result<void> FileHashes::validate(const FileHashes& h) {
  if (!hex_of_length(h.sha256, 64) || !hex_of_length(h.sha512, 128) || !hex_of_length(h.sha1, 40) ||
      !hex_of_length(h.md5, 32))
    return fail(AppError::invalid("来源 hash 格式无效").keyed("source.hash_invalid", {}));
  return {};
}

Result<std::string> modrinth_id(std::string_view text) {
  if (!is_modrinth_id(text)) return fail(AppError::invalid("Modrinth 项目和版本须使用来源 ID").keyed("source.modrinth_ids", {}));
  return std::string(text);
}

bool valid_version_filter(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

bool valid_modrinth_dependencies(std::span<const ModDependency> dependencies) {
  if (dependencies.size() > 128) return false;
  // A single bad entry refuses the whole list; an empty list passes. An entry may carry several
  // identifiers, and then each of them must be valid.
  for (const auto& d : dependencies) {
    if (!d.project_id && !d.version_id && !d.file_name) return false;
    if (d.project_id && !is_modrinth_id(*d.project_id)) return false;
    if (d.version_id && !is_modrinth_id(*d.version_id)) return false;
    if (d.file_name && !plain_file_name(*d.file_name)) return false;
  }
  return true;
}

}  // namespace tvl::sources
