#pragma once
// tvl::install installer archives: when an archive counts as a FOMOD
// installer, and when an adapter's rules for a mod type let one be used.
// One rule for the direct and the library roads, so that one archive is
// taken alike on both. Pure functions; any thread.

#include <span>
#include <string_view>
#include <vector>

#include "games/plugins/plugins.h"
#include "mods/install/mapping.h"

namespace tvl::install {

// Some logical path is a FOMOD installer file (fomod::is_installer_path).
bool contains_fomod(const LogicalFiles& files);

// The adapter's archive rules for a mod type, in manifest order.
std::vector<plugins::ArchiveRule> rules_for(const plugins::GameAdapter& adapter, std::string_view mod_type_id);

// Exactly "fomod", some manual rule and no single_file rule.
bool allows_fomod(std::string_view mod_type_id, std::span<const plugins::ArchiveRule> rules);

}  // namespace tvl::install
