#pragma once
// Private seam of the filesystem module, for tests only.

#include <functional>

namespace tvl::filesystem::detail {

// Called on the reading thread after a directory listing was read and before
// the directory's identity is taken again; tests use it to replace the
// directory at that moment. Empty by default.
extern thread_local std::function<void()> after_directory_listing;

// Called on the reading thread after read_dir resolved its path and before
// the directory is opened; tests use it to swap a link in at that moment.
// Empty by default.
extern thread_local std::function<void()> before_directory_open;

// Called on the reading thread after read_file resolved its path and noted
// the file found there, before the file is opened; tests use it to swap the
// file or one of its folders at that moment. Empty by default.
extern thread_local std::function<void()> before_file_open;

}  // namespace tvl::filesystem::detail
