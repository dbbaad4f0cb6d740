#pragma once
// tvl::mod_library crash points — the named places in the ingest where a
// crash test stops the process, to prove that repeating the ingest
// completes what was left. A hook is installed for the calling thread only
// and only while its guard lives; without one reaching a point does
// nothing. Nothing in the product installs a hook; the test programs'
// overrides (TVL_TEST_FILING_STOP_AT) install one for every thread of the
// process with `set_process_hook`, since a filing runs on the blocking pool.

#include <string_view>

namespace tvl::mod_library::crash_points {

// The pending row is committed; no file of the entry exists yet.
inline constexpr std::string_view kAfterPendingCommit = "after_pending_commit";
// The temporary copy is complete and flushed; not yet renamed into place.
inline constexpr std::string_view kAfterTemporaryCopy = "after_temporary_copy";
// The archive is whole and verified under its final name in the library;
// the row is still pending and the catalog still names the download.
inline constexpr std::string_view kAfterArchivePublished = "after_archive_published";

// The start-up filing has read the first piece of a recorded download's
// archive while proving it (before it takes the write lock).
inline constexpr std::string_view kWhileHashing = "while_hashing";

using Hook = void (*)(std::string_view point);

class ScopedHook {
 public:
  explicit ScopedHook(Hook hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook previous_;
};

// Installs `hook` for every thread, for the rest of the process (none
// removes it). Called once, before start-up, by the test programs only.
void set_process_hook(Hook hook);

// Calls the calling thread's hook, if any, then the process's.
void reach(std::string_view point);

}  // namespace tvl::mod_library::crash_points
