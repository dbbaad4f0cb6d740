#pragma once
// tvl::fomod records: what a FOMOD installer configuration says, as
// reviewable data, and the deterministic automatic selection made from it.
// Plain values, written as JSON with the keys in declared order; copied
// freely and used from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/native_message.h"

namespace tvl::fomod {

// One archive member placed at one destination. {"source","destination",
// "priority"}: the member path as the archive lists it, a "/"-separated
// path below the install target, the element's priority or null.
struct FomodMapping {
  std::string source;
  std::string destination;
  std::optional<std::int32_t> priority;
  bool operator==(const FomodMapping&) const = default;
};
void json_write(json::Writer& w, const FomodMapping& m);

// One option of a group: {"name","description","image","mappings",
// "hasConditions"}.
struct FomodOption {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> image;
  std::vector<FomodMapping> mappings;
  bool has_conditions = false;
  bool operator==(const FomodOption&) const = default;
};
void json_write(json::Writer& w, const FomodOption& o);

// {"name","selectionType","options","hasConditions"}; the type exactly as
// the configuration wrote it.
struct FomodGroup {
  std::string name;
  std::string selection_type;
  std::vector<FomodOption> options;
  bool has_conditions = false;
  bool operator==(const FomodGroup&) const = default;
};
void json_write(json::Writer& w, const FomodGroup& g);

// {"group","groupIndex","option","optionIndex"}.
struct FomodAutoOption {
  std::string group;
  std::uint64_t group_index = 0;
  std::string option;
  std::uint64_t option_index = 0;
  bool operator==(const FomodAutoOption&) const = default;
};
void json_write(json::Writer& w, const FomodAutoOption& o);

enum class AutoStatus : std::uint8_t { Safe, RequiresUser };
// "safe", "requires_user".
std::span<const std::string_view> json_variants(AutoStatus);

// {"status","selectedOptions","mappings","warnings"} and "warningMessages"
// (the warnings keyed, one for one) when there are any. Safe: the selected
// options and the required mappings followed by theirs, no warnings.
// RequiresUser: no options, the required mappings alone, the reasons.
struct FomodAutoSelection {
  AutoStatus status = AutoStatus::RequiresUser;
  std::vector<FomodAutoOption> selected_options;
  std::vector<FomodMapping> mappings;
  std::vector<std::string> warnings;  // the zh-CN texts of warning_messages
  std::vector<error::NativeMessage> warning_messages;
  bool operator==(const FomodAutoSelection&) const = default;
};
void json_write(json::Writer& w, const FomodAutoSelection& s);

// {"artifactPath","artifactSha256","configPath","moduleName",
// "requiredMappings","groups","automaticSelection","warnings"} and
// "warningMessages" as in the selection.
struct FomodPreview {
  std::string artifact_path;
  std::string artifact_sha256;
  std::string config_path;
  std::optional<std::string> module_name;
  std::vector<FomodMapping> required_mappings;
  std::vector<FomodGroup> groups;
  FomodAutoSelection automatic_selection;
  std::vector<std::string> warnings;  // the zh-CN texts of warning_messages
  std::vector<error::NativeMessage> warning_messages;
  bool operator==(const FomodPreview&) const = default;
};
void json_write(json::Writer& w, const FomodPreview& p);

}  // namespace tvl::fomod
