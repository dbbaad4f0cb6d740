// The configuration reader: bounds and the DOCTYPE scan before the XML
// parser, then a read of the document by local names only. Nothing the
// installer would decide at run time is evaluated.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error/texts.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "mods/fomod/config.h"
#include "mods/fomod/fomod_impl.h"
#include "mods/fomod/mappings.h"

namespace tvl::fomod {

namespace {

// Kept in lower case; the comparison below ignores ASCII case, so "<!DocType" matches as well.
constexpr std::string_view kDoctype = "<!doctype";

// Any "<!doctype" in the raw bytes, in any letter case: a declaration inside
// a comment or CDATA counts too, so no entity trick reaches the parser.
bool mentions_doctype(std::string_view bytes) {
  // The bytes are searched before they are known to be UTF-8, so this works on plain bytes. The
  // test for '<' spares the nine-byte comparison at most positions.
  if (bytes.size() < kDoctype.size()) return false;
  for (std::size_t i = 0; i + kDoctype.size() <= bytes.size(); ++i) {
    if (bytes[i] != '<') continue;
    if (utf8::ascii_iequals(bytes.substr(i, kDoctype.size()), kDoctype)) return true;
  }
  return false;
}

// Expects a local name without prefix and compares it with its case: "visible" matches, "Visible"
// does not.
bool is_condition_element(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "script",        "visible",        "dependencies",   "moduleDependencies", "conditionalFileInstalls",
      "fileDependency", "flagDependency", "gameDependency", "conditionFlags",     "dependencyType"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// A typeDescriptor is plain only as exactly one `type` child named
// Optional, Required or Recommended.
bool plain_type_descriptor(pugi::xml_node descriptor) {
  pugi::xml_node only;
  // Text and comments between the elements are passed over; a second element of whatever name
  // makes the descriptor not plain. So a lone `type` named "Required" is plain, while
  // `dependencyType`, a missing name or "NotUsable" is not.
  for (pugi::xml_node c = descriptor.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (only) return false;
    only = c;
  }
  if (!only || local_name(only.name()) != "type") return false;
  const pugi::xml_attribute name = attribute(only, "name");
  if (!name) return false;
  const std::string_view value = name.value();
  return value == "Optional" || value == "Required" || value == "Recommended";
}

// Only "0" and "false", written exactly so, switch the attribute off. "1", "true", "False" and an
// empty value all count as a condition, which errs towards asking the user.
bool conditional_flag_attribute(pugi::xml_node element) {
  for (std::string_view key : {"alwaysInstall", "installIfUsable"}) {
    const pugi::xml_attribute a = attribute(element, key);
    if (!a) continue;
    const std::string_view v = a.value();
    if (v != "0" && v != "false") return true;
  }
  return false;
}

// Judges this one element without looking at its descendants, apart from the children of a
// typeDescriptor; `has_conditions` does the walking.
bool condition_at(pugi::xml_node e) {
  const std::string_view name = local_name(e.name());
  if (is_condition_element(name)) return true;
  if (name == "typeDescriptor" && !plain_type_descriptor(e)) return true;
  if ((name == "file" || name == "folder") && conditional_flag_attribute(e)) return true;
  return false;
}

// Without recursion: a document nested thousands deep must not exhaust the
// stack of a blocking-pool thread.
template <typename Visit>
void each_element_below(pugi::xml_node node, Visit&& visit) {
  // Goes through the descendants in document order without `node` itself. For a node with children
  // a (holding b) and d, it visits a, then b, climbs back to a, steps to d, climbs to `node` and
  // stops.
  pugi::xml_node c = node.first_child();
  while (c && c != node) {
    if (c.type() == pugi::node_element) visit(c);
    if (c.first_child()) {
      c = c.first_child();
      continue;
    }
    while (c != node && !c.next_sibling()) c = c.parent();
    // The climb has reached the starting node. Stepping to its sibling would leave the subtree and
    // visit elements that belong to others.
    if (c == node) break;
    c = c.next_sibling();
  }
}

// Counts wherever the elements stand, the root included. `parse_config` compares the total with
// what the mapping reader visited.
std::size_t count_file_elements(pugi::xml_node root) {
  std::size_t n = 0;
  auto count = [&n](pugi::xml_node e) {
    const std::string_view name = local_name(e.name());
    if (name == "file" || name == "folder") ++n;
  };
  count(root);
  each_element_below(root, count);
  return n;
}


}  // namespace

AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }

// Cuts at the last colon, so "fo:file" gives "file" and "file" stays as it is. The view points
// into the caller's text, here the memory of the parsed document.
std::string_view local_name(const char* name) {
  const std::string_view text = name;
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Looks at direct children and gives the first match, or a null node. A null `node` also gives
// null, so look-ups can be chained without a test in between.
pugi::xml_node first_child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == name) return a;
  return {};
}

