#pragma once
// Private to the fomod module: the expansion of a configuration's file and
// folder elements against the archive's member list, and the condition
// test, both over pugixml nodes.

#include <pugixml.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/fomod/records.h"

namespace tvl::fomod {

// The local name of an element or attribute: what follows the last ":".
std::string_view local_name(const char* name);
// The first element child with this local name (null node when none).
pugi::xml_node first_child(pugi::xml_node node, std::string_view name);
// The attribute with this local name (null attribute when none).
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name);
// The element's leading text run: its first child when that is text.
std::optional<std::string_view> leading_text(pugi::xml_node node);

// The condition test of one element and everything below it.
bool has_conditions(pugi::xml_node element);

// The mapping context of one configuration read.
class ArchiveMappings {
 public:
  ArchiveMappings(std::string_view config_path, std::vector<std::string> archive_names);

  // The file and folder children of `node`, and those inside its `files`
  // children, in document order.
  Result<std::vector<FomodMapping>> under(pugi::xml_node node);
  // One file or folder element appended to `out`.
  Result<void> append(pugi::xml_node element, std::vector<FomodMapping>& out);

  const std::string& root_prefix() const { return root_prefix_; }
  std::size_t visited() const { return visited_; }

 private:
  Result<void> add(std::string source, std::string destination, std::optional<std::int32_t> priority,
                   std::vector<FomodMapping>& out);

  std::string root_prefix_;
  std::map<std::string, std::string> index_;  // lower-cased path -> path as listed
  std::size_t budget_;
  std::size_t visited_ = 0;
};

}  // namespace tvl::fomod
