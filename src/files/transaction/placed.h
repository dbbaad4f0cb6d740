#pragma once
// Files the apply wrote and renamed into place, with the digest of what it
// wrote: a snapshot's stored copies are read again by the restore that
// follows, and a restored tree by the next snapshot, while nothing about
// them has changed since the apply made them.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/safe_fs/file_stamp.h"

namespace tvl::transaction {

// Keeps `digest` for the file at `path`, which the apply has just renamed
// there, with `placed` (the status of its open payload after the rename).
// Kept only when that status's modification time lies before the clock
// tick `now` was read in (the coarse clock file times come from, read
// before the status): any later write to the file then moves it.
void keep_placed(const std::filesystem::path& path, const struct stat& placed, const struct timespec& now,
                 const std::string& digest);

// The digest kept for `path` while it still shows `stamp` (volume, inode,
// size, modification and change times as when it was placed); none
// otherwise.
std::optional<std::string> placed_digest(const std::filesystem::path& path, const safe_fs::FileStamp& stamp);

}  // namespace tvl::transaction