// Reads the first child node and nothing after it. The parser keeps comments as nodes, so an
// element that starts with a comment has no leading text, and text after an inner comment is left
// out.
std::optional<std::string_view> leading_text(pugi::xml_node node) {
  const pugi::xml_node c = node.first_child();
  if (c && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return std::string_view(c.value());
  return std::nullopt;
}

bool has_conditions(pugi::xml_node element) {
  if (condition_at(element)) return true;
  bool found = false;
  // The walk cannot be stopped early, but once a condition is found the remaining elements are no
  // longer tested.
  each_element_below(element, [&found](pugi::xml_node e) { found = found || condition_at(e); });
  return found;
}

// Absent and blank text both give nullopt, which lets callers supply a default name with
// `value_or`.
std::optional<std::string> bounded_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t pos = 0;
  std::size_t scalars = 0;
  // Counts decoded scalars, not bytes, so a cut never falls inside a character.
  while (pos < trimmed.size() && scalars < kMaxTextScalars) {
    pos += utf8::decode(trimmed, pos).length;
    ++scalars;
  }
  // A text of exactly `kMaxTextScalars` ends with `pos` at its size and is returned whole. One
  // scalar more loses that scalar and gains the ellipsis, so a shortened result is one scalar
  // longer than the limit.
  if (pos >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, pos)) + "\u2026";
}

namespace {
// A warning of the preview, kept as its zh-CN text and keyed beside it.
void warn(FomodPreview& preview, error::NativeMessage m) {
  // The text is copied before `m` is moved. Both lists grow together, so equal positions describe
  // the same warning.
  preview.warnings.push_back(m.message);
  preview.warning_messages.push_back(std::move(m));
}
}  // namespace

