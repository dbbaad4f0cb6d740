#include "base/paths/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths/names.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::paths {

namespace fs = std::filesystem;

namespace {


// An archive entry's name refused: `what` is the zh-CN kind of entry, `key`
// the refusal the window reads, naming the entry.
AppError unsafe(std::string_view what, std::string_view key, std::string_view relative) {
  return AppError::unsafe_archive(fmt::format("{}: {}", what, relative)).keyed(key, {{"path", std::string(relative)}});
}

// Full upper-case mapping, restricted to what can make a reserved device
// name: every other character keeps its value and then cannot match, since
// the reserved names consist of ASCII letters, "$" and superscript digits
// (which have no case). The non-ASCII characters whose upper case is made of
// ASCII letters only are listed.
std::string upper_for_device(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const unsigned char b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      ++pos;
      continue;
    }
    auto d = utf8::decode(text, pos);
    pos += d.length;
    char32_t c = d.cp;
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    switch (c) {
      case 0x00DF: out += "SS"; continue;   // sharp s
      case 0x0131: out += "I"; continue;    // dotless i
      case 0x017F: out += "S"; continue;    // long s
      case 0xFB00: out += "FF"; continue;
      case 0xFB01: out += "FI"; continue;
      case 0xFB02: out += "FL"; continue;
      case 0xFB03: out += "FFI"; continue;
      case 0xFB04: out += "FFL"; continue;
      case 0xFB05:
      case 0xFB06: out += "ST"; continue;
      default: break;
    }
    utf8::append(out, c);
  }
  return out;
}

bool reserved_device(std::string_view component) {
  auto stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Every reserved name starts with C, P, A, N or L, and a name whose first
  // character is not ASCII upper-cases to none of them (see
  // upper_for_device); an ASCII stem keeps its length in upper case, and no
  // reserved name is longer than seven characters.
  if (stem.empty()) return false;
  switch (stem.front()) {
    case 'C': case 'c': case 'P': case 'p': case 'A': case 'a': case 'N': case 'n': case 'L': case 'l': break;
    default: return false;
  }
  if (stem.size() > 7 && std::ranges::all_of(stem, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return false;
  const std::string up = upper_for_device(stem);
  static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto name : kFixed)
    if (up == name) return true;
  for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
    if (up.size() < 4 || std::string_view(up).substr(0, 3) != prefix) continue;
    auto rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

// Step 6 of safe_join: control characters, reserved characters, and a last
// character that Windows would drop.
bool unsafe_component(std::string_view component) {
  std::size_t pos = 0;
  char32_t last = 0;
  while (pos < component.size()) {
    // Most names are ASCII: a printable byte other than the reserved ones
    // needs no decoding.
    if (const unsigned char b = static_cast<unsigned char>(component[pos]); b >= 0x20 && b < 0x7F) {
      switch (b) {
        case '/': case '<': case '>': case ':': case '"': case '|': case '?': case '*': return true;
        default: break;
      }
      last = b;
      ++pos;
      continue;
    }
    auto d = utf8::decode(component, pos);
    if (!d.valid) return true;
    pos += d.length;
    const char32_t c = d.cp;
    if (utf8::is_control(c)) return true;
    switch (c) {
      case '/': case '<': case '>': case ':': case '"': case '|': case '?': case '*': return true;
      default: break;
    }
    last = c;
  }
  return last == '.' || last == ' ';
}

bool is_mods_tilde(std::string_view first) {
  if (first.size() != 5 || first[0] != '~') return false;
  static constexpr char kMods[] = "mods";
  for (int i = 0; i < 4; ++i) {
    char c = first[1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMods[i]) return false;
  }
  return true;
}

AppError io_from_errno(int err, std::string_view call, const fs::path& path) {
  return AppError::io_errno(err, error::op(call, path)).about(path);
}

AppError not_a_directory(const fs::path& p) {
  return AppError::io(std::make_error_code(std::errc::not_a_directory), fmt::format("{} 不是目录", display_path(p)));
}

// realpath(3) of an existing path.
Result<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(io_from_errno(errno, "realpath", p));
  return fs::path(buf);
}

}  // namespace

Result<std::string> safe_relative(std::string_view relative) {
  if (relative.empty()) return fail(AppError::unsafe_archive("空的归档条目名").keyed("archive.entry_empty", {}));
  // Backslashes count as separators; the name is read in place.
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  const auto component_end = [&](std::size_t from) {
    while (from < relative.size() && !separator(relative[from])) ++from;
    return from;
  };

  if (separator(relative.front())) return fail(unsafe("绝对路径条目", "archive.entry_absolute", relative));
  if (relative.front() == '~' && !is_mods_tilde(relative.substr(0, component_end(0))))
    return fail(unsafe("绝对路径条目", "archive.entry_absolute", relative));
  if (relative.size() >= 2 && relative[1] == ':') return fail(unsafe("盘符路径条目", "archive.entry_drive_letter", relative));

  // The kept components joined by "/", as appending each to a path joins
  // them, built as one text: archive listings check every member name
  // several times, and a path appended to part by part splits itself again
  // at every step.
  std::string joined;
  joined.reserve(relative.size());
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const std::size_t next = component_end(pos);
    const std::string_view component = relative.substr(pos, next - pos);
    pos = next + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return fail(unsafe("路径穿越条目", "archive.entry_traversal", relative));
    if (unsafe_component(component)) return fail(unsafe("不安全的条目名", "archive.entry_unsafe_name", relative));
    if (reserved_device(component)) return fail(unsafe("设备名称条目", "archive.entry_device_name", relative));
    if (!joined.empty()) joined.push_back('/');
    joined.append(component);
  }
  if (joined.empty()) return fail(unsafe("无效条目", "archive.entry_invalid", relative));
  return joined;
}

