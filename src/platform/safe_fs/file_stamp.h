#pragma once
// A file as one status of it showed it: the same object (volume and inode),
// its size, and its modification and change times. A write changes the
// times and another file put in its place the object, so a later status
// that shows the same stamp shows the file as it was, as far as its times
// can tell. File times move in clock ticks, so whoever keeps a stamp adds
// its own rule for when that is enough (a change that lies before the tick
// the reading began in, a change settled for seconds).

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace tvl::safe_fs {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  // Whether `now` shows this same stamp.
  bool matches(const struct stat& now) const { return *this == of(now); }

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// Whether the time `a` lies strictly before `b` (a file time against the
// tick a reading began in, say).
inline bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace tvl::safe_fs
