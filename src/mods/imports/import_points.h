#pragma once
// tvl::imports points — named places in the planning of an import where a
// test changes the world under it (appends to the source mid-copy, edits
// the scratch file before the plan is stored), to prove that the import
// notices. A hook is installed for the calling thread only and only while
// its guard lives; without one reaching a point does nothing. Nothing in
// the product installs a hook.

#include <functional>
#include <string_view>

namespace tvl::imports::import_points {

// One 64 KiB chunk of the source was copied into the scratch file.
inline constexpr std::string_view kAfterCopyChunk = "after_copy_chunk";
// The source was read whole (copied, hashed and, for a tar, walked) and
// found unchanged, before the write lock is taken to prove it again.
inline constexpr std::string_view kAfterRead = "after_read";
// The copy is verified and both locks but IMPORT_LOCK are released; the
// plan is about to be stored.
inline constexpr std::string_view kBeforePlan = "before_plan";

using Hook = std::function<void(std::string_view point)>;

class ScopedHook {
 public:
  explicit ScopedHook(Hook hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook previous_;
};

// Calls the calling thread's hook, if any.
void reach(std::string_view point);

}  // namespace tvl::imports::import_points