// Works out the one selection that needs no decision, if there is one. It is all or nothing: a
// single warning from any check below discards the chosen options and leaves the required mappings
// for the user to build on.
FomodAutoSelection automatic_selection(const std::vector<FomodMapping>& required,
                                       const std::vector<FomodGroup>& groups, bool conditional) {
  FomodAutoSelection out;
  std::vector<FomodMapping> mappings = required;
  std::vector<error::NativeMessage> warnings;
  if (conditional) warnings.push_back(error::NativeMessage::make("fomod.conditional"));
  std::vector<FomodAutoOption> selected;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const FomodGroup& g = groups[gi];
    const bool any_option_conditions =
        std::any_of(g.options.begin(), g.options.end(), [](const FomodOption& o) { return o.has_conditions; });
    std::vector<std::size_t> take;
    bool selectable = false;
    if (g.selection_type == "SelectAll") {
      // SelectAll leaves no choice, so every option is taken unless a condition is involved. A
      // SelectAll group without options passes too and adds nothing.
      selectable = !g.has_conditions && !any_option_conditions;
      if (selectable)
        for (std::size_t oi = 0; oi < g.options.size(); ++oi) take.push_back(oi);
    } else if (g.selection_type == "SelectOne" || g.selection_type == "SelectExactlyOne" ||
               g.selection_type == "SelectAtLeastOne") {
      // With a single option these rules force it; with two, the group gets the
      // `fomod.group_not_unique` warning. The size test must come before `options[0]`. Other
      // types, SelectAny among them, never reach a choice and get the same warning.
      selectable = !g.has_conditions && g.options.size() == 1 && !g.options[0].has_conditions;
      if (selectable) take.push_back(0);
    }
    if (!selectable) {
      warnings.push_back(error::NativeMessage::make("fomod.group_not_unique", {{"group", g.name}}));
      continue;
    }
    for (std::size_t oi : take) {
      const FomodOption& o = g.options[oi];
      selected.push_back(FomodAutoOption{g.name, gi, o.name, oi});
      mappings.insert(mappings.end(), o.mappings.begin(), o.mappings.end());
    }
  }

  std::set<std::string> sources;
  std::set<std::string> destinations;
  for (const auto& m : mappings) {
    // Sources are compared exactly, destinations in lower case: "Data/A.txt" and "data/a.txt"
    // would be the same file on a file system that ignores case. A destination used three times
    // gives two warnings.
    if (!sources.insert(m.source).second)
      warnings.push_back(error::NativeMessage::make("fomod.duplicate_source", {{"source", m.source}}));
    if (!destinations.insert(archive::full_lowercase(m.destination)).second)
      warnings.push_back(error::NativeMessage::make("fomod.duplicate_target", {{"target", m.destination}}));
  }
  for (const auto& d : destinations) {
    // Tests each parent path of the destination. For "mods/a/b.txt" these are "mods" and "mods/a";
    // if "mods/a" is itself a destination, one path would have to be both file and folder. The
    // break keeps it to one warning per destination.
    for (std::size_t at = d.find('/'); at != std::string::npos; at = d.find('/', at + 1)) {
      if (destinations.count(d.substr(0, at))) {
        warnings.push_back(error::NativeMessage::make("fomod.target_under_file", {{"target", d}}));
        break;
      }
    }
  }
  // An empty result is not reported as Safe, so a Safe selection has at least one mapping.
  if (mappings.empty()) warnings.push_back(error::NativeMessage::make("fomod.no_automatic"));

  if (warnings.empty()) {
    out.status = AutoStatus::Safe;
    out.selected_options = std::move(selected);
    out.mappings = std::move(mappings);
  } else {
    out.status = AutoStatus::RequiresUser;
    out.mappings = required;
    // The plain texts are derived before the messages are moved away on the next line.
    // `selected_options` stays empty in this branch.
    out.warnings = error::messages_of(warnings);
    out.warning_messages = std::move(warnings);
  }
  return out;
}

