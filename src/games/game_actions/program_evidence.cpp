// Identities and program evidence of reviewed game actions.

#include "games/game_actions/program_evidence.h"

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "games/game_actions/review.h"
#include "platform/util/util.h"

namespace tvl::game_actions::review {

// Measures a path so that two readings can be compared. required_identity turns an absent object
// into an error, and program_evidence hashes a file between two identity readings that must agree.
Result<safe_fs::FileIdentity> required_identity(const std::filesystem::path& path) {
  auto id = TVL_TRY(safe_fs::platform::identity(path));
  if (!id)
    return std::unexpected(AppError::conflict(fmt::format("无法核对路径对象: {}", paths::display_path(path)))
                               .keyed("game.path_unverifiable", {{"path", paths::display_path(path)}}));
  return *id;
}

void json_write(json::Writer& w, const ProgramEvidence& e) {
  w.begin_array();
  w.value(e.identity);
  w.value(e.sha256);
  w.end_array();
}

Result<ProgramEvidence> program_evidence(const std::filesystem::path& program) {
  const auto before = TVL_TRY(required_identity(program));
  std::string sha;
  {
    // The hash comes from the opened file, the identities from the path. Reading the path again
    // after the block reveals a file that was put in its place meanwhile, whose hash would not
    // belong to `before`.
    auto fd = TVL_TRY(safe_fs::platform::open_regular(program));
    sha = TVL_TRY(util::sha256_reader(fd.get()));
  }
  const auto after = TVL_TRY(required_identity(program));
  TVL_TRY(require_same(before, after));
  return ProgramEvidence{before, std::move(sha)};
}

}  // namespace tvl::game_actions::review
