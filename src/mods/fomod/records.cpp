/*
 * Gives the FOMOD records their JSON form. The nested records are written through the same family
 * of overloads: a preview writes its groups, a group its options and an option its mappings, so a
 * change to one writer shows in the output of those that contain it. The order of the field calls
 * is the key order of the output. Nothing is shared between calls but the writer passed in.
 */
#include "mods/fomod/records.h"

#include <array>

namespace tvl::fomod {

std::span<const std::string_view> json_variants(AutoStatus) {
  // Listed in the declaration order of AutoStatus, Safe then RequiresUser; a new enumerator needs
  // its name at the same position. The array is static, so the returned span stays valid after the
  // call.
  static constexpr std::array<std::string_view, 2> kNames = {"safe", "requires_user"};
  return kNames;
}

void json_write(json::Writer& w, const FomodMapping& m) {
  w.begin_object().field("source", m.source).field("destination", m.destination).field("priority", m.priority);
  w.end_object();
}

void json_write(json::Writer& w, const FomodOption& o) {
  w.begin_object()
      .field("name", o.name)
      .field("description", o.description)
      .field("image", o.image)
      .field("mappings", o.mappings)
      .field("hasConditions", o.has_conditions)
      .end_object();
}

void json_write(json::Writer& w, const FomodGroup& g) {
  w.begin_object()
      .field("name", g.name)
      .field("selectionType", g.selection_type)
      .field("options", g.options)
      .field("hasConditions", g.has_conditions)
      .end_object();
}

void json_write(json::Writer& w, const FomodAutoOption& o) {
  w.begin_object()
      .field("group", o.group)
      .field("groupIndex", o.group_index)
      .field("option", o.option)
      .field("optionIndex", o.option_index)
      .end_object();
}

void json_write(json::Writer& w, const FomodAutoSelection& s) {
  w.begin_object()
      .field("status", s.status)
      .field("selectedOptions", s.selected_options)
      .field("mappings", s.mappings)
      .field("warnings", s.warnings);
  // The key is left out when the list is empty, while "warnings" is still written as an empty
  // array.
  if (!s.warning_messages.empty()) w.field("warningMessages", s.warning_messages);
  w.end_object();
}

void json_write(json::Writer& w, const FomodPreview& p) {
  w.begin_object()
      .field("artifactPath", p.artifact_path)
      .field("artifactSha256", p.artifact_sha256)
      .field("configPath", p.config_path)
      .field("moduleName", p.module_name)
      .field("requiredMappings", p.required_mappings)
      .field("groups", p.groups)
      .field("automaticSelection", p.automatic_selection)
      .field("warnings", p.warnings);
  if (!p.warning_messages.empty()) w.field("warningMessages", p.warning_messages);
  w.end_object();
}

}  // namespace tvl::fomod
