/*
 * Turns archive member names into install destinations. Names first become logical paths gathered
 * in a sorted map, a common wrapper folder may then be cut off, and map_rule tries one archive
 * rule against the result. A rule that does not fit yields an empty optional, so a caller can try
 * another, while an error means the request itself must change. The small predicates decide which
 * root files may be left out and which folder names are accepted.
 */
#include "mods/install/mapping.h"

#include <array>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"

namespace tvl::install {

namespace {

constexpr std::array<std::string_view, 6> kDocumentStems = {"readme", "license", "licence",
                                                            "changelog", "changes", "credits"};
constexpr std::size_t kPlainNameLimit = 180;

using utf8::ascii_lower;

}  // namespace

Result<LogicalPath> logical_path(std::string_view member) {
  LogicalPath out;
  out.normalised = TVL_TRY(paths::safe_join({}, member));
  out.text = out.normalised.generic_string();
  if (!utf8::is_valid(out.text)) return std::unexpected(AppError::invalid("归档路径必须为 UTF-8"));
  // Only the map key is rewritten; `normalised` stays as joined, since it has to find the
  // extracted file.
  for (char& c : out.text)
    if (c == '\\') c = '/';
  return out;
}

Result<LogicalFiles> logical_files(const archive::ArchiveListing& listing, const std::filesystem::path& base) {
  LogicalFiles out;
  for (const auto& entry : listing.entries) {
    // Directories yield no copy, so an archive of nothing but directories ends in the refusal
    // below.
    if (entry.is_dir) continue;
    auto logical = TVL_TRY(logical_path(entry.path));
    out.insert_or_assign(std::move(logical.text), base / logical.normalised);
  }
  if (out.empty()) return std::unexpected(AppError::invalid("归档中没有可安装的文件"));
  return out;
}

// With wrapper "Pack", "Pack/a.pak" becomes "a.pak", but a "readme.txt" beside the folder leaves
// the whole map uncut. Cutting one shared prefix keeps distinct keys distinct, so emplace drops
// nothing.
LogicalFiles strip_wrapper(const LogicalFiles& files, const std::optional<std::string>& wrapper) {
  if (!wrapper) return files;
  const std::string prefix = *wrapper + "/";
  for (const auto& [path, _] : files)
    if (!path.starts_with(prefix)) return files;
  LogicalFiles out;
  for (const auto& [path, source] : files) out.emplace(path.substr(prefix.size()), source);
  return out;
}

// Keys are matched exactly, case included, and `prefix` must bring its own trailing slash. An
// empty list is met by any payload.
bool required(const LogicalFiles& files, std::string_view prefix, const std::vector<std::string>& required_files) {
  for (const auto& r : required_files)
    if (!files.contains(std::string(prefix) + r)) return false;
  return true;
}

bool document(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower.find('/') != std::string::npos) return false;
  for (auto stem : kDocumentStems) {
    if (lower == stem) return true;
    // The dot must follow the stem directly: "README.txt" counts, "readme_first.txt" does not. The
    // size test keeps the index in range.
    if (lower.size() > stem.size() && lower.starts_with(stem) && lower[stem.size()] == '.') return true;
  }
  return false;
}

Result<void> basename(std::string_view name) {
  TVL_TRY(plugins::validate_relative_path(name, plugins::DotPath::Refused));
  // The limit counts bytes: 60 three-byte characters make 180 and pass, 61 make 183 and are
  // refused.
  if (name.find('/') != std::string_view::npos || name.starts_with('.') || name.size() > kPlainNameLimit)
    return std::unexpected(AppError::invalid("必须使用单个普通文件名"));
  return {};
}

// `out` is filled while the files are walked and dropped at the first one that does not fit, so no
// partial mapping gets out.
Result<std::optional<RuleMapping>> map_rule(const plugins::ArchiveRule& rule, const LogicalFiles& files,
                                            const std::optional<std::string>& folder_name) {
  using plugins::ArchiveLayout;
  RuleMapping out;
  switch (rule.layout) {
    case ArchiveLayout::SingleFile:
    case ArchiveLayout::Manual:
      // These two layouts are not mapped here, whatever the payload holds.
      return std::optional<RuleMapping>();
    case ArchiveLayout::ModDirectory: {
      if (required(files, "", rule.required_files)) {
        if (!folder_name)
          return std::unexpected(AppError::invalid("归档根部是模组内容，请指定 folderName 保留独立模组目录")
                                     .keyed("install.choose_folder_name", {}));
        // The name is checked only once the rule needs it. With "Foo", "manifest.json" goes to
        // "Foo/manifest.json"; root documents are copied along too, and `ignored` stays empty.
        TVL_TRY(basename(*folder_name));
        for (const auto& [path, source] : files) out.destinations.emplace(*folder_name + "/" + path, source);
        return std::optional<RuleMapping>(std::move(out));
      }
      // Otherwise each top folder must be a complete mod. If "manifest.json" is required,
      // "A/manifest.json" and "B/manifest.json" keep their paths and "readme.md" is ignored, but
      // an added "C/x.txt" makes the rule unfit.
      for (const auto& [path, source] : files) {
        const auto slash = path.find('/');
        if (slash == std::string::npos) {
          if (!document(path)) return std::optional<RuleMapping>();
          out.ignored.push_back(path);
          continue;
        }
        if (!required(files, path.substr(0, slash + 1), rule.required_files)) return std::optional<RuleMapping>();
        out.destinations.emplace(path, source);
      }
      // A payload of documents alone would install nothing, so it counts as no fit.
      if (out.destinations.empty()) return std::optional<RuleMapping>();
      return std::optional<RuleMapping>(std::move(out));
    }
    case ArchiveLayout::StripPrefix: {
      // The slash keeps a prefix "Data" from matching "Database/x".
      const std::string prefix = rule.source_prefix.value_or("") + "/";
      bool found = false;
      for (const auto& [path, _] : files)
        if (path.starts_with(prefix)) {
          found = true;
          break;
        }
      // `found` is tested separately because an empty list of required files would be met even
      // with nothing under the prefix.
      if (!found || !required(files, prefix, rule.required_files)) return std::optional<RuleMapping>();
      for (const auto& [path, source] : files) {
        if (path.starts_with(prefix))
          out.destinations.emplace(path.substr(prefix.size()), source);
        else if (document(path))
          out.ignored.push_back(path);
        else
          return std::optional<RuleMapping>();
      }
      return std::optional<RuleMapping>(std::move(out));
    }
  }
  // Reached only by a layout value outside the cases above, each of which returns.
  return std::optional<RuleMapping>();
}

}  // namespace tvl::install
