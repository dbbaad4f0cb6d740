#pragma once
// File helpers shared by the store's source files.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "store/encrypted_store/encrypted_store.h"
#include "base/error/error.h"

namespace tvl::encrypted_store::detail {

// private_file's checks; returns what lstat saw.
Result<struct stat> check_private_file(const std::filesystem::path& path, std::uintmax_t max_bytes);
// Reads at most max_bytes + 1 bytes of a file that check_private_file just
// accepted, refusing a different file at the same path. The caller wipes
// `out` when it held secret bytes.
Result<void> read_private(const std::filesystem::path& path, std::uintmax_t max_bytes, std::string& out,
                          const struct stat& checked);
// fsync of the directory open at `dir_fd` (`dir` names it in the error).
Result<void> sync_directory(int dir_fd, const std::filesystem::path& dir);
// Writes `bytes` to a new file `temp_name` beside `target` (exclusive, mode
// 600, synced), renames it over `target` and syncs the directory through
// `sync`. `renamed` tells whether the new file took the target's place, so
// that after a failure the caller knows which content the disk holds.
Result<void> replace_private(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view temp_name, const DirectorySync& sync, bool& renamed);

}  // namespace tvl::encrypted_store::detail
