#pragma once
// Private helpers of the snapshot module.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/safe_fs/file_stamp.h"

namespace tvl::snapshot::detail {

// `path` with the leading components of `root` removed; none when `path`
// does not lie strictly below `root`.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// True when `path` is one of `excluded` or lies below one of them.
bool under_any(const std::filesystem::path& path, std::span<const std::filesystem::path> excluded);

using safe_fs::FileStamp;

// How long ago a file's last change must lie for what was read of it to be
// kept by its stamp: file times move in clock ticks, so a write within the
// tick of an earlier one could leave them as they were.
inline constexpr std::int64_t kSettledSeconds = 2;

// What was read of files, by path, with the stamp each showed then; found
// only while the file shows that same stamp. Past kMost files it starts
// again. Safe to share between threads.
template <typename Value, std::size_t kMost>
class StampMemo {
 public:
  std::optional<Value> find(const std::filesystem::path& path, const FileStamp& stamp) const {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(path.native());
    if (it == kept_.end() || !(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::filesystem::path& path, const FileStamp& stamp, Value value) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMost && !kept_.contains(path.native())) kept_.clear();
    kept_.insert_or_assign(path.native(), std::pair<FileStamp, Value>{stamp, std::move(value)});
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<FileStamp, Value>> kept_;
};

}  // namespace tvl::snapshot::detail
