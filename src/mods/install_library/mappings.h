#pragma once
// tvl::install::library mappings and destinations: which files of a
// library entry go where, before any plan exists. Rule-based candidates
// from the adapter's archive rules, reviewed mappings checked into the same
// form, and the destinations under the install root. Pure checks over
// verified data (destinations also resolve the paths through the guard);
// no lock.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"
#include "mods/install/request.h"
#include "mods/install_library/request.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

struct Entry;
struct ArchiveScan;

// Destination (relative, "/"-separated; byte order is copy order) ->
// source: the library file itself (single file) or the member's path
// relative to the payload cache (archive).
using MappingTable = std::map<std::string, std::filesystem::path>;

inline constexpr std::string_view kPlaceholderFolder = "library-placeholder";

struct AdapterMapping {
  MappingTable mappings;
  std::vector<std::string> ignored;
  LibrarySourceKind source_kind = LibrarySourceKind::Archive;
  // Derived with the placeholder folder: the archive root is the mod's
  // content and a folder name is needed.
  bool requires_folder_name = false;
  plugins::ArchiveLayout layout = plugins::ArchiveLayout::SingleFile;
  bool operator==(const AdapterMapping&) const = default;
};

// The distinct candidates the rules allow, in the order found.
Result<std::vector<AdapterMapping>> adapter_mappings(const Entry& entry, const ArchiveScan* scan,
                                                     std::span<const std::string> extensions,
                                                     std::span<const plugins::ArchiveRule> rules,
                                                     const std::optional<std::string>& folder_name);

// Reviewed mappings as a table, with the logical paths they leave out.
Result<std::pair<MappingTable, std::vector<std::string>>> approved_mappings(
    const Entry& entry, LibrarySourceKind kind, const ArchiveScan* scan, std::span<const ManualMapping> mappings,
    const runtime::CancellationToken& cancel);

// The absolute destinations in key order, refused when unsafe or
// contradictory (case clashes, the retention folder, links on the way, one
// inside another).
Result<std::vector<std::filesystem::path>> destinations(const transaction::FileEngine& engine,
                                                        const std::filesystem::path& root,
                                                        const MappingTable& table);

// The copies of a mapping, one per destination in table order: from the
// source (below `source_root` for members of an archive's payload, the
// source itself for a single file) to its destination. The step every
// planner of mapped payloads shares between destinations and the plan.
std::vector<transaction::FileOp> copy_operations(const MappingTable& table,
                                                 std::span<const std::filesystem::path> destinations,
                                                 const std::optional<std::filesystem::path>& source_root);

}  // namespace tvl::install::library