Result<FomodPreview> parse_config(std::string_view bytes, std::string config_path, std::string artifact_path,
                                  std::string artifact_sha256, std::vector<std::string> archive_names) {
  // The checks run from cheap to costly, and all of them come before the parser sees a byte.
  // Exactly `kMaxConfigBytes` is still accepted.
  if (bytes.size() > kMaxConfigBytes) return fail(invalid("FOMOD ModuleConfig.xml 超过 256 KiB"));
  if (mentions_doctype(bytes)) return fail(invalid("FOMOD 配置含 DOCTYPE，拒绝解析外部实体").keyed("installer.doctype", {}));
  if (!utf8::is_valid(bytes))
    return fail(invalid("FOMOD ModuleConfig.xml 必须是 UTF-8 XML").keyed("installer.not_utf8", {}));
  std::string_view text = bytes;
  // The UTF-8 byte order mark is dropped here because the parser receives the text with its
  // encoding fixed.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // pugixml never expands entities beyond the predefined and numeric ones,
  // and the DOCTYPE scan above keeps declarations away from it entirely.
  pugi::xml_document doc;
  // Comments and processing instructions become nodes, which is why the loops over children in
  // this file test for `node_element`. `load_buffer` parses its own copy, so the nodes do not
  // point into `bytes`.
  const unsigned options = (pugi::parse_default | pugi::parse_comments | pugi::parse_pi) & ~pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed)
    return fail(invalid(fmt::format("FOMOD XML 无效: {}", parsed.description()))
        .keyed("installer.xml_invalid", {{"detail", parsed.description()}}));
  const pugi::xml_node root = doc.document_element();
  if (!root || local_name(root.name()) != "config")
    return fail(invalid("FOMOD XML 根元素不是 config").keyed("installer.root_not_config", {}));

  FomodPreview preview;
  preview.artifact_path = std::move(artifact_path);
  preview.artifact_sha256 = std::move(artifact_sha256);
  preview.module_name = bounded_text(leading_text(first_child(root, "moduleName")));

  // One context serves the required files and all the options, so its `visited` count covers the
  // whole reading. It is built from `config_path`, which is therefore moved into the preview only
  // at the end.
  ArchiveMappings context(config_path, std::move(archive_names));
  if (const pugi::xml_node required = first_child(root, "requiredInstallFiles"))
    preview.required_mappings = TVL_TRY(context.under(required));

  if (const pugi::xml_node steps = first_child(root, "installSteps")) {
    for (pugi::xml_node step = steps.first_child(); step; step = step.next_sibling()) {
      if (step.type() != pugi::node_element || local_name(step.name()) != "installStep") continue;
      // A `visible` rule belongs to the step and lies outside its groups, so
      // `has_conditions(group)` would miss it. It is carried into each group of the step below.
      const bool step_visible_rule = static_cast<bool>(first_child(step, "visible"));
      // The groups are collected first because a visitor cannot make this function return an
      // error. They are found at any depth and kept in document order.
      std::vector<pugi::xml_node> found;
      each_element_below(step, [&found](pugi::xml_node e) {
        if (local_name(e.name()) == "group") found.push_back(e);
      });
      for (const pugi::xml_node group : found) {
        // Tested before adding, so exactly `kMaxGroups` are allowed. This limit counts the groups
        // of all steps together, while the option limit below starts anew in each group.
        if (preview.groups.size() >= kMaxGroups)
          return fail(invalid("FOMOD 可选组超过上限").keyed("installer.too_many_groups", {}));
        FomodGroup g;
        if (const pugi::xml_node plugins = first_child(group, "plugins")) {
          for (pugi::xml_node plugin = plugins.first_child(); plugin; plugin = plugin.next_sibling()) {
            if (plugin.type() != pugi::node_element || local_name(plugin.name()) != "plugin") continue;
            if (g.options.size() >= kMaxOptions)
              return fail(invalid("FOMOD 选项超过上限").keyed("installer.too_many_options", {}));
            FomodOption o;
            const pugi::xml_attribute name = attribute(plugin, "name");
            o.name = bounded_text(name ? std::optional<std::string_view>(name.value()) : std::nullopt)
                         .value_or("未命名选项");
            o.description = bounded_text(leading_text(first_child(plugin, "description")));
            if (const pugi::xml_node image = first_child(plugin, "image")) {
              if (const pugi::xml_attribute path = attribute(image, "path")) {
                auto normalised = relative(path.value(), "image");
                // An image path that `relative` refuses does not fail the preview; the attribute's
                // text is kept as written, so `image` is not always a normalised path.
                o.image = normalised ? std::move(*normalised) : std::string(path.value());
              }
            }
            o.mappings = TVL_TRY(context.under(plugin));
            o.has_conditions = has_conditions(plugin);
            g.options.push_back(std::move(o));
          }
        }
        const pugi::xml_attribute name = attribute(group, "name");
        g.name = bounded_text(name ? std::optional<std::string_view>(name.value()) : std::nullopt)
                     .value_or("未命名组");
        const pugi::xml_attribute type = attribute(group, "type");
        // A group without a type reads as SelectAny, which `automatic_selection` does not resolve
        // by itself, so the choice goes to the user.
        g.selection_type = type ? std::string(type.value()) : std::string("SelectAny");
        if (g.selection_type != "SelectAny" && g.selection_type != "SelectAll")
          warn(preview, error::NativeMessage::make("fomod.group_rule", {{"group", g.name}, {"kind", g.selection_type}}));
        if (std::any_of(g.options.begin(), g.options.end(), [](const FomodOption& o) { return o.has_conditions; }))
          warn(preview, error::NativeMessage::make("fomod.group_conditions", {{"group", g.name}}));
        // The walk covers the plugins inside the group as well, so a condition on one option marks
        // the whole group.
        g.has_conditions = has_conditions(group) || step_visible_rule;
        preview.groups.push_back(std::move(g));
      }
    }
  }

  if (preview.groups.empty() && preview.required_mappings.empty())
    warn(preview, error::NativeMessage::make("fomod.nothing_to_review"));
  // A condition anywhere in the document counts, including parts that the steps above do not read.
  // The second test catches `file` or `folder` elements outside what was read: with five in the
  // document and four visited, the preview is conditional although no condition was found.
  const bool conditional = has_conditions(root) || count_file_elements(root) != context.visited();
  preview.automatic_selection = automatic_selection(preview.required_mappings, preview.groups, conditional);
  preview.config_path = std::move(config_path);
  return preview;
}

