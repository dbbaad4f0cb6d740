#pragma once
// tvl::mod_library records and layout — the verified archive library in the
// data folder's "Mods" directory: one row of `mod_library_entries` per
// archive, one row of `mod_library_categories` per category (a game, or a
// game name), and the rules that turn a row into file locations.
//
// Layout: Mods/{category}/{label}--{id}/archive/{filename}, with a
// "payload" directory beside "archive". A category's directory name is
// chosen once, the first time its key is used, and never changes; rows of
// either table are never deleted and `game_id` is never cleared.
//
// Locks: `category_directory` and the row readers run on the caller's
// connection (inside its transaction); nothing here takes a lock. Threads:
// synchronous; the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/library_intent/game_key.h"

namespace tvl::db {
class Connection;
class Statement;
}  // namespace tvl::db
namespace tvl::storage {
class AppPaths;
}

namespace tvl::mod_library {

// One ready or pending archive of the library.
struct LibraryEntry {
  std::string id;
  std::string game_name;
  std::optional<std::string> game_id;
  std::string name;
  std::string filename;
  std::string archive_relative_path;
  std::string payload_relative_path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string source_id;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string version;
  std::string created_at;
  bool integrity_verified = false;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
  bool operator==(const LibraryEntry&) const = default;
};
// The 17 keys from "artifactId" to "authorHint", absent values as null.
void json_write(json::Writer& w, const LibraryEntry& entry);

// The columns every query that builds a LibraryEntry selects, in order.
inline constexpr std::string_view kEntryColumns =
    "id,game_name,game_id,name,filename,archive_relative_path,payload_relative_path,size,sha256,source_id,"
    "project_id,version_id,version,created_at,integrity_verified,project_page,author_hint";

// 1 to 80 bytes of [a-z0-9_-], the first a letter or digit.
bool valid_id(std::string_view id);

// A directory name made from a label: trimmed, at most 80 bytes, unsafe
// characters replaced by "-", other white space by a space, leading " . ~"
// and trailing ". " removed; `fallback` when nothing is left, and
// "{fallback}-{label}" for a reserved device name.
std::string safe_label(std::string_view label, std::string_view fallback);

// The directory of a category key, chosen and recorded on first use: the
// safe label of the game name, else that label with "--" and 8, 12, ... 64
// digits of the key's SHA-256, skipping names taken in the table or on disk
// (compared fully lower-cased). Conflict "无法创建不冲突的模组库游戏目录" when
// all are taken; the changed error when "Mods" is missing.
Result<std::string> category_directory(db::Connection& conn, const std::filesystem::path& mods,
                                       std::string_view key, std::string_view game_name);

struct Locations {
  std::filesystem::path archive;
  std::filesystem::path payload;
};
// The layout check: the relative paths must be exactly those of the entry's
// id and file name (Conflict "模组库相对路径无效") and stay inside "Mods"
// (Conflict "模组库相对路径越界").
Result<Locations> locations(const storage::AppPaths& paths, const LibraryEntry& entry);

// Whether anything (a link included, not followed) is at the path; only
// "not found" is false, every other failure an Io error.
Result<bool> exists(const std::filesystem::path& path);

// Conflict "归档大小、摘要或文件身份与记录不符": a library file no longer matches
// its record.
AppError changed();

// The entry of a row selected with kEntryColumns (positions 0 to 16).
Result<LibraryEntry> read_entry(const db::Statement& row);

struct ReadyEntry {
  LibraryEntry entry;
  std::string game_key;
  std::optional<std::string> sha512;
};
// The ready entry of the id; NotFound "模组库归档: {id}" when there is none.
Result<ReadyEntry> read_ready(db::Connection& conn, std::string_view id);

}  // namespace tvl::mod_library
