#pragma once
// tvl::storage_location instance lock — one running application per folder.
//
// A start takes the lock of the control root before the control database
// opens, and the lock of the data folder once the data folder is chosen
// (when it is another folder), and holds both until the process ends. A
// second start on a folder that a running instance holds is refused at once
// with the keyed "instance.already_running", before it has changed
// anything: the control database would otherwise keep it waiting for its
// busy timeout and then say only that the database is locked.
//
// The lock is an advisory write lock on "<folder>/.tvl-instance.lock",
// taken on the open file description (F_OFD_SETLK): it belongs to the
// descriptor, so it ends with the process however the process ends (a
// crash included), it is never inherited by a child (close-on-exec, and
// children close every descriptor above the standard streams), and a
// second acquire within one process conflicts like one from another
// process. The file itself stays; only the lock on it counts.
//
// Thread safety: a value that owns one descriptor; move-only.

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace tvl::storage_location {

inline constexpr std::string_view kInstanceLockFile = ".tvl-instance.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& o) noexcept
      : fd_(o.release()), guard_fd_(std::exchange(o.guard_fd_, -1)), unguarded_(std::exchange(o.unguarded_, {})) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of `folder` (an existing directory), creating the lock
  // file when it is missing; never waits. Held elsewhere: Presented
  // "instance.already_running" naming the data folder the holder recorded
  // (else `folder`) as `path`. Every other refusal is Presented too, with
  // the path it is about and what to do, never a system error code:
  //   "instance.lock_not_file"    a link, folder, FIFO or other special
  //                               file in the lock file's place (a link
  //                               is not followed);
  //   "instance.lock_read_only"   the lock file cannot be opened to write;
  //   "instance.folder_read_only" `folder` cannot be written (a read-only
  //                               mount, or the file missing and the
  //                               folder refusing to make it);
  //   "instance.lock_failed"      any other failure of the file.
  // A file system that keeps no such locks (the lock call answers ENOLCK,
  // EOPNOTSUPP or EINVAL) gives a lock whose `unguarded()` names the file.
  // A second start on this machine is then told apart all the same (an
  // abstract socket of this user named by the lock file's identity stands
  // in for the lock): "instance.already_running" at once, as above. One
  // from another machine sharing the folder cannot be.
  static Result<InstanceLock> acquire(const std::filesystem::path& folder);

  // Whether this start holds the folder: by the lock, or, where the file
  // system refused it, by the stand-in.
  bool held() const { return fd_ >= 0 && (unguarded_.empty() || guard_fd_ >= 0); }
  // The lock file whose file system refused the lock; empty otherwise. A
  // second start on that folder from another machine cannot be told apart,
  // so the caller warns.
  const std::filesystem::path& unguarded() const { return unguarded_; }

  // Writes the data folder this instance runs on into the held lock file,
  // so that a second start on the control root can name it (the control
  // database that records it is this instance's alone). Best effort.
  void record(const std::filesystem::path& data_folder) const;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int release() { return std::exchange(fd_, -1); }
  int fd_ = -1;        // the lock file, open (and locked unless unguarded)
  int guard_fd_ = -1;  // the stand-in socket of an unguarded lock, if taken
  std::filesystem::path unguarded_;
};

// The refusal of a start on `folder`, held by a running instance.
AppError already_running(const std::filesystem::path& folder);

}  // namespace tvl::storage_location
