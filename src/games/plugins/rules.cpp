// Slug, version, platform, relative-path and cover-URL rules.

#include <algorithm>

#include <fmt/format.h>

#include "games/plugins/plugins.h"
#include "base/paths/paths.h"
#include "games/plugins/text_impl.h"
#include "base/url/url.h"

namespace tvl::plugins {

namespace detail {

// Decides whether slugs, versions, platform lists, relative paths and cover URLs are acceptable,
// on top of a small set of UTF-8 text helpers. code_points underlies the helpers: it decodes
// strictly and never fails, giving U+FFFD for each byte that does not belong to a valid sequence.
// The validators return an error that quotes the refused value where there is one, while
// valid_cover_url answers only true or false. Nothing here touches the disk or changes its input.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A length of 0 means that the byte cannot start a character: stray continuation bytes, 0xC0
    // and 0xC1, and anything above 0xF4.
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    bool ok = len > 0 && i + len <= s.size();
    // Each continuation byte adds six bits. For E4 BD A0 the value goes from 0x4 to 0x13D to
    // 0x4F60.
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses longer spellings than needed, surrogates and values above U+10FFFF: E0 80 AF would
    // otherwise decode to "/". Two-byte forms need no such test, since the lowest lead byte, 0xC2,
    // already starts at U+0080.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so decoding resumes at the next possible start. A lone E4 BD
      // gives two replacement characters.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Counts code points, not bytes or visible characters: "e" followed by a combining accent counts
// as two.
std::size_t char_count(std::string_view text) { return code_points(text).size(); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text must be decoded first, because byte 0x85 is harmless inside C3 85 but forms the control
// character U+0085 in C2 85.
bool has_control(std::string_view text) {
  auto cps = code_points(text);
  return std::any_of(cps.begin(), cps.end(), is_control);
}

namespace {
// Byte length of the UTF-8 sequence starting with `b` (1 for invalid bytes,
// which are never white space).
std::size_t seq_len(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::string_view trim(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    // The clamp keeps a character cut off at the end of the text from reaching past it.
    const std::size_t len = std::min(seq_len(static_cast<unsigned char>(text[0])), text.size());
    auto cps = code_points(text.substr(0, len));
    if (cps.size() == 1 && is_white_space(cps[0])) text.remove_prefix(len);
    else break;
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!text.empty()) {
    // For "a" followed by E3 80 80 (U+3000), start moves from 3 back to 1, and the three bytes are
    // removed together. The walk stops after four bytes, the longest UTF-8 sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    auto cps = code_points(text.substr(start));
    if (cps.size() == 1 && is_white_space(cps[0])) text.remove_suffix(text.size() - start);
    else break;
  }
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool has_outer_space(std::string_view text) { return trim(text).size() != text.size(); }

// The caller must pass lower case. "com1" to "com9" match; "com0" and "com10" do not.
bool is_device_name(std::string_view lower) {
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")))
    return lower[3] >= '1' && lower[3] <= '9';
  return false;
}

}  // namespace detail

AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }

Result<void> validate_slug(std::string_view slug) {
  auto refuse = [&] {
    return fail(invalid(fmt::format("无效或保留的适配包 slug: {}", slug)).keyed("adapter.slug_invalid", {{"slug", std::string(slug)}}));
  };
  if (slug.empty() || slug.size() > 64) return refuse();
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
  if (slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string_view::npos) return refuse();
  // Windows reserves these names, and the slug serves as a directory name under the plugins
  // folder.
  if (detail::is_device_name(slug)) return refuse();
  return {};
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros: "0" and "10" pass, "01" does not.
bool numeric_part(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept, so "a..b" gives "a", "" and "b", which lets callers refuse doubled or
// trailing separators. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

bool semver(std::string_view text) {
  if (text.size() > 128) return false;
  std::string_view proper = text;
  std::optional<std::string_view> build;
  // The build part is cut off before looking for "-", because it may contain one: "1.0.0+a-b" has
  // a build part but no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    proper = text.substr(0, plus);
    build = text.substr(plus + 1);
    if (build->find('+') != std::string_view::npos) return false;
  }
  std::string_view core = proper;
  std::optional<std::string_view> pre;
  // Only the first "-" separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (auto dash = proper.find('-'); dash != std::string_view::npos) {
    core = proper.substr(0, dash);
    pre = proper.substr(dash + 1);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts)
    if (!numeric_part(p)) return false;
  if (pre) {
    for (auto id : split(*pre, '.')) {
      if (!identifier_chars(id)) return false;
      // Leading zeros matter only in purely numeric pre-release parts: "1.0.0-01" is refused,
      // while "1.0.0-01a" and "1.0.0+01" pass.
      if (all_digits(id) && !numeric_part(id)) return false;
    }
  }
  if (build) {
    for (auto id : split(*build, '.'))
      if (!identifier_chars(id)) return false;
  }
  return true;
}

}  // namespace

Result<void> validate_version(std::string_view version) {
  if (!semver(version))
    return fail(invalid(fmt::format("适配包版本必须符合 SemVer: {}", version))
                    .keyed("adapter.version_invalid", {{"version", std::string(version)}}));
  return {};
}

Result<void> validate_platforms(std::span<const Platform> platforms, std::span<const Platform> allowed) {
  bool ok = !platforms.empty();
  for (std::size_t i = 0; ok && i < platforms.size(); ++i) {
    if (std::find(allowed.begin(), allowed.end(), platforms[i]) == allowed.end()) ok = false;
    // Searches only the entries before this one, so the second of two equal platforms is the one
    // that fails.
    if (std::find(platforms.begin(), platforms.begin() + static_cast<std::ptrdiff_t>(i), platforms[i]) !=
        platforms.begin() + static_cast<std::ptrdiff_t>(i))
      ok = false;
  }
  if (!ok) return fail(invalid("platforms 不能为空、重复或超出适配包支持范围"));
  return {};
}

Result<void> validate_relative_path(std::string_view path, DotPath dot) {
  if (dot == DotPath::Allowed && path == ".") return {};
  // With the backslash refused, "/" is the only separator left to split on, and refusing the colon
  // rules out drive letters such as "C:".
  constexpr std::string_view kForbidden = "\\:$%*?\"<>|";
  // Names taken from archives and launcher files arrive as raw bytes: bytes
  // that are not UTF-8 have no fixed meaning across platforms.
  bool fixed = !path.empty() && path.size() <= 1024 && path.find_first_of(kForbidden) == std::string_view::npos &&
               paths::is_utf8(path) && !detail::has_control(path);
  if (!fixed)
    return fail(AppError::path_escape(fmt::format("不是固定相对路径: {}", path))
                    .keyed("path.not_plain", {{"path", std::string(path)}}));
  // An absolute path, a trailing slash and a doubled slash each produce an empty component and are
  // refused that way: "/etc" splits into "" and "etc".
  for (auto component : split(path, '/')) {
    bool safe = !component.empty() && component != "." && component != "..";
    // Windows can give long names a short alias such as PROGRA~1, so "~" is refused, except in a
    // component that is "~mods" in any letter case.
    if (safe && component.find('~') != std::string_view::npos && detail::ascii_lower(component) != "~mods")
      safe = false;
    // Windows drops trailing dots and spaces, so "data." and "data" would name the same entry
    // there.
    if (safe && (component.back() == ' ' || component.back() == '.')) safe = false;
    if (safe) {
      // Reserved names count even with an extension: "NUL.txt" has the stem "nul" and is refused,
      // while "nulls.txt" passes.
      auto stem = component.substr(0, component.find('.'));
      if (detail::is_device_name(detail::ascii_lower(stem))) safe = false;
    }
    if (!safe)
      return fail(AppError::path_escape(fmt::format("路径含不安全组件: {}", path))
                      .keyed("path.unsafe_component", {{"path", std::string(path)}}));
  }
  return {};
}

bool valid_cover_url(std::string_view text) {
  if (text.size() < 8 || text.size() > 2048 || !text.starts_with("https://")) return false;
  // This looks at the text as given, before the parser has had a chance to normalise anything.
  for (char32_t c : detail::code_points(text)) {
    if (c <= 0x20 || c == U'\\' || (c >= 0x7F && c <= 0x9F) || detail::is_white_space(c))
      return false;
  }
  auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  // Only a name: every numeric spelling of an address ("127.1", "0x7f.0.0.1",
  // "2130706433") parses as an IPv4 host and is refused here.
  if (parsed->host_kind() != url::HostKind::Domain) return false;
  std::string_view host = parsed->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // A host needs an inner dot. The trailing dots are gone by now, so "localhost." is refused here
  // and "printer.local." is still caught by the suffix test below.
  if (host.empty() || host.find('.') == std::string_view::npos) return false;
  if (host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal")) return false;
  if (parsed->has_credentials() || parsed->fragment().has_value()) return false;
  return true;
}

}  // namespace tvl::plugins
