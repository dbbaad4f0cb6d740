#pragma once
// tvl::fomod preview: an archive carrying a FOMOD installer verified,
// extracted into a private directory "staging/fomod-previews/<uuid>", its
// one configuration read back within bounds, proven to be the verified
// member, and read into a `FomodPreview`. The subdirectory is removed at
// the end of every call, whatever its outcome; nothing is written to the
// database.
//
// Takes no file-engine lock: it reads the user's file and writes only its
// own subdirectory, so it may run beside other work. Blocking (hashing,
// 7-Zip); run it on the blocking pool.

#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "mods/fomod/records.h"

namespace tvl::archive {
struct VerifiedExtraction;
}
namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::fomod {

// preview_cancellable with a token nothing cancels.
Result<FomodPreview> preview(const transaction::FileEngine& engine, const std::filesystem::path& artifact_path);

// The artifact must be a regular file inside "downloads", "staging" or the
// mod library ("Mods"), reached without a link on the way (checked before the path is made
// canonical); the canonical path is the preview's `artifactPath`.
Result<FomodPreview> preview_cancellable(const transaction::FileEngine& engine,
                                         const std::filesystem::path& artifact_path,
                                         const runtime::CancellationToken& cancel);

// On an extraction the caller holds (its staged members below `root`):
// the configuration found among the members, read (at most 256 KiB) without
// following links, and checked against the digest the extraction recorded
// (Conflict "FOMOD 配置已变化，请重新扫描归档").
Result<FomodPreview> preview_extracted(const archive::VerifiedExtraction& extraction,
                                       const std::filesystem::path& root,
                                       const std::filesystem::path& artifact_path,
                                       const std::string& artifact_sha256);

}  // namespace tvl::fomod
