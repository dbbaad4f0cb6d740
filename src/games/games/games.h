#pragma once
// tvl::games — game discovery and the games registry.
//
// Owns, so far:
//  * `Game`, one row of the `games` table of "manager.db", its JSON form and
//    the reads every subsystem uses to find games (`list_games`, `get_game`,
//    `get_game_from`); writing rows belongs to registration. The path
//    functions `canonical_directory` and `path_text` give the canonical,
//    UTF-8 form in which game folders are compared and stored.
//  * adapter identification of a folder: `identify_at` scores every active
//    adapter on each of its platforms by probing its disk markers below the
//    folder (links followed, but a marker resolving outside the folder is
//    absent) and returns a `GameCandidate`; `identify_game` is the service
//    behind the identify command. Nothing is written.
//  * the per-directory step of the folder walk: `install_hint` (does one
//    entry look like part of an installed game) and `read_walk_directory`
//    (list one directory without following links, within the scan's entry
//    budget, gathering its hint and the children to descend into).
//  * the KeyValues text parser for the launcher's library list and app
//    manifests: `parse_kv`, the `Kv` tree and the typed lookups `kv_text` and
//    `kv_object`. The parser accepts only the subset those files use, refuses
//    include directives and platform conditions written as bare tokens, and
//    bounds the input size (2 MiB), the token count (65,536), the length of
//    every string (65,536 bytes) and the nesting depth (32) before it
//    allocates anything large. Every fault is an Invalid error naming the
//    byte position ("KeyValues 在字节 {pos}: {reason}").
//
// Thread safety and locks: `list_games` and `get_game` take the database
// mutex for one statement (it is the innermost lock; callers may hold the
// file write lock). `get_game_from` takes no lock: it runs on the connection
// or transaction the caller holds. Everything else is a pure function over
// caller-owned values; a `KvParser` is the state of one parse, used by one
// thread.

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "games/plugins/plugins.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::games {

// ---------------------------------------------------------------- Games

// The column list of every game read, in this order.
inline constexpr std::string_view GAME_COLUMNS =
    "id,name,slug,root_path,platform,adapter_slug,adapter_version,confidence,cover_path,"
    "steam_app_id,last_scanned_at,installed_mod_count,enabled_mod_count,metadata_json,"
    "created_at,updated_at";

struct Game {
  std::string id;  // "game_" and 32 lower-case hexadecimal digits
  std::string name;
  std::string slug;  // "unknown" without adapter
  std::filesystem::path root_path;
  std::string platform;  // "windows", "macos", "linux" or "unknown"
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  double confidence = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> last_scanned_at;
  std::int64_t installed_mod_count = 0;
  std::int64_t enabled_mod_count = 0;
  json::Value metadata;  // any JSON value; writers keep it an object
  std::string created_at;
  std::string updated_at;
};

// Compact JSON with sixteen camelCase keys in declared order; absent optional
// values are null, `metadata` is the value itself.
void json_write(json::Writer& w, const Game& g);
// The same sixteen members into an object the caller opened, for answers
// that add members of their own after them.
void json_write_members(json::Writer& w, const Game& g);

// One row selected with GAME_COLUMNS. Column 13 is parsed first; text that is
// not JSON is a Db conversion error naming column 13.
Result<Game> game_from_row(const db::Statement& row);

// Every game, ordered by name (NOCASE) then id; fails as a whole.
Result<std::vector<Game>> list_games(const db::Db& db);
// One game; NotFound "游戏: {id}" without a row.
Result<Game> get_game(const db::Db& db, std::string_view id);
Result<Game> get_game_from(db::Connection& conn, std::string_view id);

// A game folder as the readers tell it apart from a folder made again or
// put back from a copy in its place: its safe_fs::FileIdentity (device,
// inode, birth time) and, from the same statx (no link followed), the times
// that change when an entry is added to it, removed from it or renamed in it.
struct FolderStamp {
  safe_fs::FileIdentity identity;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // The identity and both times as one text, for telling later whether a
  // directory still reads the same.
  std::string reading() const;
};
// The stamp of a statx result that holds type, inode and both times; none
// for anything but a folder.
std::optional<FolderStamp> folder_stamp_of(const struct statx& sx);
// One statx of `folder`; none where nothing of the kind is there (absent, a
// link, not a folder). Callers pass a folder whose path they checked for
// links.
Result<std::optional<FolderStamp>> folder_stamp(const std::filesystem::path& folder);
// Records the identity of the folder of a game that has none recorded yet,
// as its registration found it; a game's recorded folder is kept current by
// the readers (install::enabled_without_files), never overwritten here.
Result<void> record_game_folder(db::Connection& conn, std::string_view game_id, const std::filesystem::path& root);
// The inode number a FileIdentity's object holds, and the identity of a
// device, inode number and birth time, as safe_fs makes it.
std::uint64_t inode_of(const safe_fs::FileIdentity& id);
safe_fs::FileIdentity identity_of(std::uint64_t volume, std::uint64_t inode, std::optional<safe_fs::Birth> birth);

