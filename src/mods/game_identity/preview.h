#pragma once
// tvl::game_identity preview — the local, offline first step of naming an
// unknown game folder: the admitted folder, its fingerprint and top-level
// signals, the registry's own identification, and the public query that the
// user may approve for a web search. Nothing leaves the machine here and
// nothing is written.
//
// Two snapshots frame the identification, so a folder that changes while it
// is identified is refused ("Directory changed"). A suggested query that
// fails the web-search rules is left empty rather than failing the preview.
//
// No lock of its own; `games::identify_game` takes the database mutex for
// its reads. Blocking; call from the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "games/games/games.h"

namespace tvl::game_identity {

// The one warning every preview carries.
inline constexpr std::string_view kPreviewWarning =
    "仅将你确认的公开搜索词发送给 Bing；本地名称信号留在本机。网页候选未经验证，不会自动关联适配包。";

struct GameIdentityPreview {
  std::string root_path;
  std::string fingerprint;
  games::GameCandidate local_candidate;
  std::vector<std::string> signals;
  std::string suggested_query;  // empty when the candidate's name is no usable query
  std::vector<std::string> warnings;
};
// {"rootPath","fingerprint","localCandidate","signals","suggestedQuery","warnings"}.
void json_write(json::Writer& w, const GameIdentityPreview& p);

// Snapshot errors (snapshot.h), identify_game's errors, Invalid
// "Directory changed".
Result<GameIdentityPreview> preview(const transaction::FileEngine& engine, std::string_view directory);

}  // namespace tvl::game_identity
