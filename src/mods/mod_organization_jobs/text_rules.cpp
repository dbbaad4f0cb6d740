/*
 * Decides whether a text is fit to pass on and whether it really names something. safe_text is the
 * base that basename and meaningful_title build on, and semantic_name removes generic words before
 * handing the rest to meaningful_title. Word lists are compared in lower case, so callers inside
 * lower the text first. Nothing is kept between calls except the compiled patterns.
 */
#include "mods/mod_organization_jobs/text_rules.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/regex/regex.h"
#include "base/utf8/utf8.h"
#include "mods/mod_organization/clean.h"

namespace tvl::mod_organization_jobs {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Matches runs of letters and digits, so punctuation separates words: "my-mod_2" gives "my", "mod"
// and "2".
const regex::PcreRegex& word_pattern() {
  static const regex::PcreRegex r = TVL_MUST(regex::PcreRegex::compile(R"([\p{Alphabetic}\p{N}]+)"));
  return r;
}
const regex::PcreRegex& alphabetic_pattern() {
  static const regex::PcreRegex r = TVL_MUST(regex::PcreRegex::compile(R"(^\p{Alphabetic}$)"));
  return r;
}

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_hex); }

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_ascii_hex(s[i])) return false;
  }
  return true;
}

// Accepts four spellings: 32 bare hex digits, the 36-character hyphenated form, that form in
// braces (38), and that form after "urn:uuid:" (9 + 36 = 45).
bool is_uuid(std::string_view s) {
  if (s.size() == 32 && all_hex(s)) return true;
  if (hyphenated_uuid(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}' && hyphenated_uuid(s.substr(1, 36))) return true;
  if (s.size() == 45 && utf8::ascii_lower(s.substr(0, 9)) == "urn:uuid:" && hyphenated_uuid(s.substr(9))) return true;
  return false;
}

// ASCII letters are settled without the regex. The pattern is tried only from U+00AA, the first
// alphabetic character beyond ASCII.
bool has_letter(std::string_view w) {
  for (std::size_t pos = 0; pos < w.size();) {
    const auto d = utf8::decode(w, pos);
    if (d.cp < 0x80 && ((d.cp >= 'a' && d.cp <= 'z') || (d.cp >= 'A' && d.cp <= 'Z'))) return true;
    if (d.cp >= 0xAA && TVL_MUST(alphabetic_pattern().full_match(w.substr(pos, d.length)))) return true;
    pos += d.length;
  }
  return false;
}

// True for a word that says nothing about the mod. It expects lower-case input, since the lists
// and the leading "v" are matched as written.
bool passed_over(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kGeneric = {
      "mod",     "mods", "archive", "package", "pack", "file", "download", "unnamed",
      "unknown", "untitled", "id", "v", "version", "zip", "rar", "7z"};
  if (std::find(kGeneric.begin(), kGeneric.end(), w) != kGeneric.end()) return true;
  if (w.size() >= 6 && all_hex(w)) return true;
  // The digit is required so that a long run of plain letters is not taken for an id.
  if (w.size() >= 24 && std::all_of(w.begin(), w.end(), is_ascii_alnum) &&
      std::any_of(w.begin(), w.end(), is_ascii_digit))
    return true;
  // Handles versions: "v2" leaves "2", which has no letter and is passed over, while "v2b" leaves
  // "2b" and is kept.
  std::string_view no_v = w;
  while (!no_v.empty() && no_v.front() == 'v') no_v.remove_prefix(1);
  if (!has_letter(no_v)) return true;
  // Catches numbered generic words such as "mod12"; "mod12a" is not caught because the rest must
  // be digits only.
  for (std::string_view stem : {"mod", "download", "file", "pack", "id", "version"}) {
    if (w.size() > stem.size() && starts_with(w, stem) &&
        std::all_of(w.begin() + static_cast<std::ptrdiff_t>(stem.size()), w.end(), is_ascii_digit))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> safe_text(std::string_view text, std::size_t limit) {
  auto t = mod_organization::clean(text, limit);
  if (!t) return std::nullopt;
  if (t->find_first_of("/=?@\\") != std::string::npos) return std::nullopt;
  const std::string l = utf8::ascii_lower(*t);
  // Credential forms: auth headers and labelled secrets, and the fixed
  // prefixes of OpenAI-style secret keys, GitHub classic and fine-grained
  // personal access tokens, AWS access key ids and Slack bot tokens.
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "bearer ", "password:", "token:", "api key:", "sk-", "ghp_", "github_pat_", "akia", "xoxb-"};
  for (auto p : kPrefixes)
    if (starts_with(l, p)) return std::nullopt;
  if (ends_with(*t, ":")) return std::nullopt;
  return t;
}

// The web address test has to come first, since splitting would otherwise turn an address into its
// harmless-looking last segment. Splitting comes before safe_text, which refuses separators:
// "C:\mods\Cool.zip" gives "Cool.zip".
std::optional<std::string> basename(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) return std::nullopt;
  const auto sep = text.find_last_of("/\\");
  return safe_text(sep == std::string_view::npos ? text : text.substr(sep + 1), 200);
}

bool meaningful_title(std::string_view text) {
  auto t = safe_text(text, 200);
  if (!t) return false;
  const std::string l = mod_organization::lower(*t);
  static constexpr std::array<std::string_view, 12> kExtensions = {
      ".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz", ".pak", ".jar", ".mcpack", ".mod", ".001"};
  for (auto ext : kExtensions)
    if (ends_with(l, ext)) return false;
  bool found = false;
  // The first word that is not passed over is enough and ends the walk. A matching error counts as
  // no title.
  auto walked = word_pattern().for_each_match(l, [&](const regex::Match& m) {
    if (passed_over(m.str())) return true;
    found = true;
    return false;
  });
  if (!walked || !found) return false;
  // The whole text must be tested, because the word walk sees a UUID in pieces and a short one
  // such as "ab12" passes as a word.
  return !is_uuid(*t);
}

// Rebuilds the text from the pieces that are not generic: "Game_Data-Dragon.pak" becomes "dragon"
// and passes, while "data_pak" becomes empty and fails. Dots split too, so "dragon.zip" is judged
// as "dragon zip" and escapes the extension check; complete runs meaningful_title on the unsplit
// name as well.
bool semantic_name(std::string_view text) {
  static constexpr std::array<std::string_view, 46> kGeneric = {
      "p",        "z",         "zz",       "zzz",      "bin",      "mod",       "pak",       "data",
      "main",     "init",      "core",     "mods",     "paks",     "game",      "info",      "index",
      "asset",    "audio",     "ue4ss",    "win64",    "config",   "readme",    "assets",    "binary",
      "plugin",   "script",    "sounds",   "common",   "configs",  "default",   "license",   "content",
      "plugins",  "scripts",   "enabled",  "manifest", "settings", "contents",  "textures",  "resource",
      "binaries", "disabled",  "metadata", "resources", "logicmods", "localization"};
  const std::string l = mod_organization::lower(text);
  std::string joined;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which no separator follows, is handled too.
  for (std::size_t i = 0; i <= l.size(); ++i) {
    if (i < l.size() && l[i] != '_' && l[i] != '-' && l[i] != ' ' && l[i] != '.') continue;
    const std::string_view piece = std::string_view(l).substr(start, i - start);
    start = i + 1;
    if (std::find(kGeneric.begin(), kGeneric.end(), piece) != kGeneric.end()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return meaningful_title(joined);
}

}  // namespace tvl::mod_organization_jobs