// The path's bytes as UTF-8; Invalid "目录名无法无损表示为 UTF-8" otherwise.
Result<std::string> path_text(const std::filesystem::path& path);
// Canonical, absolute, existing, UTF-8 folder: Invalid "请选择绝对目录路径"
// for a relative path, Invalid "游戏根必须是已存在的目录" for a non-folder, an
// Io error keeping the system's error kind when resolution fails.
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path);

// The refusals of a folder the user named that a user can act on, each
// naming the folder by its display path: NotFound "所选目录不存在: {path}"
// keyed "game.folder_missing"; Denied "无法读取文件夹: {path}…" keyed
// "game.folder_unreadable" (no permission to list, enter or reach it).
AppError folder_missing(const std::filesystem::path& folder);
AppError unreadable_folder(const std::filesystem::path& folder);
// Nothing when this user may list and enter `folder` (read and search
// permission, judged with the effective ids the process opens files with);
// else unreadable_folder. Another failure of the check is an Io error.
Result<void> require_readable_folder(const std::filesystem::path& folder);
// canonical_directory of a folder the user named, with a folder that is not
// there as folder_missing, one out of reach as unreadable_folder, and a
// folder this user may not list or enter refused by require_readable_folder.
Result<std::filesystem::path> chosen_directory(const std::filesystem::path& path);

// ---------------------------------------------------------------- Identification

enum class DiscoveryKind : std::uint8_t { User, Steam, Epic, Common };
std::span<const std::string_view> json_variants(DiscoveryKind);

enum class IdentificationStatus : std::uint8_t { HighConfidence, Candidate, Unidentified };
std::span<const std::string_view> json_variants(IdentificationStatus);

struct DiscoverySource {
  DiscoveryKind kind = DiscoveryKind::User;
  std::optional<std::string> metadata_path;
  std::optional<std::string> display_name;
  std::optional<std::string> steam_app_id;
  std::optional<bool> complete_install;
};
void json_write(json::Writer& w, const DiscoverySource& s);

struct AdapterMatch {
  std::string slug;
  std::string name;
  std::string version;
  plugins::Platform platform = plugins::Platform::Linux;
  double confidence = 0;
  std::vector<std::string> matched_markers;
  std::vector<std::string> missing_required_markers;
  bool distinctive_file_matched = false;
  std::vector<std::string> reasons;
};
void json_write(json::Writer& w, const AdapterMatch& m);

struct GameCandidate {
  std::string root_path;
  std::string name;
  double confidence = 0;
  IdentificationStatus status = IdentificationStatus::Unidentified;
  std::optional<std::string> suggested_adapter_slug;
  std::string platform = "unknown";
  std::vector<AdapterMatch> matches;  // best first
  std::vector<DiscoverySource> sources;
  bool requires_confirmation = true;
  std::optional<std::string> registered_game_id;
  std::vector<std::string> warnings;  // zh-CN texts of warning_details
  std::vector<error::NativeMessage> warning_details;
};
// camelCase keys in declared order; "warningDetails" left out when empty.
void json_write(json::Writer& w, const GameCandidate& c);

// Identifies the folder `root` (pass its canonical form) against `adapters`.
// Fails only when the root is not valid UTF-8.
Result<GameCandidate> identify_at(const std::filesystem::path& root,
                                  const std::vector<plugins::GameAdapter>& adapters,
                                  std::vector<DiscoverySource> sources);

// The enabled and validated adapters, in slug order, on the caller's connection.
Result<std::vector<plugins::GameAdapter>> active_adapters_from(db::Connection& conn);
// Sets the registered id and name when a game already has this root.
Result<void> apply_registered_game_name(db::Connection& conn, std::string_view root,
                                        GameCandidate& candidate);
// Canonical folder, active adapters (database locked), identification with
// one user source (unlocked), registered name (locked again).
Result<GameCandidate> identify_game(const db::Db& db, const std::filesystem::path& directory);

