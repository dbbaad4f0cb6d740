/*
 * Exposes UTF-8 decoding and validation to users of the path rules by delegating to the shared
 * utf8 helpers.
 */
#include "base/paths/paths.h"

#include "base/utf8/utf8.h"

namespace tvl::paths {

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }
bool is_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }
std::string display_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

}  // namespace tvl::paths
