// The digests of files the apply placed (placed.h).

#include "files/transaction/placed.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tvl::transaction {

namespace {

// Every apply's copies pass through the memo, which lives as long as the
// process, at about 250 bytes a file: it keeps the files placed last, in
// two generations of at most this many each (the older one dropped when
// the newer fills), so that a restore of a large tree still finds most of
// the snapshot it follows, and the next snapshot most of its restore.
constexpr std::size_t kMostPlaced = std::size_t{1} << 15;

using Kept = std::unordered_map<std::string, std::pair<safe_fs::FileStamp, std::string>>;

struct PlacedMemo {
  std::mutex mutex;
  Kept kept;
  Kept older;
};

PlacedMemo& memo() {
  static PlacedMemo m;
  return m;
}

}  // namespace

void keep_placed(const std::filesystem::path& path, const struct stat& placed, const struct timespec& now,
                 const std::string& digest) {
  // A write in the tick the payload was written in, or after the status,
  // could leave the modification time as it is: it must lie before `now`.
  // A one-link regular file only, as the readings that take it prove it.
  if (!S_ISREG(placed.st_mode) || placed.st_nlink != 1 || !safe_fs::earlier(placed.st_mtim, now)) return;
  auto& m = memo();
  std::lock_guard lock(m.mutex);
  if (m.kept.size() >= kMostPlaced && !m.kept.contains(path.native())) {
    m.older = std::move(m.kept);
    m.kept = Kept();
  }
  m.kept.insert_or_assign(path.native(), std::pair{safe_fs::FileStamp::of(placed), digest});
}

std::optional<std::string> placed_digest(const std::filesystem::path& path, const safe_fs::FileStamp& stamp) {
  auto& m = memo();
  std::lock_guard lock(m.mutex);
  // The newer generation first: a file placed again is there with its
  // last stamp, and an older stamp of it can only match a file unchanged
  // since then.
  for (const Kept* kept : {&m.kept, &m.older}) {
    auto it = kept->find(path.native());
    if (it == kept->end()) continue;
    if (!(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }
  return std::nullopt;
}

}  // namespace tvl::transaction
