// The offline preview of an unknown game folder.

#include "mods/game_identity/preview.h"

#include "mods/game_identity/evidence.h"
#include "mods/game_identity/records.h"
#include "mods/game_identity/snapshot.h"

namespace tvl::game_identity {

void json_write(json::Writer& w, const GameIdentityPreview& p) {
  w.begin_object();
  w.field("rootPath", p.root_path)
      .field("fingerprint", p.fingerprint)
      .field("localCandidate", p.local_candidate)
      .field("signals", p.signals)
      .field("suggestedQuery", p.suggested_query)
      .field("warnings", p.warnings);
  w.end_object();
}

Result<GameIdentityPreview> preview(const transaction::FileEngine& engine, std::string_view directory) {
  auto first = TVL_TRY(snapshot(engine, directory));
  // Identifies the root the snapshot returned rather than the directory text passed in, so the
  // candidate and the fingerprint describe the same folder.
  auto candidate = TVL_TRY(games::identify_game(engine.db(), first.root));
  // Taken after the identification; equal fingerprints show that the candidate belongs to the
  // content reported.
  const auto second = TVL_TRY(snapshot(engine, directory));
  if (second.fingerprint != first.fingerprint)
    return std::unexpected(invalid("Directory changed").keyed("identity.folder_changed", {}));
  std::string query = candidate.name + " game";
  // Applies the check search_with makes on its query, so a suggestion that is not empty passes it
  // there too. A candidate named "Foo" suggests "Foo game".
  if (!public_query(query)) query.clear();
  // The query had to be built earlier, because the candidate is moved from here.
  return GameIdentityPreview{first.root.native(),    std::move(first.fingerprint), std::move(candidate),
                             std::move(first.signals), std::move(query),           {std::string(kPreviewWarning)}};
}

}  // namespace tvl::game_identity
