// The installer-archive rules shared by both install roads.

#include "mods/install/installer.h"

#include <algorithm>

#include "mods/fomod/config.h"

namespace tvl::install {

// The keys alone decide; an empty map holds no installer.
bool contains_fomod(const LogicalFiles& files) {
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return fomod::is_installer_path(f.first); });
}

// Mod types are compared exactly and matches are copied out. No match gives an empty list, which
// allows_fomod refuses.
std::vector<plugins::ArchiveRule> rules_for(const plugins::GameAdapter& adapter, std::string_view mod_type_id) {
  std::vector<plugins::ArchiveRule> out;
  for (const auto& r : adapter.archive_rules)
    if (r.mod_type == mod_type_id) out.push_back(r);
  return out;
}

bool allows_fomod(std::string_view mod_type_id, std::span<const plugins::ArchiveRule> rules) {
  if (mod_type_id != "fomod") return false;
  bool manual = false;
  for (const auto& r : rules) {
    // One single-file rule refuses wherever it stands, even after a manual one, so the answer does
    // not depend on rule order.
    if (r.layout == plugins::ArchiveLayout::SingleFile) return false;
    manual = manual || r.layout == plugins::ArchiveLayout::Manual;
  }
  return manual;
}

}  // namespace tvl::install
