#pragma once
// tvl::install payload mapping: where the members of a verified mod archive
// go. Pure rules over maps of paths; nothing here touches the disk or the
// database, so any thread may call them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/archive/archive.h"
#include "games/plugins/plugins.h"

namespace tvl::install {

// Logical path ("/"-separated, relative, no "." or "..") to the absolute
// path of the extracted member. std::map orders keys byte-wise.
using LogicalFiles = std::map<std::string, std::filesystem::path>;

// The result of one archive rule: destination (relative to the mod type's
// install root) to source, and the root documentation it left out, sorted.
struct RuleMapping {
  std::map<std::string, std::filesystem::path> destinations;
  std::vector<std::string> ignored;
};

// A member's name made its logical path: through paths::safe_join on an
// empty base (unsafe names refused with its error), "/" its one separator;
// Invalid "归档路径必须为 UTF-8" for a name that is not UTF-8. `normalised` is
// the relative path on disk below an extraction.
struct LogicalPath {
  std::filesystem::path normalised;
  std::string text;
};
Result<LogicalPath> logical_path(std::string_view member);

// The file members of a verified listing under the extraction directory.
// Later members replace earlier ones with the same logical path.
Result<LogicalFiles> logical_files(const archive::ArchiveListing& listing, const std::filesystem::path& base);

// Cuts "wrapper/" from every path when all of them lie inside it
// (case-sensitive); otherwise returns the map unchanged.
LogicalFiles strip_wrapper(const LogicalFiles& files, const std::optional<std::string>& wrapper);

// Nothing when the rule does not fit the payload.
Result<std::optional<RuleMapping>> map_rule(const plugins::ArchiveRule& rule, const LogicalFiles& files,
                                            const std::optional<std::string>& folder_name);

// Every required file is a key under the prefix.
bool required(const LogicalFiles& files, std::string_view prefix, const std::vector<std::string>& required_files);

// A readme, licence, changelog or credits file at the payload root.
bool document(std::string_view name);

// A single plain file name of at most 180 bytes, not hidden.
Result<void> basename(std::string_view name);

}  // namespace tvl::install
