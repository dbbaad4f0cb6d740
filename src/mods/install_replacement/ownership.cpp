/*
 * Decides whether paths or a project are already taken by another live install. Paths become
 * comparable keys through path_key, and overlaps treats a file and a directory above it as a
 * clash. verify_ownership scans the install rows, testing file keys first and then, if a project
 * is given, the recorded download origin; the other two checks only prepare its key set.
 */
#include "mods/install_replacement/ownership.h"

#include <charconv>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "files/transaction/engine.h"
#include "mods/install/records.h"
#include "mods/mod_management/install_status.h"
#include "store/db/db.h"

namespace tvl::install::replacement {

namespace {

// Strict: digits only, no leading zero, fits 64 bits.
bool mod_number(std::string_view text) {
  if (text.empty() || text.front() == '0') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

// Lenient: one leading "+" and leading zeros accepted.
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string path_key(const std::filesystem::path& path) {
  std::string text = utf8::lossy(path.native());
  // Working on bytes is sound here: in UTF-8 a backslash byte is never part of a longer sequence.
  for (char& c : text)
    if (c == '\\') c = '/';
  return archive::full_lowercase(text);
}

// For "mods/a/b" this looks up the key itself, then its ancestors "mods" and "mods/a", and last
// any key below it. An empty set overlaps nothing.
bool overlaps(const KeySet& set, std::string_view key) {
  if (set.contains(std::string(key))) return true;
  for (std::size_t i = key.find('/'); i != std::string_view::npos; i = key.find('/', i + 1))
    if (set.contains(std::string(key.substr(0, i)))) return true;
  // The added slash keeps "mods/a" from matching "mods/ab". Keys with this prefix are adjacent in
  // the sorted set and start at the lower bound, so looking at one element is enough.
  const std::string below = std::string(key) + "/";
  auto it = set.lower_bound(below);
  return it != set.end() && it->starts_with(below);
}

bool scoped_project(const artifacts::DownloadOrigin& origin) {
  if (origin.source_id != "nexus") return true;
  const std::string_view id = origin.project_id;
  const auto slash = id.find('/');
  // The slash must have a domain before it and only a number after it: "domain/123" is scoped,
  // while "123", "/123" and "domain/1/2" are not.
  if (slash == std::string_view::npos || slash == 0) return false;
  return mod_number(id.substr(slash + 1));
}

bool same_project(const artifacts::DownloadOrigin& a, const artifacts::DownloadOrigin& b) {
  return a.source_id == b.source_id && a.project_id == b.project_id;
}

bool shares_project_slot(const artifacts::DownloadOrigin& existing, const artifacts::DownloadOrigin& candidate) {
  if (existing.source_id != "nexus" || candidate.source_id != "nexus" || scoped_project(existing)) return false;
  const auto slash = candidate.project_id.find('/');
  if (slash == std::string::npos) return false;
  // Compared as numbers, so an existing "0123" matches a candidate "domain/123". If either does
  // not parse, the two are taken as different projects.
  auto a = read_number(existing.project_id);
  auto b = read_number(std::string_view(candidate.project_id).substr(slash + 1));
  return a && b && *a == *b;
}

AppError conflict(std::string message) { return AppError::conflict(std::move(message)); }

Result<void> verify_ownership(const transaction::FileEngine& engine, const KeySet& claimed,
                              const Exclusions& exclusions, const std::optional<ProjectContext>& project) {
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto conn = engine.db().conn();
  // IS NOT also compares with NULL, so an absent exclusion removes no row; with <> the comparison
  // would yield NULL and drop them all.
  const std::string sql =
      "SELECT game_id, files_json, metadata_json, id, name FROM installs WHERE id IS NOT ?1 AND id IS NOT ?2 AND (" +
      mod_management::effective_status_sql() + ") IN ('enabled','installed','partially_restored')";
  auto rows = TVL_TRY(conn->query_all<Row>(sql, exclusions.first, exclusions.second));
  for (const auto& [game_id, files_json, metadata_json, id, name] : rows) {
    // Runs for rows of every game, because installs of different games could still share a path. A
    // files list that cannot be read fails the whole check, since ownership could not be ruled
    // out.
    for (const auto& file : TVL_TRY(json::from_text<std::vector<InstalledFile>>(files_json)))
      if (overlaps(claimed, path_key(file.path)))
        // The agent reads the tool and the record to check; the window says where on the page to look.
        return std::unexpected(
            conflict(fmt::format(
                         "涉及其他已安装或部分恢复 Mod「{}」的文件：{}。请用 inspect_install 核对安装记录 {} 的文件归属。",
                         name, utf8::lossy(file.path), id))
                .keyed("install.owned_by_other", {{"name", name}, {"path", utf8::lossy(file.path)}}));
    if (!project || game_id != project->game_id) continue;
    const auto metadata = TVL_TRY(json::parse(metadata_json));
    const json::Value* member = metadata.find("downloadOrigin");
    if (!member) continue;
    // A member that does not read as an origin is skipped and not reported: such an install has no
    // project to compare, and its files were already checked above.
    auto origin = json::from_value<artifacts::DownloadOrigin>(*member);
    if (!origin) continue;
    // The row's origin goes first, because shares_project_slot expects the older record as its
    // first argument.
    if (same_project(*origin, project->origin) || shares_project_slot(*origin, project->origin))
      return std::unexpected(conflict("同一游戏还有此项目的其他安装，请先解决重复版本"));
  }
  return {};
}

Result<void> verify_unowned_paths(const transaction::FileEngine& engine,
                                  std::span<const std::filesystem::path> paths) {
  KeySet keys;
  // Paths that differ only in letter case or separator fall together into one key.
  for (const auto& p : paths) keys.insert(path_key(p));
  return verify_ownership(engine, keys, {}, std::nullopt);
}

Result<void> verify_unowned_targets(const transaction::FileEngine& engine,
                                    std::span<const transaction::PlannedEntry> entries) {
  std::vector<std::filesystem::path> targets;
  for (const auto& entry : entries) targets.push_back(entry.operation.dst);
  return verify_unowned_paths(engine, targets);
}

}  // namespace tvl::install::replacement
