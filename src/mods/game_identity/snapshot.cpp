// The admission rules and the bounded, fingerprinted top-level listing of a
// folder to be identified online.

#include "mods/game_identity/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <tuple>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "mods/game_identity/records.h"
#include "platform/env/env.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::game_identity {
namespace {

constexpr std::array<std::string_view, 19> kSystemDirectories = {
    "/System", "/Library", "/etc",     "/private/etc",     "/proc",           "/sys",
    "/dev",    "/bin",     "/sbin",    "/usr",             "/boot",           "/root",
    "/run",    "/var/lib", "/var/log", "/var/run",         "/private/var/db", "/private/var/log",
    "/private/var/run"};
constexpr std::array<std::string_view, 5> kCredentialComponents = {".ssh", ".aws", ".kube", ".gnupg", ".azure"};
constexpr std::array<std::string_view, 10> kBroadDirectories = {
    "/Users", "/home", "/Volumes", "/Applications", "/private", "/var", "/tmp", "/private/tmp", "/private/var",
    "/private/var/folders"};
constexpr std::array<std::string_view, 6> kUserEntries = {".ssh",    ".gnupg", ".aws", ".config",
                                                          ".local/share/keyrings", "Library"};

// Exact component sequence equality (no "." folding: these are canonical).
bool equal_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool under(const fs::path& path, const fs::path& prefix) { return paths::starts_with(path, prefix); }

AppError io_at(int err, std::string_view call, const fs::path& path) {
  return AppError::io_errno(err, error::op(call, path));
}

// The components of `root` after those of `prefix` (which it starts with).
std::vector<std::string> components_after(const fs::path& root, const fs::path& prefix) {
  std::vector<std::string> out;
  auto r = root.begin();
  for (auto p = prefix.begin(); p != prefix.end() && r != root.end(); ++p) {
    if (p->empty()) continue;
    ++r;
  }
  for (; r != root.end(); ++r) {
    if (!r->empty()) out.push_back(r->string());
  }
  return out;
}

bool known_user_game(const std::vector<std::string>& rest) {
  for (const auto& part : rest) {
    if (!utf8::is_valid(part)) return false;
  }
  if (rest.size() == 2) return rest[0] == "Application Support" && rest[1] == "minecraft";
  if (rest.size() == 5) {
    return rest[0] == "Application Support" && rest[1] == "Steam" && rest[2] == "steamapps" && rest[3] == "common";
  }
  return false;
}

// Code points never accepted in an entry name: controls, invisible and
// direction-changing characters that would make a listing misleading.
bool forbidden_name_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

bool safe_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    auto d = utf8::decode(name, pos);
    if (forbidden_name_char(d.cp)) return false;
    pos += d.length;
  }
  return true;
}

void field(util::Sha256& hash, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = bytes.size();
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  hash.update(std::span<const std::uint8_t>(length));
  hash.update(bytes);
}

// Seconds times 10^9 exceed 64 bits for times past 2554.
__extension__ typedef unsigned __int128 u128;

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct Record {
  std::string name;
  std::string kind;
  std::string stamp;
  bool operator<(const Record& o) const {
    return std::tie(name, kind, stamp) < std::tie(o.name, o.kind, o.stamp);
  }
};

Result<std::string> root_stamp(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(io_at(errno, "lstat", root));
  return metadata_stamp(st);
}

}  // namespace

bool sensitive_user_path(const fs::path& root, const fs::path& home) {
  if (equal_components(root, home)) return true;
  for (auto entry : kUserEntries) {
    const fs::path p = home / fs::path(entry);
    if (!under(root, p)) continue;
    if (entry != "Library") return true;
    if (!known_user_game(components_after(root, p))) return true;
  }
  return false;
}

Result<std::string> metadata_stamp(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::unexpected(invalid("Unsupported directory timestamp"));
  const u128 mtime_ns =
      static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_size), u128_text(mtime_ns),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                     static_cast<std::uint32_t>(st.st_mode));
}

