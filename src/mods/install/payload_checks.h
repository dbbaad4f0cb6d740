#pragma once
// tvl::install payload and plan checks: whether a requested payload may be
// installed at all, whether every copy of a built plan reads the verified
// payload and nothing else, and whether the plan fits on the install volume.
//
// Take no lock of their own. Planners run the source and space checks under
// the file engine's write lock, after building the plan and before storing
// it, and the payload check before the lock.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/error/error.h"
#include "files/transaction/records.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install {

struct InstallRequest;

// Verified SHA-256 of each extracted file, keyed by its absolute,
// normalised path (the staging root joined with the safe-joined member
// path), the form the plan's copy sources take.
using SourceMap = std::map<std::filesystem::path, std::string>;

// The payload's canonical path: a plain file inside "downloads" or
// "staging", not a fragment, quarantined file, cache metadata or an archive
// of the game's mod library.
Result<std::filesystem::path> artifact(const transaction::FileEngine& engine, const InstallRequest& request);

// Every copy reads the payload (no map) or a file of the map, with the
// digest recorded for it. Conflict otherwise.
Result<void> validate_payload_sources(const transaction::FilePlan& plan, const std::filesystem::path& payload,
                                      const std::string& payload_sha256, const std::optional<SourceMap>& sources);

// The copied bytes plus 4096 per copy fit in the space available at the
// install root's nearest existing ancestor.
Result<void> require_install_space(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                                   const std::filesystem::path& install_root,
                                   const runtime::CancellationToken& token);

// Every folder the operations write in takes new entries from this user: the
// folder of each copy's target and of each move's source, or the nearest
// ancestor that exists where the apply would create the rest. Denied
// "无法写入文件夹: {path}…", keyed "install.folder_not_writable" with the first
// folder that does not (no write or search permission for the effective
// ids, or a read-only file system), so the install is refused before a
// plan is built (whose space check would call a read-only drive full)
// instead of failing at apply; another failure of the check is an Io error.
Result<void> require_writable_targets(std::span<const transaction::FileOp> ops, const runtime::CancellationToken& token);

}  // namespace tvl::install
