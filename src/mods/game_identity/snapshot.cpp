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
#include "games/games/games.h"
#include "games/games/sensitive.h"
#include "mods/game_identity/records.h"
#include "platform/env/env.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::game_identity {
namespace {

// The error number comes in as a value, so building the message text cannot overwrite it before
// io_errno uses it.
AppError io_at(int err, std::string_view call, const fs::path& path) {
  return AppError::io_errno(err, error::op(call, path));
}

// The window's key of each rule `games::sensitive_directory` refuses by.
std::string_view sensitive_key(std::string_view refusal) {
  // The refusal is matched by its exact English text, so rewording one in
  // games::sensitive_directory silently moves it to the general user-folder key at the end.
  if (refusal == "Sensitive system directory") return "identity.folder_system";
  if (refusal == "Sensitive credential directory") return "identity.folder_credentials";
  if (refusal == "Select a specific game directory") return "identity.folder_broad";
  return "identity.folder_user";
}

// Code points never accepted in an entry name: controls, invisible and
// direction-changing characters that would make a listing misleading.
bool forbidden_name_char(char32_t c) {
  // The range 0x200B to 0x200F holds the zero-width joiner as well as the direction marks, so a
  // name with a joined emoji sequence is refused too.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

// Expects valid UTF-8, which snapshot checks first. The limit counts bytes, not characters: 512
// bytes hold at most 170 three-byte characters.
bool safe_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    auto d = utf8::decode(name, pos);
    if (forbidden_name_char(d.cp)) return false;
    pos += d.length;
  }
  return true;
}

// Seconds times 10^9 exceed 64 bits for times past 2554.
__extension__ typedef unsigned __int128 u128;

// Collects the digits from the lowest up and then reverses them: 120 gives "021", then "120". Zero
// needs its own case because the loop would leave the text empty.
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

// Names within one directory are unique, so the name normally decides the order; kind and stamp
// only make the comparison complete.
struct Record {
  std::string name;
  std::string kind;
  std::string stamp;
  bool operator<(const Record& o) const {
    return std::tie(name, kind, stamp) < std::tie(o.name, o.kind, o.stamp);
  }
};

// Uses lstat so that a root replaced by a link yields the link's own metadata and no longer
// matches the earlier stamp.
Result<std::string> root_stamp(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(io_at(errno, "lstat", root));
  return metadata_stamp(st);
}

}  // namespace

// The length in front keeps field boundaries in the hash: without it "ab" then "c" would hash like
// "a" then "bc". Taking the low byte first by shifting gives the same bytes on every host.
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

Result<std::string> metadata_stamp(const struct stat& st) {
  // A negative second count would turn into a huge number in the unsigned conversion below.
  if (st.st_mtim.tv_sec < 0)
    return std::unexpected(invalid("Unsupported directory timestamp").keyed("identity.folder_time_unsupported", {}));
  // The cast comes before the multiplication so that the product is formed in 128 bits. One second
  // and 5 ns give 1000000005.
  const u128 mtime_ns =
      static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Device and inode reveal an entry replaced by another of the same name, and the change time
  // moves even when a program sets the old modification time back.
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_size), u128_text(mtime_ns),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                     static_cast<std::uint32_t>(st.st_mode));
}