Result<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  fs::path joined(TVL_TRY(safe_relative(relative)));
  if (root.empty()) return joined;
  return root / joined;
}

Result<fs::path> canonicalize_lenient(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return fail(AppError::io_errno(errno, error::op("getcwd", "working directory")));
    absolute = fs::path(buf) / path;
  }

  char buf[PATH_MAX];
  if (::realpath(absolute.c_str(), buf) != nullptr) return fs::path(buf);
  // A missing component, or an existing file used as a directory: rebuild
  // the path step by step so that the existing prefix is resolved and the
  // file is named in the error.
  if (errno != ENOENT && errno != ENOTDIR) return fail(io_from_errno(errno, "realpath", absolute));

  // Pieces of the absolute path in order, "." and ".." kept.
  std::vector<std::string> pieces;
  {
    const std::string& s = absolute.native();
    std::size_t pos = 0;
    while (pos <= s.size()) {
      auto next = s.find('/', pos);
      if (next == std::string::npos) next = s.size();
      if (next > pos) pieces.emplace_back(s.substr(pos, next - pos));
      pos = next + 1;
    }
  }

  fs::path built = "/";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece == ".") continue;
    if (piece == "..") {
      struct stat st {};
      if (::lstat(built.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(io_from_errno(errno, "lstat", built));
      } else if (!S_ISDIR(st.st_mode)) {
        return fail(not_a_directory(built));
      }
      if (built != "/") built = built.parent_path();
      continue;
    }
    built /= piece;
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // from here on the tail stays lexical
      return fail(io_from_errno(errno, "lstat", built));
    }
    built = TVL_TRY(real(built));
    bool more = false;
    for (std::size_t j = i + 1; j < pieces.size(); ++j)
      if (pieces[j] != ".") more = true;
    if (more) {
      struct stat target {};
      if (::stat(built.c_str(), &target) != 0) return fail(io_from_errno(errno, "stat", built));
      if (!S_ISDIR(target.st_mode)) return fail(not_a_directory(built));
    }
  }
  return built;
}

Result<fs::path> ensure_within(const fs::path& path, std::span<const fs::path> roots) {
  auto canonical = TVL_TRY(canonicalize_lenient(path));
  for (const auto& root : roots) {
    auto canonical_root = TVL_TRY(canonicalize_lenient(root));
    if (starts_with(canonical, canonical_root)) return canonical;
  }
  std::string listed;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) listed += ", ";
    listed += display_path(roots[i]);
  }
  // The window names the path refused, not the folders it was held to.
  return fail(AppError::path_escape(fmt::format("{} 不在允许的目录内 ({})", display_path(canonical), listed))
                  .keyed("path.outside_allowed", {{"path", display_path(canonical)}, {"roots", listed}}));
}

bool is_plain_absolute(std::string_view s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  for (std::size_t pos = 1; pos <= s.size();) {
    std::size_t next = s.find('/', pos);
    if (next == std::string_view::npos) next = s.size();
    const std::string_view piece = s.substr(pos, next - pos);
    if (piece.empty() || piece == "." || piece == "..") return false;
    pos = next + 1;
  }
  return true;
}

fs::path lexical_normalize(const fs::path& path) {
  const std::string& s = path.native();
  const bool absolute = !s.empty() && s.front() == '/';
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  std::string_view sv(s);
  while (pos <= sv.size()) {
    auto next = sv.find('/', pos);
    if (next == std::string_view::npos) next = sv.size();
    auto piece = sv.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty() && stack.back() != "..") stack.pop_back();
      else if (!absolute) stack.push_back(piece);
      continue;
    }
    stack.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '/';
    out.append(stack[i]);
  }
  return fs::path(out);
}

bool starts_with(const fs::path& path, const fs::path& prefix) {
  Names a(path.native());
  Names b(prefix.native());
  std::string_view x;
  std::string_view y;
  while (b.next(y))
    if (!a.next(x) || x != y) return false;
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
  Names pa(a.native());
  Names pb(b.native());
  std::string_view x;
  std::string_view y;
  while (true) {
    const bool more = pa.next(x);
    if (more != pb.next(y)) return false;
    if (!more) return true;
    if (x != y) return false;
  }
}

bool overlaps(const fs::path& a, const fs::path& b) { return starts_with(a, b) || starts_with(b, a); }

bool strictly_inside(const fs::path& path, const fs::path& directory) {
  return starts_with(path, directory) && !same_path(path, directory);
}

std::optional<std::string> strip_single_root(std::span<const std::string_view> names) {
  // Each name is read in place ("\\" counting as "/"): an archive's every
  // member name passes through here.
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  std::optional<std::string> candidate;
  for (const std::string_view name : names) {
    // The pieces between separators, "" and "." skipped: the first, and
    // whether there is another.
    std::size_t pos = 0;
    const auto next_piece = [&]() -> std::optional<std::string_view> {
      while (pos <= name.size()) {
        std::size_t end = pos;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::string_view piece = name.substr(pos, end - pos);
        pos = end + 1;
        if (!piece.empty() && piece != ".") return piece;
      }
      return std::nullopt;
    };
    const auto first = next_piece();
    if (!first || *first == "__MACOSX") continue;
    if (!next_piece() && !separator(name.back())) return std::nullopt;  // a file at the top
    if (!candidate) candidate = std::string(*first);
    else if (*candidate != *first) return std::nullopt;
  }
  return candidate;
}

std::optional<std::string> strip_single_root(std::span<const std::string> names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  return strip_single_root(views);
}

}  // namespace tvl::paths
