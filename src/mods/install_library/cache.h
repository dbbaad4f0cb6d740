#pragma once
// tvl::install::library payload cache: the extracted members of a library
// archive in "<payload location>/<sha256>", built once through a hidden
// ".build_<hex>" directory and an atomic rename, and proven again on every
// use to hold exactly the scan's verified members, byte for byte, with no
// extra file, directory or link. A cache that fails is never repaired.
//
// No lock of its own: planning calls `materialize` under the file engine's
// write lock, so two plans never build one cache at once. Blocking.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/error/error.h"
#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}
namespace tvl::mod_library {
struct HeldArchive;
}

namespace tvl::install::library {

struct Entry;
struct ArchiveScan;

// Relative path of each regular file in the cache -> its SHA-256.
using CacheFiles = std::map<std::string, std::string>;

// The cache directory of an archive entry.
std::filesystem::path cache_directory(const Entry& entry);

// Builds the cache when missing, then proves it. With `held`, the archive
// the planning holds: while it stays that unchanged file, its digest and
// the scan's pass over it are not read again by the extraction, nor is the
// archive copied again when `copy` is the private copy made of it after
// that hash began (see archive::KnownArchive::copy).
Result<CacheFiles> materialize(const transaction::FileEngine& engine, const Entry& entry, const ArchiveScan& scan,
                               const runtime::CancellationToken& cancel,
                               const mod_library::HeldArchive* held = nullptr,
                               const archive::archive_extract::Snapshot* copy = nullptr);

// A file the caller has just written: the digest of the bytes it wrote and
// the file as the writer left it.
struct WrittenFile {
  std::string sha256;
  archive::WrittenStamp stamp;
};
// Relative path (as in CacheFiles) → the file written there.
using WrittenFiles = std::map<std::string, WrittenFile>;

// Conflict "模组库缓存载荷含未验证的文件、目录或链接", "模组库缓存文件大小已变化"
// or "模组库缓存载荷缺少已验证的文件或目录" when the directory is not exactly
// the scan's content. With `written`, a file found as its writer left it
// (same identity, size and times) is taken at the digest it was written
// with instead of being read again; every other check stands.
Result<CacheFiles> validate_cache(const std::filesystem::path& directory, const ArchiveScan& scan,
                                  const runtime::CancellationToken& cancel, const WrittenFiles* written = nullptr);

// Relative path of each file the scan lists (as in CacheFiles) → its size.
Result<std::map<std::string, std::uint64_t>> listed_sizes(const ArchiveScan& scan);

}  // namespace tvl::install::library
