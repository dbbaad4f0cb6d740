// The digests of files the apply placed (placed.h).

#include "files/transaction/placed.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tvl::transaction {

namespace {

// Past this many files the memo starts again: a restore of a large tree
// follows its snapshot, and the next snapshot its restore.
constexpr std::size_t kMostPlaced = std::size_t{1} << 17;

struct PlacedMemo {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<safe_fs::FileStamp, std::string>> kept;
};

PlacedMemo& memo() {
  static PlacedMemo m;
  return m;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void keep_placed(const std::filesystem::path& path, const struct stat& placed, const struct timespec& now,
                 const std::string& digest) {
  // A write in the tick the payload was written in, or after the status,
  // could leave the modification time as it is: it must lie before `now`.
  // A one-link regular file only, as the readings that take it prove it.
  if (!S_ISREG(placed.st_mode) || placed.st_nlink != 1 || !earlier(placed.st_mtim, now)) return;
  auto& m = memo();
  std::lock_guard lock(m.mutex);
  if (m.kept.size() >= kMostPlaced && !m.kept.contains(path.native())) m.kept.clear();
  m.kept.insert_or_assign(path.native(), std::pair{safe_fs::FileStamp::of(placed), digest});
}

std::optional<std::string> placed_digest(const std::filesystem::path& path, const safe_fs::FileStamp& stamp) {
  auto& m = memo();
  std::lock_guard lock(m.mutex);
  auto it = m.kept.find(path.native());
  if (it == m.kept.end() || !(it->second.first == stamp)) return std::nullopt;
  return it->second.second;
}

}  // namespace tvl::transaction
