#pragma once
// tvl::install::library (module install_library) entries and install
// targets: the facts every library install starts from. Which verified
// library entry is meant (`Entry`), which adapter package and mod type
// apply, where the mod type's install root lies, whether the entry is an
// archive or a single file, and whether an active install of the game
// already uses the entry.
//
// Locks: `load_entry`, `adapter_for`, `resolve_root` and
// `active_install_id` take the database mutex for their own statements
// only; nothing here takes the write lock. Blocking; the blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "games/plugins/plugins.h"
#include "mods/artifacts/records.h"

namespace tvl::db {
class Db;
}
namespace tvl::games {
struct Game;
}
namespace tvl::mod_library {
struct HeldArchive;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

// The verified view of one ready library entry. Equal when all nine fields
// are (paths as paths).
struct Entry {
  std::string id;
  std::filesystem::path payload;  // the payload location (a directory)
  std::filesystem::path archive;  // the archive file, absolute
  std::string filename;           // a single plain file name
  std::string sha256;             // 64 lower-case hex digits
  std::string name;
  std::optional<std::string> version;  // kept only when shown safely
  std::string source;
  std::optional<artifacts::DownloadOrigin> origin;
  bool operator==(const Entry&) const = default;
};

// The entry, verified by the mod library for an install into the game.
// Invalid "模组库 SHA-256 无效" for a digest that is not lower-case hex.
// `held` carries the archive from one load to the next of one planning, so
// that an archive left unchanged is not read again (see HeldArchive). A
// given `alongside` is handed the entry, not yet proven, to read while the
// archive is hashed (see mod_library::ReadAlongside); an entry that would
// be refused is not handed over.
using EntryReading = std::function<void(const Entry& unproven)>;
Result<Entry> load_entry(const transaction::FileEngine& engine, std::string_view game_id,
                         std::string_view entry_id, mod_library::HeldArchive* held = nullptr,
                         const EntryReading* alongside = nullptr);

// None for a game without adapter slug; else the enabled, validated
// manifest (plugins::adapter_for's refusals unchanged).
Result<std::optional<plugins::GameAdapter>> adapter_for(const transaction::FileEngine& engine,
                                                        const games::Game& game);

// The adapter's mod type of that id; none without an id. Invalid
// "适配包未声明该模组类型" or "此游戏没有适配包；不得指定适配包模组类型".
Result<std::optional<plugins::ModType>> select_type(const std::optional<plugins::GameAdapter>& adapter,
                                                    const std::optional<std::string>& mod_type_id);

// The absolute install root of the mod type (the game root without one),
// reached without links and apart from the manager's storage.
Result<std::filesystem::path> resolve_root(const transaction::FileEngine& engine, const games::Game& game,
                                           const std::optional<plugins::GameAdapter>& adapter,
                                           const std::optional<plugins::ModType>& mod_type);

// Whether the entry is treated as an archive: a ".pak" by its zip
// signature, anything else by format detection.
Result<bool> archive_intent(const Entry& entry);

// One enabled or partially restored install of the game that uses the
// entry (by libraryEntryId or downloadOrigin.artifactId), or none.
Result<std::optional<std::string>> active_install_id(const db::Db& db, std::string_view game_id,
                                                     std::string_view entry_id);
// Conflict naming that install when there is one.
Result<void> require_artifact_not_active(const db::Db& db, std::string_view game_id, std::string_view entry_id);

// A whole archive is never installed as a native program file (so, dylib,
// exe, dll, asi).
Result<void> validate_single_file_target(const Entry& entry, const std::filesystem::path& destination);

}  // namespace tvl::install::library
