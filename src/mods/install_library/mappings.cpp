// Rule-based candidates, reviewed mappings and destinations of library
// installs.

#include "mods/install_library/mappings.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "files/transaction/engine.h"
#include "mods/install/installer.h"
#include "mods/install/mapping.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/scan.h"
#include "platform/runtime/cancellation.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

namespace {

// Total cost allowed for one request, 67,108,864 bytes. approved_mappings charges both path
// lengths plus 128 per mapping, so with paths totalling 128 bytes each, 262,144 mappings just fit
// and one more is refused.
constexpr std::uint64_t kMappingBudget = 64ull << 20;

// Only the last extension counts: "a.tar.gz" gives "gz". A name with no dot, or with its only dot
// in front as in ".pak", gives an empty string.
std::string extension_of(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = filename.substr(dot + 1);
  if (!paths::is_utf8(ext)) return {};
  return utf8::ascii_lower(ext);
}

// An empty requirement list is met by any file set, even an empty one.
bool all_required(const LogicalFiles& files, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& r) { return files.count(r) > 0; });
}

// Different rules can produce the same mapping. The first is kept, so candidates stay in rule
// order.
void add_unique(std::vector<AdapterMapping>& out, AdapterMapping candidate) {
  if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
}

}  // namespace

// Collects single-file candidates first, then archive candidates, which need a scan. An empty
// result means that no rule fits and is not an error; an error comes only from map_rule.
Result<std::vector<AdapterMapping>> adapter_mappings(const Entry& entry, const ArchiveScan* scan,
                                                     std::span<const std::string> extensions,
                                                     std::span<const plugins::ArchiveRule> rules,
                                                     const std::optional<std::string>& folder_name) {
  std::vector<AdapterMapping> out;
  const std::string ext = extension_of(entry.filename);
  for (const auto& rule : rules) {
    if (rule.layout != plugins::ArchiveLayout::SingleFile) continue;
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
    // A jar or zip is itself an archive, and required files can only be looked up inside one, so
    // both cases need a scan. Any other extension with no required files is accepted by name
    // alone.
    if (ext == "jar" || ext == "zip" || !rule.required_files.empty()) {
      if (!scan || !all_required(scan->files, rule.required_files)) continue;
    }
    AdapterMapping m;
    m.mappings.emplace(entry.filename, entry.archive);
    m.source_kind = LibrarySourceKind::SingleFile;
    m.layout = plugins::ArchiveLayout::SingleFile;
    add_unique(out, std::move(m));
  }
  // An archive with a FOMOD installer gets no archive candidates, though single-file ones found
  // above are still returned.
  if (!scan || contains_fomod(scan->files)) return out;

  // The member paths are tried as scanned first, then without the wrapper folder. The second set
  // is added only when stripping changes something.
  std::vector<LogicalFiles> sets = {scan->files};
  if (scan->listing.stripped_root) {
    LogicalFiles stripped = install::strip_wrapper(scan->files, scan->listing.stripped_root);
    if (stripped != scan->files) sets.push_back(std::move(stripped));
  }
  // Lets rules that need a folder name still be mapped when the caller gave none. Such candidates
  // contain the placeholder and are marked through requires_folder_name, so they need a real name
  // before use.
  const std::optional<std::string> folder =
      folder_name ? folder_name : std::optional<std::string>(std::string(kPlaceholderFolder));
  for (const auto& files : sets) {
    bool matched = false;
    for (const auto& rule : rules) {
      if (rule.layout != plugins::ArchiveLayout::ModDirectory && rule.layout != plugins::ArchiveLayout::StripPrefix)
        continue;
      // Set only for a mod directory rule without a caller's folder name, and then only if the
      // rule has no required files or all of them are in this set.
      const bool flag = !folder_name && rule.layout == plugins::ArchiveLayout::ModDirectory &&
                        (rule.required_files.empty() || (!files.empty() && all_required(files, rule.required_files)));
      auto mapped = TVL_TRY(install::map_rule(rule, files, folder));
      // No mapping means the rule does not fit and the next is tried, whereas an error from
      // map_rule ends the whole call.
      if (!mapped) continue;
      matched = true;
      AdapterMapping m;
      for (auto& [dst, src] : mapped->destinations) m.mappings.emplace(dst, src);
      m.ignored = std::move(mapped->ignored);
      m.source_kind = LibrarySourceKind::Archive;
      m.requires_folder_name = flag;
      m.layout = rule.layout;
      add_unique(out, std::move(m));
    }
    // The stripped set is a fallback. Once any rule fits the paths as scanned, it is not tried, so
    // one archive does not yield candidates for both views.
    if (matched) break;
  }
  return out;
}