// Expects '/' as separator. A folder named fomod counts at any level, ModuleConfig.xml only as the
// last part: "Mod/FOMOD/images/a.png" and "docs/moduleconfig.xml" are installer paths,
// "ModuleConfig.xml/a.txt" is not.
bool is_installer_path(std::string_view logical_path) {
  std::string_view rest = logical_path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (utf8::ascii_iequals(part, "fomod")) return true;
    if (slash == std::string_view::npos) return utf8::ascii_iequals(part, "ModuleConfig.xml");
    // Removes at least the slash, so the loop always comes to an end.
    rest.remove_prefix(slash + 1);
  }
}


namespace {

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// Gives the folder directly above the file: "a/fomod/x.xml" gives "fomod", and a bare "x.xml"
// gives an empty name, which matches no folder.
std::string_view parent_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return file_name_of(path.substr(0, slash));
}

}  // namespace

bool is_script_path(std::string_view member_path) {
  // An owned copy with '/' as separator, so "Mod\FOMOD\Script.cs" is recognised. It must outlive
  // the views taken from it below.
  const std::string path = [&] {
    std::string p(member_path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  }();
  if (!utf8::ascii_iequals(parent_name_of(path), "fomod")) return false;
  const std::string_view name = file_name_of(path);
  return utf8::ascii_iequals(name, "script.cs") || utf8::ascii_iequals(name, "script.txt") ||
         utf8::ascii_iequals(name, "script.xml");
}

// A single match inside a fomod folder wins even when other files of that name exist elsewhere.
// Without one, a lone candidate in any folder is accepted; what remains ambiguous is refused. So
// "fomod/ModuleConfig.xml" is chosen over "docs/ModuleConfig.xml".
Result<std::string> find_config(std::vector<std::string> member_paths) {
  std::vector<std::string> candidates;
  for (auto& p : member_paths)
    if (utf8::ascii_iequals(file_name_of(p), "ModuleConfig.xml")) candidates.push_back(std::move(p));
  if (candidates.empty())
    return fail(AppError::not_found("归档没有 FOMOD/ModuleConfig.xml").keyed("installer.missing", {}));
  std::sort(candidates.begin(), candidates.end());
  // Holds pointers into `candidates`, so they are taken after the sort and the vector must not
  // change from here on.
  std::vector<const std::string*> in_fomod;
  for (const auto& c : candidates)
    if (utf8::ascii_iequals(parent_name_of(c), "fomod")) in_fomod.push_back(&c);
  if (in_fomod.size() == 1) return *in_fomod.front();
  if (candidates.size() == 1) return candidates.front();
  return fail(invalid("归档包含多个 FOMOD ModuleConfig.xml，无法安全选择").keyed("installer.several", {}));
}

Result<FomodPreview> preview_verified_member(std::string_view bytes, std::string config_path,
                                             std::string artifact_path, std::string artifact_sha256,
                                             std::vector<std::string> archive_names) {
  // Looked up before `archive_names` is moved into the reader.
  const bool scripted = std::any_of(archive_names.begin(), archive_names.end(),
                                    [](const std::string& n) { return is_script_path(n); });
  FomodPreview preview = TVL_TRY(parse_config(bytes, std::move(config_path), std::move(artifact_path),
                                              std::move(artifact_sha256), std::move(archive_names)));
  // Has to follow the reading, which fills `automatic_selection` and may have found it Safe.
  if (scripted) override_for_script(preview);
  return preview;
}

// Applies the same outcome as a failed automatic selection: required mappings alone and no chosen
// options. Earlier warnings are kept.
void override_for_script(FomodPreview& preview) {
  auto& s = preview.automatic_selection;
  s.status = AutoStatus::RequiresUser;
  s.selected_options.clear();
  s.mappings = preview.required_mappings;
  s.warning_messages.push_back(error::NativeMessage::make("fomod.script"));
  // Copies the text from the message just added, which keeps both warning lists in step.
  s.warnings.push_back(s.warning_messages.back().message);
}

}  // namespace tvl::fomod