Result<fs::path> safe_root(const storage::AppPaths& paths, const std::optional<fs::path>& home,
                           std::string_view directory) {
  const fs::path requested(directory);
  if (!requested.is_absolute() || directory.size() > kMaxRootBytes) {
    return std::unexpected(invalid("Select a bounded absolute game directory")
        .keyed("identity.folder_not_absolute", {}));
  }
  struct stat st {};
  // This must precede canonical, which would resolve a link in the last component and so hide it.
  // Links in parent components are accepted and resolved below.
  if (::lstat(requested.c_str(), &st) != 0) {
    // The folder the user typed, named in words rather than the system's.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(games::folder_missing(requested));
    if (errno == EACCES) return std::unexpected(games::unreadable_folder(requested));
    return std::unexpected(io_at(errno, "lstat", requested));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(invalid("Game root must be a real directory, not a link")
        .keyed("game.choose_real_directory", {}));
  // Nothing of a folder this user may not list can be seen to name it.
  TVL_TRY(games::require_readable_folder(requested));
  std::error_code ec;
  const fs::path root = fs::canonical(requested, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("realpath", requested)));
  if (!utf8::is_valid(root.native()))
    return std::unexpected(invalid("Root must be UTF-8").keyed("game.folder_name_unrepresentable", {}));
  // The length is tested again because resolving links can make the path longer than the one
  // requested.
  if (root.native().size() > kMaxRootBytes || !root.has_relative_path()) {
    return std::unexpected(invalid("Filesystem roots are not game directories")
        .keyed("identity.folder_is_root", {{"path", paths::display_path(root)}}));
  }
  TVL_TRY(paths.stable_directory(paths.root()));
  if (paths.overlaps_storage(root))
    return std::unexpected(invalid("Game directory overlaps manager data")
        .keyed("identity.folder_in_app_data", {{"path", paths::display_path(root)}}));
  // Runs on the canonical path, so a sensitive folder reached through a linked parent is still
  // recognised.
  if (auto refusal = games::sensitive_directory(root, home))
    return std::unexpected(invalid(*refusal).keyed(sensitive_key(*refusal), {{"path", paths::display_path(root)}}));
  return root;
}

// Stamps the root, lists it, hashes the sorted records, then stamps and admits it once more. Only
// the top level is covered: editing a file inside a subfolder leaves the fingerprint as it was.
Result<Snapshot> snapshot(const transaction::FileEngine& engine, std::string_view directory) {
  const auto home = engine.env().user_dirs().home;
  const fs::path root = TVL_TRY(safe_root(engine.paths(), home, directory));
  const std::string stamp = TVL_TRY(root_stamp(root));

  // The scan works through this one descriptor, so renaming the root midway cannot mix entries of
  // two folders.
  auto dir = TVL_TRY(safe_fs::platform::directory(root, safe_fs::OnMissing::Fail));
  auto reader = TVL_TRY(safe_fs::platform::DirReader::open(dir.get()));
  std::vector<Record> records;
  std::size_t count = 0;
  while (auto item = reader.next()) {
    // The 513th item ends the scan before its status is read, which bounds the work on a huge
    // folder.
    if (++count > kMaxEntries)
      return std::unexpected(invalid("Directory entry limit exceeded")
          .keyed("identity.folder_too_many_entries", {{"path", paths::display_path(root)}}));
    if (!*item) return std::unexpected(std::move(*item).error());
    const std::string& name = (*item)->name;
    struct stat st {};
    // An entry deleted between being read and this call fails the whole snapshot instead of being
    // left out.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(io_at(errno, "fstatat", root / name));
    }
    const bool regular = S_ISREG(st.st_mode);
    // Skipped before the name checks, so a link or socket with an unacceptable name does not
    // refuse the folder.
    if (!regular && !S_ISDIR(st.st_mode)) continue;
    if (!utf8::is_valid(name))
      return std::unexpected(invalid("Entry name must be UTF-8").keyed("identity.entry_name_unrepresentable", {}));
    if (!safe_name(name))
      return std::unexpected(invalid("Directory entry name exceeds safe limits")
          .keyed("identity.entry_name_too_long", {}));
    records.push_back({name, regular ? "file" : "directory", TVL_TRY(metadata_stamp(st))});
  }
  // The system returns entries in no fixed order; without sorting, an unchanged folder could give
  // different fingerprints and signals.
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

  if (TVL_TRY(root_stamp(root)) != stamp)
    return std::unexpected(invalid("Directory changed during identity scan").keyed("identity.folder_changed", {}));
  // The stamp above only proves that the old canonical folder is unchanged. Resolving the request
  // again catches a parent link that now leads elsewhere.
  const fs::path again = TVL_TRY(safe_root(engine.paths(), home, directory));
  if (again != root)
    return std::unexpected(invalid("Directory changed during identity scan").keyed("identity.folder_changed", {}));

  // The signals are cut at 32 but the fingerprint is not: with 40 records, a change to the last
  // one still shows in the hash.
  Snapshot out{root, hash.finish_hex(), {}};
  for (std::size_t i = 0; i < records.size() && i < kMaxSignals; ++i) {
    out.signals.push_back(fmt::format("{}: {}", records[i].kind, records[i].name));
  }
  return out;
}

}  // namespace tvl::game_identity
