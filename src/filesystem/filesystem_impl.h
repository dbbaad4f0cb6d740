#pragma once
// Private seam of the filesystem module, for tests only.

#include <functional>

namespace tvl::filesystem::detail {

// Called on the reading thread after a directory listing was read and before
// the directory's identity is taken again; tests use it to replace the
// directory at that moment. Empty by default.
extern thread_local std::function<void()> after_directory_listing;

}  // namespace tvl::filesystem::detail