Result<fs::path> safe_root(const storage::AppPaths& paths, const std::optional<fs::path>& home,
                           std::string_view directory) {
  const fs::path requested(directory);
  if (!requested.is_absolute() || directory.size() > kMaxRootBytes) {
    return std::unexpected(invalid("Select a bounded absolute game directory"));
  }
  struct stat st {};
  if (::lstat(requested.c_str(), &st) != 0) return std::unexpected(io_at(errno, "lstat", requested));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid("Game root must be a real directory, not a link"));
  std::error_code ec;
  const fs::path root = fs::canonical(requested, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("realpath", requested)));
  if (!utf8::is_valid(root.native())) return std::unexpected(invalid("Root must be UTF-8"));
  if (root.native().size() > kMaxRootBytes || !root.has_relative_path()) {
    return std::unexpected(invalid("Filesystem roots are not game directories"));
  }
  TVL_TRY(paths.stable_directory(paths.root()));
  if (paths.overlaps_storage(root)) return std::unexpected(invalid("Game directory overlaps manager data"));
  for (auto system : kSystemDirectories) {
    if (under(root, fs::path(system))) return std::unexpected(invalid("Sensitive system directory"));
  }
  for (const auto& part : root) {
    for (auto credential : kCredentialComponents) {
      if (part.native() == credential) return std::unexpected(invalid("Sensitive credential directory"));
    }
  }
  for (auto broad : kBroadDirectories) {
    if (equal_components(root, fs::path(broad))) return std::unexpected(invalid("Select a specific game directory"));
  }
  if (home) {
    const fs::path real_home = fs::canonical(*home, ec);
    if (!ec && sensitive_user_path(root, real_home)) return std::unexpected(invalid("Sensitive user directory"));
  }
  return root;
}

Result<Snapshot> snapshot(const transaction::FileEngine& engine, std::string_view directory) {
  const auto home = engine.env().user_dirs().home;
  const fs::path root = TVL_TRY(safe_root(engine.paths(), home, directory));
  const std::string stamp = TVL_TRY(root_stamp(root));

  auto dir = TVL_TRY(safe_fs::platform::directory(root, safe_fs::OnMissing::Fail));
  auto reader = TVL_TRY(safe_fs::platform::DirReader::open(dir.get()));
  std::vector<Record> records;
  std::size_t count = 0;
  while (auto item = reader.next()) {
    if (++count > kMaxEntries) return std::unexpected(invalid("Directory entry limit exceeded"));
    if (!*item) return std::unexpected(std::move(*item).error());
    const std::string& name = (*item)->name;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(io_at(errno, "fstatat", root / name));
    }
    const bool regular = S_ISREG(st.st_mode);
    if (!regular && !S_ISDIR(st.st_mode)) continue;
    if (!utf8::is_valid(name)) return std::unexpected(invalid("Entry name must be UTF-8"));
    if (!safe_name(name)) return std::unexpected(invalid("Directory entry name exceeds safe limits"));
    records.push_back({name, regular ? "file" : "directory", TVL_TRY(metadata_stamp(st))});
  }
  std::sort(records.begin(), records.end());

  util::Sha256 hash;
  field(hash, "game-identity-v1");
  field(hash, root.native());
  field(hash, stamp);
  for (const auto& r : records) {
    field(hash, r.name);
    field(hash, r.kind);
    field(hash, r.stamp);
  }

  if (TVL_TRY(root_stamp(root)) != stamp) return std::unexpected(invalid("Directory changed during identity scan"));
  const fs::path again = TVL_TRY(safe_root(engine.paths(), home, directory));
  if (again != root) return std::unexpected(invalid("Directory changed during identity scan"));

  Snapshot out{root, hash.finish_hex(), {}};
  for (std::size_t i = 0; i < records.size() && i < kMaxSignals; ++i) {
    out.signals.push_back(fmt::format("{}: {}", records[i].kind, records[i].name));
  }
  return out;
}

}  // namespace tvl::game_identity
