#pragma once
// tvl::install::library payload cache: the extracted members of a library
// archive in "<payload location>/<sha256>", built once through a hidden
// ".build_<hex>" directory and an atomic rename, and proven again on every
// use to hold exactly the scan's verified members, byte for byte, with no
// extra file, directory or link. A cache that fails is never repaired.
//
// No lock of its own: planning calls `materialize` under the file engine's
// write lock, so two plans never build one cache at once. Blocking.

#include <filesystem>
#include <map>
#include <string>

#include "base/error/error.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

struct Entry;
struct ArchiveScan;

// Relative path of each regular file in the cache -> its SHA-256.
using CacheFiles = std::map<std::string, std::string>;

// The cache directory of an archive entry.
std::filesystem::path cache_directory(const Entry& entry);

// Builds the cache when missing, then proves it.
Result<CacheFiles> materialize(const transaction::FileEngine& engine, const Entry& entry, const ArchiveScan& scan,
                               const runtime::CancellationToken& cancel);

// Conflict "模组库缓存载荷含未验证的文件、目录或链接", "模组库缓存文件大小已变化"
// or "模组库缓存载荷缺少已验证的文件或目录" when the directory is not exactly
// the scan's content.
Result<CacheFiles> validate_cache(const std::filesystem::path& directory, const ArchiveScan& scan,
                                  const runtime::CancellationToken& cancel);

}  // namespace tvl::install::library