// Checks mappings a person or tool has chosen. Returns the table from destination to source, plus
// the archive members no mapping uses. Paths are checked here only as text; destinations() places
// them under the install root.
Result<std::pair<MappingTable, std::vector<std::string>>> approved_mappings(
    const Entry& entry, LibrarySourceKind kind, const ArchiveScan* scan, std::span<const ManualMapping> mappings,
    const runtime::CancellationToken& cancel) {
  if (mappings.empty()) return fail(install::invalid("必须提供至少一条审核过的文件映射"));
  if (kind == LibrarySourceKind::SingleFile && mappings.size() > 1)
    return fail(install::invalid("单文件安装必须只映射原始文件名一次"));
  // The whole request is priced before any path is checked or any table is built, so an oversized
  // one is refused early. On overflow the wrapped total is never compared, because the overflow
  // test comes first.
  std::uint64_t total = 0;
  for (const auto& m : mappings) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const std::uint64_t cost = m.source.size() + m.destination.size() + 128;
    if (__builtin_add_overflow(total, cost, &total) || total > kMappingBudget)
      return fail(install::invalid("安装文件映射超过元数据预算"));
  }
  auto check_paths = [](const ManualMapping& m) -> Result<void> {
    TVL_TRY(plugins::validate_relative_path(m.source, plugins::DotPath::Refused));
    TVL_TRY(plugins::validate_relative_path(m.destination, plugins::DotPath::Refused));
    return {};
  };

  MappingTable table;
  std::vector<std::string> ignored;
  if (kind == LibrarySourceKind::SingleFile) {
    const auto& m = mappings.front();
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    TVL_TRY(check_paths(m));
    // The source must name the library file exactly, although the table stores the archive's
    // absolute path. A request written for another file is thereby refused, not applied to this
    // one.
    if (m.source != entry.filename) return fail(install::invalid("单文件映射来源必须为模组库原始文件名"));
    TVL_TRY(validate_single_file_target(entry, m.destination));
    table.emplace(m.destination, entry.archive);
    return std::make_pair(std::move(table), std::move(ignored));
  }

  // With no scanned members every source is missing, so the first mapping stands for all. Its
  // paths are still checked first, so a malformed path is reported as such. The loop below
  // dereferences scan and must not be reached without one.
  if (!scan || scan->files.empty()) {
    const auto& m = mappings.front();
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    TVL_TRY(check_paths(m));
    return fail(install::invalid("归档无此文件: " + m.source).keyed("install.member_not_in_archive", {{"path", m.source}}));
  }
  std::set<std::string> used;
  for (const auto& m : mappings) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    TVL_TRY(check_paths(m));
    const auto found = scan->files.find(m.source);
    if (found == scan->files.end())
      return fail(install::invalid("归档无此文件: " + m.source).keyed("install.member_not_in_archive", {{"path", m.source}}));
    // Each member may be used once and each destination filled once. Without the second test,
    // emplace would silently keep the first source and drop the later one.
    if (!used.insert(m.source).second || table.count(m.destination))
      return fail(install::invalid("文件映射含重复源或目标"));
    table.emplace(m.destination, found->second);
  }
  // Unused members are reported, not refused, so the caller can show what will be left out.
  for (const auto& [logical, unused] : scan->files) {
    (void)unused;
    if (!used.count(logical)) ignored.push_back(logical);
  }
  return std::make_pair(std::move(table), std::move(ignored));
}

// Returns one absolute path per table entry, in the table's iteration order; copy_operations pairs
// them by position, so the result must not be sorted or filtered.
Result<std::vector<fs::path>> destinations(const transaction::FileEngine& engine, const fs::path& root,
                                           const MappingTable& table) {
  if (table.empty()) return fail(install::invalid("安装计划没有文件"));
  const auto roots = TVL_TRY(engine.roots());
  std::map<std::string, std::string> cases;  // lower-case form -> written form
  std::set<std::string> keys;
  std::vector<fs::path> out;
  for (const auto& [key, unused] : table) {
    (void)unused;
    TVL_TRY(plugins::validate_relative_path(key, plugins::DotPath::Refused));
    std::string written = key;
    std::replace(written.begin(), written.end(), '\\', '/');
    // Registers the full path and then each parent folder. "Data/a" records "Data", so a later
    // "data/b" is refused: on a case-sensitive file system the two would become separate folders.
    for (std::string part = written; !part.empty();) {
      const auto [at, fresh] = cases.emplace(archive::full_lowercase(part), part);
      if (!fresh && at->second != part) return fail(install::invalid("安装目标含大小写路径冲突"));
      const auto slash = part.rfind('/');
      part = slash == std::string::npos ? std::string() : part.substr(0, slash);
    }
    // Looks at every component, the last included, without regard to ASCII case, so
    // ".TVL-Retained/x" and "mods/.tvl-retained" are both refused.
    for (std::string_view rest = key;;) {
      const auto slash = rest.find('/');
      if (utf8::ascii_iequals(rest.substr(0, slash), ".tvl-retained"))
        return fail(install::invalid("安装目标不能使用事务保留目录"));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    keys.insert(key);
    const fs::path joined = TVL_TRY(paths::safe_join(root, key));
    const fs::path guarded = TVL_TRY(engine.paths().guard_file_path(joined, roots, false));
    // The guard's path equals the joined one unless something on the way leads elsewhere, so a
    // difference refuses the target.
    if (guarded != joined) return fail(AppError::denied("安装目标不能经过符号链接"));
    out.push_back(joined);
  }
  // Runs after the loop because it needs all keys. With "a/b" and "a/b/c", the prefix "a/b" of the
  // second is itself a target, and one path cannot be both file and folder.
  for (const auto& key : keys)
    for (auto at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
      if (keys.count(key.substr(0, at))) return fail(install::invalid("文件映射的目标相互包含"));
  return out;
}

// `destinations` must come from destinations() for this same table, unchanged since, or files
// would be copied to each other's targets. A given source root is put before each source, but an
// absolute source replaces it, as std::filesystem joins paths.
std::vector<transaction::FileOp> copy_operations(const MappingTable& table, std::span<const fs::path> destinations,
                                                 const std::optional<fs::path>& source_root) {
  std::vector<transaction::FileOp> ops;
  ops.reserve(table.size());
  std::size_t i = 0;
  for (const auto& [unused, source] : table) {
    (void)unused;
    // Keeps a shorter span from being read past its end; entries beyond it get no operation.
    if (i >= destinations.size()) break;
    ops.push_back(transaction::FileOp::copy(source_root ? *source_root / source : source, destinations[i++]));
  }
  return ops;
}

}  // namespace tvl::install::library
