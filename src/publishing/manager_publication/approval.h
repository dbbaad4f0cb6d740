#pragma once
// tvl::manager_publication approval — the local steps around the user's
// approval. Every step that uses a record proves its source again from
// disk (`with_current_source`): the proven source, slug and files must
// still be what the preview describes and the listing must still carry the
// game's name, and the step's own work runs while the proof's file write
// lock is held. `approve_publication` records the approved digest;
// `claim_checked` moves an approved record to "pending" just before it goes
// over the wire.
//
// The sending flow that calls the claim, the check before it connects and
// the automatic preparation's body are the automatic publication's (a
// later module's); they use `with_current_source` with bodies of their own.
//
// Locks: the proof's `transaction::WRITE_LOCK` first, held across the body;
// the database mutex inside it from "BEGIN IMMEDIATE" to the commit.
// Callers hold neither, nor the workflow lock. Blocking: the blocking pool
// (approval) or the sending task (the claim).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/records.h"
#include "publishing/plugin_publish/provenance.h"
#include "publishing/plugin_publish/source.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication {

// The checks of a freshly proven source against `preview`, in order: the
// same source (every field), the same slug, and the same files (with a
// snapshot only their hashes, against `sourceSha256`; without one, every
// field); each else `stale()`. Then, with a listing, the game name of the
// proven adapter.json (`gameName`, else `name`; a Json error when it does
// not read) must be one of its tags (`require_game_tag`'s errors).
Result<void> check_current(const PublicationPreview& preview, const plugin_publish::PublicationSource& source,
                           std::string_view slug, const plugin_publish::FilePair& files);

// Proves the preview's source with the proof of its kind (its errors pass
// through), runs `check_current`, then `body(source, slug, files)`, all
// under the proof's write lock. `body` returns a Result.
template <typename F>
auto with_current_source(const transaction::FileEngine& engine, const PublicationPreview& preview, F&& body)
    -> std::invoke_result_t<F, plugin_publish::PublicationSource, std::string, plugin_publish::FilePair> {
  using R = std::invoke_result_t<F, plugin_publish::PublicationSource, std::string, plugin_publish::FilePair>;
  auto checked = [&](plugin_publish::PublicationSource source, std::string slug,
                     plugin_publish::FilePair files) -> R {
    if (auto ok = check_current(preview, source, slug, files); !ok) return std::unexpected(std::move(ok).error());
    return std::forward<F>(body)(std::move(source), std::move(slug), std::move(files));
  };
  if (const auto* draft = preview.source.draft()) {
    return plugin_publish::with_draft_source(engine, draft->draft_id, checked);
  }
  return plugin_publish::with_installed_source(engine, preview.source.installed()->slug, checked);
}

// A listing with a legacy pixel cover: Conflict
// "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面" (approval and sending).
Result<void> refuse_pixel_cover(const PublicationPreview& preview);

// Records the approval of record `id` by `digest`: the record must be
// "intended" with exactly that preview digest (else `stale()`), its
// listing without a legacy pixel cover (else Conflict
// "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面"), its source still
// current; then, in an immediate transaction that finds the record
// unchanged (else `stale()`), the digest is written once: approving an
// approved record writes nothing. The record as read back.
Result<PublicationRecord> approve_publication(const transaction::FileEngine& engine, std::string_view id,
                                              std::string_view digest, const plugin_publish::MakerSite& site);

// What the sending flow hands the claim.
struct ClaimCredentials {
  std::string binding;  // the preview snapshot's credential binding
  settings::Settings settings;
  runtime::CancellationToken token;
};

// Moves `record` (approved, as the sending flow loaded it) to "pending":
// the source still current, the configured key still of `binding`
// (CredentialBinding::check; the key is dropped at once), the token not
// cancelled (Cancelled), then in an immediate transaction the record
// unchanged (`stale()`) and `check_duplicate` with `owned` passing. The
// pending record as read back.
Result<PublicationRecord> claim_checked(const transaction::FileEngine& engine, const PublicationRecord& record,
                                        const std::optional<PublishedPlugin>& owned,
                                        const ClaimCredentials& credentials, const plugin_publish::MakerSite& site);

}  // namespace tvl::manager_publication