// ---------------------------------------------------------------- Walk

// Whether one directory entry looks like part of an installed game (engine
// files, game executables other than installers, launcher metadata). Names
// are compared case-insensitively in ASCII; an empty name never is a hint.
bool install_hint(const std::filesystem::path& parent, std::string_view name, bool is_directory);

// A problem with one folder or entry, which the scan reports as a warning
// and goes on: either an error (shown with its catalog message) or a fixed
// message key ("scan.limit"), with the path concerned.
struct WalkWarning {
  std::optional<AppError> error;
  std::string key;  // set when `error` is none
  std::filesystem::path path;
};

// The entry budget of one scan, shared by every directory it reads.
struct EntryBudget {
  std::uint64_t max_entries = UINT64_MAX;
  std::uint64_t entries_checked = 0;
  bool truncated = false;
};

struct WalkListing {
  bool hint = false;
  // Full paths (valid UTF-8) of the child directories to descend into, in
  // the order read; the named folders (".git", ".egstore", "workshop",
  // "compatdata", "downloading", "node_modules", case-sensitive) are left
  // out, and so are children whose path is not UTF-8.
  std::vector<std::string> children;
  std::vector<WalkWarning> warnings;
};

// Reads one directory without following links: it is opened through no link
// in any component and listed through that one descriptor (a missing
// directory is Invalid "扫描目录不存在"); entries whose type the file system
// does not report are examined without following links. A directory that cannot
// be read gives a warning and no children. Only cancellation is an error.
Result<WalkListing> read_walk_directory(const std::filesystem::path& dir, EntryBudget& budget,
                                        const runtime::CancellationToken& cancel);
// The same over `opened`, the caller's descriptor of the directory whose
// path text is `dir`, opened for reading through no link and not yet read
// from; it stays the caller's.
Result<WalkListing> read_walk_directory(std::string_view dir, int opened, EntryBudget& budget,
                                        const runtime::CancellationToken& cancel);

// ---------------------------------------------------------------- KeyValues

inline constexpr std::size_t KV_MAX_INPUT = 2 * 1024 * 1024;
inline constexpr std::size_t KV_MAX_TOKENS = 65536;
inline constexpr std::size_t KV_MAX_STRING = 65536;
inline constexpr std::size_t KV_MAX_DEPTH = 32;

struct Kv;
// Sorted by key in byte order; keys are stored with ASCII letters lower-cased
// and are unique within one object.
using KvMap = std::map<std::string, Kv, std::less<>>;

struct Kv {
  std::variant<std::string, KvMap> value;

  bool is_text() const { return value.index() == 0; }
  bool is_object() const { return value.index() == 1; }
  const std::string& text() const { return std::get<0>(value); }
  const KvMap& object() const { return std::get<1>(value); }
};

struct KvToken {
  enum class Kind { OpenBrace, CloseBrace, Text, End };
  Kind kind = Kind::End;
  std::string text;  // for Text only
};

// The state of one parse. `input` is borrowed and must outlive the parser;
// it is the text after the leading byte-order marks were removed, so the
// positions in messages count from there.
class KvParser {
 public:
  explicit KvParser(std::string_view input) : input_(input) {}

  // The next token, or an Invalid error.
  Result<KvToken> token();
  // The members of one object up to its end: `End` at the top level, the
  // closing brace of a braced object.
  enum class Level : std::uint8_t { Top, Nested };
  Result<KvMap> object(std::size_t depth, Level level);

  std::size_t pos() const { return pos_; }
  std::size_t tokens() const { return tokens_; }

 private:
  AppError fault(std::string_view reason) const;
  Result<void> skip();
  Result<KvToken> quoted();
  Result<KvToken> bare();
  Result<KvToken> finish(std::string text, bool quoted);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t tokens_ = 0;
};

// The top-level object of a KeyValues text (the file is an object without
// braces), or an Invalid error.
Result<KvMap> parse_kv(std::string_view text);

// The text stored under `key` (lower case), borrowed from `map`; Invalid
// "KeyValues 缺少字符串 {key}" when absent or an object.
Result<std::string_view> kv_text(const KvMap& map, std::string_view key);
// The object stored under `key` (lower case), borrowed from `map`; Invalid
// "KeyValues 缺少对象 {key}" when absent or a text.
Result<std::reference_wrapper<const KvMap>> kv_object(const KvMap& map, std::string_view key);

}  // namespace tvl::games
