#pragma once
// A public header of tvl::games, beside games.h (the game record, folder
// identification and the walk step): game registration, rebinding, online
// identity and catalog registration.
//
// Owns every writer of the `games` table in this module:
//  * `plan_registration` decides every field of a registered row from a
//    fresh identification and an `AdapterChoice`; `write_registration`,
//    `persist_registration`, `register_game_inner` (desktop) and
//    `prepare_new_registration` / `write_new_registration` (reviewed) put it
//    on disk. A name the system assigned (`automaticName` equal to `name`)
//    follows the adapter; a name the user chose stays.
//  * `inspect_game_adapter_selection` and `rebind_game`: the reviewed change
//    of a registered game's adapter.
//  * `register_online_identity`, `CatalogGameRegistration` and
//    `refresh_bound_game_names`: the writers other subsystems call.
//
// One rule for every writer of a game root: the folder is canonicalised
// here (never taken from the caller's text), the file-system root, any
// folder that contains or lies inside the data folder or the control root
// (where "private" lives) and the sensitive folders of sensitive.h (system,
// credential, broad and user-profile directories) are refused, and the folder's identity, taken with
// the no-follow walk of safe_fs, is checked again right before the write, so
// a folder swapped for a link meanwhile is refused with Conflict
// "游戏目录已变更，请重新扫描" (`check_registration_root`,
// `verify_registration_root`).
//
// Time stamps, read from the wall clock of the Env handed in: registration,
// full rebinding and online identity write RFC 3339 UTC with "+00:00" and
// only the fractional digits needed; the name-only rebinding and the
// automatic renaming write `util::timestamp`.
// `metadata_json` is always written as compact JSON with keys in byte order.
//
// Thread safety and locks: `register_game_inner` takes the database mutex
// twice (adapters, then the write transaction) and probes the disk between
// with it released; its caller holds the file engine's write lock. The
// binding inspection takes the mutex only to list adapters. Every other
// function runs on the connection (or transaction) its caller holds and
// takes no lock; `prepare_new_registration` and
// `CatalogGameRegistration::register_with` probe the disk on that held
// connection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "games/games/games.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"

namespace tvl::env {
class Env;
}

namespace tvl::games {

// ---------------------------------------------------------------- Roots

// A canonical game folder and the identity it had when it was checked.
struct RegistrationRoot {
  std::filesystem::path root;
  safe_fs::FileIdentity identity;
};

// `canonical_directory` of the folder, then: the file-system root is
// Invalid "不能将整个文件系统根登记为游戏目录"; a folder overlapping the data
// folder or the control root is Denied "不能登记文件系统根或与管理器数据重叠的游戏目录";
// a system, credential, broad or user-profile folder (sensitive.h, with the
// home directory of `env`) is Invalid with that rule's text; a folder that
// cannot be walked without links is Conflict "游戏目录已变更，请重新扫描".
// Touches only the file system.
Result<RegistrationRoot> check_registration_root(const env::Env& env, const storage::AppPaths& paths,
                                                 const std::filesystem::path& directory);

// Success while the checked folder is still the same directory reached
// without any link; otherwise Conflict "游戏目录已变更，请重新扫描".
Result<void> verify_registration_root(const RegistrationRoot& checked);

// ---------------------------------------------------------------- Registration

// How the adapter of a registration is chosen.
struct AdapterChoice {
  // Bind what the identification suggests, if anything.
  struct Automatic {};
  // Bind this adapter whatever the identification suggests.
  struct Explicit {
    std::string slug;
  };
  // Bind what a scan page suggested, only while the fresh identification
  // still suggests the same adapter.
  struct Discovered {
    std::optional<std::string> slug;
  };
  // Bind the catalog package just installed for the folder; the fresh
  // identification must suggest exactly it. `name` is the fallback display
  // name chosen with the catalog registration.
  struct Catalog {
    std::string slug;
    std::string name;
  };

  std::variant<Automatic, Explicit, Discovered, Catalog> value;

