// Folders that are never a game root.

#include "games/games/sensitive.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;

// Matched as prefixes: each of these folders is refused with everything below it.
constexpr std::array<std::string_view, 19> kSystemDirectories = {
    "/System", "/Library", "/etc",     "/private/etc",     "/proc",           "/sys",
    "/dev",    "/bin",     "/sbin",    "/usr",             "/boot",           "/root",
    "/run",    "/var/lib", "/var/log", "/var/run",         "/private/var/db", "/private/var/log",
    "/private/var/run"};
// Matched against single components at any depth, so /data/.ssh/games is refused too.
constexpr std::array<std::string_view, 5> kCredentialComponents = {".ssh", ".aws", ".kube", ".gnupg", ".azure"};
// Only the folder itself is refused, since games do live below it: /home/a/game passes this list,
// /home does not.
constexpr std::array<std::string_view, 10> kBroadDirectories = {
    "/Users", "/home", "/Volumes", "/Applications", "/private", "/var", "/tmp", "/private/tmp", "/private/var",
    "/private/var/folders"};
// Relative to the home folder and matched as prefixes. "Library" is the one entry with exceptions,
// made by known_user_game.
constexpr std::array<std::string_view, 6> kUserEntries = {".ssh",    ".gnupg", ".aws", ".config",
                                                          ".local/share/keyrings", "Library"};

// Exact component sequence equality (no "." folding: these are canonical).
bool equal_components(const fs::path& a, const fs::path& b) {
  // The form of std::equal with both end iterators gives false for sequences of different length,
  // so /home does not equal /home/a.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool under(const fs::path& path, const fs::path& prefix) { return paths::starts_with(path, prefix); }

// The components of `root` after those of `prefix` (which it starts with).
std::vector<std::string> components_after(const fs::path& root, const fs::path& prefix) {
  std::vector<std::string> out;
  auto r = root.begin();
  for (auto p = prefix.begin(); p != prefix.end() && r != root.end(); ++p) {
    // An empty component, as a trailing slash gives, takes no component of `root`. For
    // /Users/a/Library/Application Support/minecraft and the prefix /Users/a/Library, the result
    // is "Application Support", "minecraft".
    if (p->empty()) continue;
    ++r;
  }
  for (; r != root.end(); ++r) {
    if (!r->empty()) out.push_back(r->string());
  }
  return out;
}

}  // namespace

// `rest` is the path below Library. An empty one, meaning Library itself, gives false and so stays
// refused.
bool known_user_game(const std::vector<std::string>& rest) {
  for (const auto& part : rest) {
    if (!utf8::is_valid(part)) return false;
  }
  if (rest.size() == 2) return rest[0] == "Application Support" && rest[1] == "minecraft";
  if (rest.size() == 5) {
    // The fifth part, the game's folder, may have any name. The length must be exactly 5, so
    // neither "common" itself (4 parts) nor a folder inside a game (6) is accepted.
    return rest[0] == "Application Support" && rest[1] == "Steam" && rest[2] == "steamapps" && rest[3] == "common";
  }
  return false;
}

bool sensitive_user_path(const fs::path& root, const fs::path& home) {
  if (equal_components(root, home)) return true;
  for (auto entry : kUserEntries) {
    const fs::path p = home / fs::path(entry);
    if (!under(root, p)) continue;
    if (entry != "Library") return true;
    // An accepted game folder does not return at once; the remaining entries are still checked.
    if (!known_user_game(components_after(root, p))) return true;
  }
  return false;
}

// The first match decides the reason, so /etc/.ssh is reported as a system directory. `root` is
// expected to be canonical, as the comparisons do not resolve links or dots.
std::optional<std::string_view> sensitive_directory(const fs::path& root, const std::optional<fs::path>& home) {
  for (auto system : kSystemDirectories) {
    if (under(root, fs::path(system))) return "Sensitive system directory";
  }
  for (const auto& part : root) {
    for (auto credential : kCredentialComponents) {
      if (part.native() == credential) return "Sensitive credential directory";
    }
  }
  for (auto broad : kBroadDirectories) {
    if (equal_components(root, fs::path(broad))) return "Select a specific game directory";
  }
  if (home) {
    std::error_code ec;
    // The home path is resolved so that it can be compared with a canonical `root` even when it is
    // reached through a link.
    const fs::path real_home = fs::canonical(*home, ec);
    if (!ec && sensitive_user_path(root, real_home)) return "Sensitive user directory";
  }
  return std::nullopt;
}

error::AppError sensitive_refusal(std::string_view reason, const fs::path& root) {
  // The key is chosen by the exact reason text, so the strings here and in sensitive_directory
  // must change together. A text that matches none of the three gets the user folder key.
  const std::string_view key = reason == "Sensitive system directory"       ? "game.folder_sensitive_system"
                               : reason == "Sensitive credential directory" ? "game.folder_sensitive_credentials"
                               : reason == "Select a specific game directory" ? "game.folder_too_broad"
                                                                                : "game.folder_sensitive_user";
  return error::AppError::invalid(std::string(reason)).keyed(key, {{"path", paths::display_path(root)}});
}

}  // namespace tvl::games
