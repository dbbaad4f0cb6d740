#pragma once
// Private helpers of the safe_fs module.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/safe_fs/safe_fs.h"

struct stat;

namespace tvl::safe_fs::detail {

// The result of a call given `path`, its I/O error told as a failure of
// that path (`AppError::about`): the names inside the walk mean nothing to
// the user, the path they asked about does.
template <typename T>
Result<T> named(Result<T> r, const std::filesystem::path& path) {
  if (!r) return std::unexpected(std::move(r).error().about(path));
  return r;
}

// Io error with the OS error number and the call and the name or path it
// was given.
AppError os_error(int err, error::IoContext what);

// The plain names of an absolute path; invalid_path for a relative path or
// any "..".
Result<std::vector<std::string>> absolute_names(const std::filesystem::path& path);

// A name usable as a C string: an embedded NUL byte is EINVAL, as the
// kernel would report for a name it could see whole.
Result<const char*> c_name(const std::string& name);

// The entry's own type from a directory record; DT_UNKNOWN (and any type
// the record does not tell) is asked of fstatat without following links.
// ENOENT from fstatat is returned as an error with that number.
Result<EntryType> classify(int dir, const char* name, unsigned char d_type);

// The identity a stat result gives (no birth time), or none when the object
// is not a directory or a singly linked regular file.
std::optional<FileIdentity> identity_from_stat(const struct stat& st);

// An Io error of the walk, naming the path.
AppError walk_error(const std::filesystem::path& path, int err);

}  // namespace tvl::safe_fs::detail
