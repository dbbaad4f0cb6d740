#pragma once
// tvl::manager_publication publishing — the one road that sends a
// publication to the maker's catalog. Every check that can refuse runs
// before the claim; the claim makes the record "pending" before the first
// byte goes out; the answer makes it "completed", "error" or "unknown"; a
// task that ends while it is pending leaves it "unknown" (the pending
// guard); an unknown outcome is looked up once among the account's own
// plugins, for a bounded time, and never sent again.
//
// Three stages: the outer checks (`publish_approved`: the approved record,
// a completed one answered as it is, no pixel cover, a preview of the
// current flow, the source still current, then the connection bound to the
// preview's key), `automatic::publish_with` (the key still the bound one,
// the account's plugin of the slug as the target needs it) and `send`
// (claim, call, outcome), after which `publish_with` runs the confirmation.
//
// The outcome by the call's failure: a refusal of the catalog (NotFound,
// Invalid, Denied, Conflict) and a failure the transport marks as certainly
// unsent make the record "error" and are the flow's error; any other
// failure (network, time-out, cancellation, an answer that cannot be
// verified) makes it "unknown" and is dropped.
//
// The IPC command `publish_manager_publication` (id, digest, confirmation)
// compares the confirmation word, approves the digest on the blocking pool
// (approval.h) and then runs `publish_approved` with the agent runtime's
// settings and a token nothing cancels. The agent's publish tool does the
// same for the record it prepared.
//
// Blocking: network waits on the caller's task; the source proofs, the
// claim and the transitions in between take the write lock and the
// database mutex for their own short steps, never across a network wait.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_remote/remote.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication {

// How long the confirmation of an unknown outcome may look; tests shorten it.
struct SendLimits {
  std::chrono::milliseconds confirmation = std::chrono::seconds(10);
};

// The outer checks, then `automatic::publish_with` over a connection made
// with the preview's bound key. Cancelled when the token has fired; the
// refusals of `approved`; a completed record is returned at once with
// nothing sent; a listing with a pixel cover: Conflict
// "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面"; a preview without
// snapshot: Conflict "请使用最新流程重新预览此插件发布" (before any connection);
// the source proof's refusals; the binding's connection errors.
Result<PublicationRecord> publish_approved(std::string_view id, std::string_view digest,
                                           const transaction::FileEngine& engine, const settings::Settings& settings,
                                           const runtime::CancellationToken& token,
                                           const plugin_publish::MakerSite& site, const SendLimits& limits = {});

// Claims the approved `record` (`owned` is the account's plugin of its
// slug, if any; `binding` the preview's), calls the publish tool over
// `remote` and records the outcome (see the top). The final record: a
// matching receipt "completed", an unknown outcome "unknown"; the call's
// error for a refusal or an unsent failure ("error" recorded); the claim's
// refusal with nothing claimed or sent; a failed transition's error, the
// guard leaving the record "unknown".
Result<PublicationRecord> send(const transaction::FileEngine& engine, const settings::Settings& settings,
                               const Remote& remote, const PublicationRecord& record, std::string_view binding,
                               const std::optional<PublishedPlugin>& owned, const runtime::CancellationToken& token,
                               const plugin_publish::MakerSite& site);

namespace automatic {

// The key still the preview's (`CredentialBinding::check`, the key dropped
// at once), the account's plugin of the slug (`owned_slug`), the target's
// rule (a first release: none owned; a release: the owned plugin is the
// target's, at the preview's remote version and the snapshot's release;
// else Conflict "Brennix插件归属或最新版本已更改，请重新预览"), then `send`. An
// unknown outcome, the token not fired, is then confirmed with
// `confirm_with` within `limits.confirmation`; a confirmed record is the
// result, anything else of the confirmation leaves the unknown one.
Result<PublicationRecord> publish_with(const transaction::FileEngine& engine, const settings::Settings& settings,
                                       const Remote& remote, const PublicationRecord& record,
                                       const runtime::CancellationToken& token,
                                       const plugin_publish::MakerSite& site, const SendLimits& limits = {});

}  // namespace automatic
}  // namespace tvl::manager_publication
