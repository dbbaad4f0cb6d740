#pragma once
// tvl::game_actions::review evidence — what a reviewed action measures of a
// path so that its commit can prove the path still names the same object:
// the no-follow identity of a folder or file, and for a launch program its
// identity with the SHA-256 of its whole content.
//
// No locks; reads the file system only (the program is read in full, with
// no size limit). Blocking; call from the blocking pool.

#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::game_actions::review {

// The identity of the object at `path`, reached through its parent without
// following links. Conflict "无法核对路径对象: {display path}" when nothing is
// there (or its parent is missing); other errors pass through.
Result<safe_fs::FileIdentity> required_identity(const std::filesystem::path& path);

struct ProgramEvidence {
  safe_fs::FileIdentity identity;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const ProgramEvidence&) const = default;
};
// The digest form: [identity, sha256].
void json_write(json::Writer& w, const ProgramEvidence& e);

// The program's identity and content hash: opened as a regular file without
// following links; Conflict "游戏或操作目标在审批期间已变化，请重新确认" when the
// object changed while it was hashed.
Result<ProgramEvidence> program_evidence(const std::filesystem::path& program);

}  // namespace tvl::game_actions::review
