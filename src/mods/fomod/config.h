#pragma once
// tvl::fomod configuration reading: a FOMOD "ModuleConfig.xml" turned into
// a `FomodPreview`, never executed. Conditions, flags, dependencies,
// visibility rules and scripts are detected and reported, and they turn the
// automatic selection to "requires_user"; nothing is evaluated.
//
// The input is untrusted: it is bounded (256 KiB) and scanned for a
// document type declaration before any parser sees it, and every collected
// list is bounded (128 groups, 512 options a group, 10,000 mappings).
//
// Pure functions over caller-owned values: no file access, no lock, any
// thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/fomod/records.h"

namespace tvl::fomod {

inline constexpr std::size_t kMaxConfigBytes = 256 * 1024;
inline constexpr std::size_t kMaxGroups = 128;
inline constexpr std::size_t kMaxOptions = 512;
inline constexpr std::size_t kMaxMappings = 10'000;
inline constexpr std::size_t kMaxTextScalars = 2048;

// Reads one configuration. `config_path` is the configuration's member
// path ("/"-separated; it fixes the installer's archive root),
// `archive_names` the archive's file member paths as listed; the artifact
// path and digest are only copied into the result. The first refusal ends
// the call (Invalid, or the portable path rule's own refusal).
Result<FomodPreview> parse_config(std::string_view bytes, std::string config_path, std::string artifact_path,
                                  std::string artifact_sha256, std::vector<std::string> archive_names);

// Trimmed of Unicode white space; none when absent or blank; cut to 2048
// scalar values followed by "…".
std::optional<std::string> bounded_text(std::optional<std::string_view> text);

// The deterministic selection: SelectAll groups without conditions take
// every option, single-option SelectOne/SelectExactlyOne/SelectAtLeastOne
// groups without conditions take that option; anything else, a duplicate
// source or destination, a destination below another, or nothing to
// install makes it "requires_user". Never fails.
FomodAutoSelection automatic_selection(const std::vector<FomodMapping>& required,
                                       const std::vector<FomodGroup>& groups, bool conditional);

// The invalid-input error carrying `message`; every refusal of the reader.
AppError invalid(std::string message);

// The one rule by which a payload is taken to carry a FOMOD installer, for
// every planner alike (downloads and library entries): a logical path whose
// last "/"-separated component is "ModuleConfig.xml", or any of whose
// components is "fomod" (ASCII case-insensitive both).
bool is_installer_path(std::string_view logical_path);

// A member whose parent directory is named "fomod" (at any depth) and whose
// file name is "script.cs", "script.txt" or "script.xml" (ASCII
// case-insensitive): the installer runs code of its own.
bool is_script_path(std::string_view member_path);

// The configuration among the member paths: the only "ModuleConfig.xml"
// inside a "fomod" directory, else the only one anywhere. NotFound
// "归档没有 FOMOD/ModuleConfig.xml"; Invalid
// "归档包含多个 FOMOD ModuleConfig.xml，无法安全选择".
Result<std::string> find_config(std::vector<std::string> member_paths);

// What a scripted installer's preview becomes: status "requires_user", no
// selected options, the required mappings only, and the script warning
// appended.
void override_for_script(FomodPreview& preview);

// parse_config, then the script check over `archive_names`: a scripted
// installer's selection becomes "requires_user" with the required mappings
// only and the script warning.
Result<FomodPreview> preview_verified_member(std::string_view bytes, std::string config_path,
                                             std::string artifact_path, std::string artifact_sha256,
                                             std::vector<std::string> archive_names);

}  // namespace tvl::fomod