  // Where the desktop registration's folder came from.
  enum class Folder : std::uint8_t { Chosen, FromScan };
  // The desktop registration's arguments: a folder from a scan result is
  // Discovered with the given slug; otherwise Explicit with a slug,
  // Automatic without.
  static AdapterChoice from_desktop(Folder folder, std::optional<std::string> adapter_slug);
};

struct RegistrationPlan {
  Game game;               // the row to write (the stored row when unchanged)
  bool unchanged = false;  // catalog registration of an already bound folder
};

struct NewRegistration {
  RegistrationPlan plan;
  std::optional<plugins::GameAdapter> adapter;  // the active adapter of the planned binding
  RegistrationRoot root;                        // checked again by write_new_registration
};

struct GameAdapterSelection {
  plugins::GameAdapter adapter;
  AdapterMatch adapter_match;
  json::Value identification;  // the whole candidate of the folder
};

// Plans the row of `root` (canonical) from `candidate`, computed with
// `adapters`. Reads the existing row by root path; writes nothing.
// Refusals: Catalog not confirmed by the identification (Conflict
// "游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定"); a malformed
// slug (plugins::validate_slug); a slug not among `adapters` (NotFound
// "未启用的适配包: {slug}"); no matched marker for it (Invalid
// "所选适配包没有任何实际匹配的磁盘标记"); a preset id for a registered folder
// (Conflict "该目录已登记，请使用现有游戏记录"); Catalog for a folder registered
// otherwise (Conflict "该目录已在游戏库中，不会更改其适配包"); stored metadata
// not an object (Invalid "现有游戏 metadata 必须是 JSON 对象").
Result<RegistrationPlan> plan_registration(const env::Env& env, db::Connection& conn,
                                           const std::filesystem::path& root,
                                           const std::vector<plugins::GameAdapter>& adapters,
                                           const GameCandidate& candidate, const AdapterChoice& choice,
                                           const std::optional<std::string>& preset_id);

// Sets `registration` {kind "explicit", at} and `lastIdentification`;
// Invalid "现有游戏 metadata 必须是 JSON 对象" (unchanged) for a non-object.
Result<void> update_registration_metadata(json::Value& metadata, const json::Value& identification,
                                          std::string_view at);

// Inserts the row (with RowWrite::Upsert, updates the row of the same root
// path, keeping its id, created_at, cover_path and counters) and reads it
// back. A plain insert of a registered root path fails with the Db
// constraint error.
enum class RowWrite : std::uint8_t { Insert, Upsert };
Result<Game> write_registration(db::Connection& conn, const Game& game, RowWrite write);

// Plans without preset id; the stored game when unchanged, else the row
// written with upsert and read back.
Result<Game> persist_registration(const env::Env& env, db::Connection& conn, const std::filesystem::path& root,
                                  const std::vector<plugins::GameAdapter>& adapters,
                                  const GameCandidate& candidate, const AdapterChoice& choice);

// The desktop registration of a folder: root checks, active adapters,
// identification with one user source, then one deferred transaction that
// re-checks the folder and persists. After an error the table is unchanged.
Result<Game> register_game_inner(const env::Env& env, const db::Db& db, const storage::AppPaths& paths,
                                 const std::filesystem::path& directory, const AdapterChoice& choice);

// The reviewed registration's plan (choice Automatic): root checks,
// identification with the active adapters of `conn`, the plan with the
// optional preset id, and the planned adapter.
Result<NewRegistration> prepare_new_registration(const env::Env& env, db::Connection& conn,
                                                 const storage::AppPaths& paths,
                                                 const std::filesystem::path& directory,
                                                 const std::optional<std::string>& preset_id);

// The reviewed registration's insert: the folder checked again, then
// write_registration without upsert (a folder registered meanwhile fails on
// the unique root path).
Result<Game> write_new_registration(db::Connection& conn, const NewRegistration& registration);

// Loads `adapter_slug` with plugins::adapter_for, identifies `root` with the
// active adapters and picks that adapter's match (Invalid
// "所选适配包没有任何实际匹配的磁盘标记" without a matched marker).
Result<GameAdapterSelection> inspect_game_adapter_selection(const db::Db& db, const std::filesystem::path& root,
                                                            std::string_view adapter_slug);

// Binds `game` to the selection, with an optional user-chosen name. An
// identical binding without a name change writes nothing; a name-only
// change writes name, metadata and updated_at. Returns the row read back
// (NotFound "游戏: {id}" when it was deleted meanwhile).
Result<Game> rebind_game(const env::Env& env, db::Connection& conn, const Game& game,
                         const GameAdapterSelection& selection, const std::optional<std::string>& name);

// ---------------------------------------------------------------- Other writers

// Records a confirmed online identity for the folder `directory` (checked
// with check_registration_root; the caller's text is not trusted): a new
// unbound row named `name`, or the existing unbound row renamed, its
// confidence capped at 0.6, `automaticName` removed and `onlineIdentity` set.
// Refuses a bound row (Invalid "Online identity cannot replace an
// adapter-confirmed game") and a non-object metadata (Invalid "Existing game
// metadata must be an object").
Result<Game> register_online_identity(const env::Env& env, db::Connection& conn, const storage::AppPaths& paths,
                                      const std::filesystem::path& directory, std::string_view name,
                                      const json::Value& identity);

// A folder and display name validated for registration with a catalog
// adapter before the package is installed. JSON {"root", "name"}.
struct CatalogGameRegistration {
  std::filesystem::path root;  // canonical
  std::string name;            // trimmed, non-empty, no control characters

  // The check before anything is installed: canonical folder; Denied
  // "不能登记文件系统根或与管理器数据重叠的游戏目录" for the file-system root or
  // an overlap with the data folder or control root; the given name (or the
  // folder's last component) trimmed of Unicode white space, Invalid
  // "游戏名称不能为空或包含控制字符" when empty or with a control character.
  static Result<CatalogGameRegistration> create(const storage::AppPaths& paths,
                                                const std::filesystem::path& directory,
                                                const std::optional<std::string>& name);

  // Registers the stored folder with the catalog adapter `adapter_slug`:
  // Conflict "游戏目录已变更，请重新扫描" when the folder no longer canonicalises
  // to itself, overlaps the data, is the file-system root, or changes while
  // it is identified; then persist_registration with the Catalog choice.
  Result<Game> register_with(const env::Env& env, db::Connection& conn, const storage::AppPaths& paths,
                             std::string_view adapter_slug) const;
};
// Both keys required, no others; the two-element array form is accepted.
Result<void> json_read(json::Node in, CatalogGameRegistration& out);
void json_write(json::Writer& w, const CatalogGameRegistration& r);

// Gives every game bound to `adapter` whose name is still its automatic
// name the adapter's `gameName` (as name and automaticName). An adapter
// without a game name changes nothing.
Result<void> refresh_bound_game_names(const env::Env& env, db::Connection& conn,
                                      const plugins::GameAdapter& adapter);

}  // namespace tvl::games
