#pragma once
// tvl::install::replacement (module install_replacement) ownership: how
// install paths are compared, and whether another live install owns a path
// about to be copied into, moved away, restored or rolled back.
//
// A live install is one whose effective status is "enabled", "installed" or
// "partially_restored". The scan holds the database mutex for its whole run
// and calls nothing that locks it again; callers that build or apply plans
// hold the file engine's write lock around it.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "mods/artifacts/records.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::replacement {

using KeySet = std::set<std::string>;

// The path as UTF-8 (invalid sequences as U+FFFD), "\" as "/", full Unicode
// lower case. Nothing else is normalised.
std::string path_key(const std::filesystem::path& path);

// The key equals a key of the set, or one is an ancestor of the other.
bool overlaps(const KeySet& set, std::string_view key);

// Whether the origin names its project unambiguously: any source but
// "nexus", or a Nexus Mods id "domain/number".
bool scoped_project(const artifacts::DownloadOrigin& origin);
bool same_project(const artifacts::DownloadOrigin& a, const artifacts::DownloadOrigin& b);
// An older Nexus Mods record with a bare number and a newer one with a game
// domain naming the same mod. One direction only: existing unscoped.
bool shares_project_slot(const artifacts::DownloadOrigin& existing, const artifacts::DownloadOrigin& candidate);

struct Exclusions {
  std::optional<std::string> first;
  std::optional<std::string> second;
};

struct ProjectContext {
  std::string game_id;
  artifacts::DownloadOrigin origin;
};

// Conflict when a live install (other than the excluded) owns a file whose
// key overlaps a claimed key, or, with a project, records the same project
// in the same game. The first refusal ends the scan.
Result<void> verify_ownership(const transaction::FileEngine& engine, const KeySet& claimed,
                              const Exclusions& exclusions, const std::optional<ProjectContext>& project);

// verify_ownership of the paths' keys, no exclusions, no project.
Result<void> verify_unowned_paths(const transaction::FileEngine& engine,
                                  std::span<const std::filesystem::path> paths);
// verify_unowned_paths of the destinations of the plan's entries.
Result<void> verify_unowned_targets(const transaction::FileEngine& engine,
                                    std::span<const transaction::PlannedEntry> entries);

// The conflict error carrying `message` unchanged.
AppError conflict(std::string message);

}  // namespace tvl::install::replacement
