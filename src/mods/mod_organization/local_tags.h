#pragma once
// tvl::mod_organization local tags — the categories a mod gets from its own
// name, type and file extensions when no model has named it. Pure; any
// thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::mod_organization {

// Category names in the locale (English row when it has none), each at most
// once, in the order found: keywords of `a` (lower-cased) and `b`, then the
// extensions dds/tga (Visuals) and wav/ogg/wem (Audio) of the paths. Never
// empty: with nothing found, Other alone.
std::vector<std::string> local_tags(std::string_view locale, std::string_view a, std::string_view b,
                                    std::span<const std::string> paths);

}  // namespace tvl::mod_organization
