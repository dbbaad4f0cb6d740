#pragma once
// tvl::diagnostics::fabric_disk — the mods folder of a Minecraft instance
// run with the Fabric loader: for every JAR directly inside it, what its
// "fabric.mod.json" says (fabric_manifest), whether an enabled install
// record of the application claims the file, whether another JAR declares
// the same mod id, and how it relates to the mod list the instance's
// "logs/latest.log" printed. The result is the diagnosis's "fabricDisk".
//
// The working set lives in a private temporary database ("fabric.sqlite",
// removed with its folder when the scan ends, on every path), and the JARs
// go out in pages of 64 in name order through the caller's sink. Only
// reads; changes made by others are detected (the folder's identity and
// time around the listing and before every page, each JAR's size and time
// around its read). Everything found is a status; apart from cancellation
// the scan does not fail.
//
// Thread safety: runs on the diagnosis worker. The application database is
// locked once per page of 32 installs and released before the rows are
// looked at.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_fabric_manifest/manifest.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::db {
class Db;
class Connection;
}  // namespace tvl::db

namespace tvl::diagnostics::fabric {
struct FabricEvidence;
}

namespace tvl::diagnostics::fabric_disk {

// "scanned", "missing", "partial", "unavailable"
enum class ScanStatus : std::uint8_t { Scanned, Missing, Partial, Unavailable };
std::span<const std::string_view> json_variants(ScanStatus);
// "present", "absent", "invalid", "limited", "unreadable"
enum class MetadataStatus : std::uint8_t { Present, Absent, Invalid, Limited, Unreadable };
std::span<const std::string_view> json_variants(MetadataStatus);
// "recorded", "unrecorded", "ambiguous", "unverified"
enum class Ownership : std::uint8_t { Recorded, Unrecorded, Ambiguous, Unverified };
std::span<const std::string_view> json_variants(Ownership);
// "exact", "version_differs", "ambiguous", "not_listed", "unverified"
enum class RelationStatus : std::uint8_t { Exact, VersionDiffers, Ambiguous, NotListed, Unverified };
std::span<const std::string_view> json_variants(RelationStatus);

struct LogRelation {
  RelationStatus status = RelationStatus::Unverified;
  std::optional<std::uint64_t> line;
  std::optional<std::string> version;
  bool operator==(const LogRelation&) const = default;
};
void json_write(json::Writer& w, const LogRelation& r);
Result<void> json_read(json::Node in, LogRelation& out);

struct JarEvidence {
  std::string file;  // the cleaned file name
  MetadataStatus metadata_status = MetadataStatus::Unreadable;  // "metadataStatus"
  std::optional<std::string> id;
  std::optional<std::string> version;
  Ownership ownership = Ownership::Unverified;
  LogRelation log_relation;  // "logRelation"
  bool operator==(const JarEvidence&) const = default;
};
void json_write(json::Writer& w, const JarEvidence& j);
Result<void> json_read(json::Node in, JarEvidence& out);

struct FabricDiskEvidence final : AnalyzerEvidence {
  std::string directory = "mods/";
  ScanStatus status = ScanStatus::Scanned;
  std::vector<JarEvidence> jars;

  static FabricDiskEvidence empty(ScanStatus status);
  void write(json::Writer& w) const override;
};

inline constexpr std::size_t JARS_PER_PAGE = 64;
inline constexpr std::size_t OWNER_FILES_BYTES = 65536;
inline constexpr std::string_view DIRECTORY_CHANGED = "诊断期间 mods 目录有变化";
inline constexpr std::string_view JAR_CHANGED = "读取期间 JAR 有变化";

// The mods folder's identity and modification time.
struct DirectoryState {
  safe_fs::FileIdentity identity;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  bool operator==(const DirectoryState&) const = default;
};
// The guard, a stable real directory, its metadata and identity; Denied
// "无法核对 mods 目录" when the identity lookup finds nothing.
Result<DirectoryState> directory_state(const Context& context, const std::filesystem::path& directory);
// Conflict DIRECTORY_CHANGED when the state now differs or cannot be taken.
Result<void> confirm_directory(const Context& context, const std::filesystem::path& directory,
                               const DirectoryState& state);

// Fills the temporary `owners` table from the game's enabled installs and
// answers whether the ownership data is complete. Db or Cancelled.
Result<bool> read_owners(const db::Db& db, std::string_view game_id, const std::filesystem::path& mods,
                         db::Connection& temp, const runtime::CancellationToken& cancel,
                         std::string_view install_status_sql);

// The manifest reader's outcome for one JAR, re-checked around the read:
// the guard's, the open's and the metadata's errors, Conflict JAR_CHANGED.
Result<fabric_manifest::Manifest> inspect_jar(const Context& context, const std::filesystem::path& jar);

// Rewrites the JAR's relation to the log's mod list.
void compare_log(JarEvidence& jar, const fabric::FabricEvidence* log);

using PageSink = std::function<Result<void>(FabricDiskEvidence)>;

// The scan. None when the game is not a Fabric instance of the expected
// shape ("minecraft-java" with a game-kind install root "mods" at "mods"
// for its platform); otherwise the last page. Only Cancelled fails.
// `install_status_sql` is the derived install status expression over an
// `installs` row.
Result<std::optional<FabricDiskEvidence>> stream(const db::Db& db, const Context& context,
                                                 const fabric::FabricEvidence* log,
                                                 const runtime::CancellationToken& cancel, const PageSink& sink,
                                                 std::string_view install_status_sql = "status");

// Registers the analyzer's hook (the diagnostics start-up component's
// table calls it).
void register_analyzer(AnalyzerHooks& hooks);

}  // namespace tvl::diagnostics::fabric_disk
