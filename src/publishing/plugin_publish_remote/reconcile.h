#pragma once
// tvl::plugin_publish_remote reconciliation of a legacy record: asks the
// maker site, through the two read-only tools "get_upload_status" and
// "list_works" only, whether the record's open step took effect, and
// settles the record when the site proves it. Nothing is ever sent again.
//
// The IPC command `reconcile_plugin_publication` (argument `id`) is a later
// command group's: it hands over the file engine (its database) and the
// agent runtime's settings (the API key) and answers the outcome as a bare
// JSON text.
//
// Threads: blocking, network waits included; run it as the caller's task,
// never on the window thread. Locks: the database mutex only inside the
// record read and the settlement, never across a network call.

#include <span>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/preview.h"
#include "store/settings/settings.h"

namespace tvl::plugin_publish_remote {

// "verified": the remote state proves the record's outcome and the record
// shows it; "unconfirmed": nothing proven, the record is unchanged.
enum class ReconciliationOutcome : std::uint8_t { Verified, Unconfirmed };
std::span<const std::string_view> json_variants(ReconciliationOutcome);

// Records in no reconcilable position answer "unconfirmed" without any
// connection or key; the errors of loading, connecting, the remote steps
// (the uncertain-outcome error or Cancelled), the identity and safety
// decisions and the settlement are returned. `token` (the application's
// quit signal) abandons the remote steps.
Result<ReconciliationOutcome> reconcile_plugin_publication(const transaction::FileEngine& engine,
                                                           const settings::Settings& settings, std::string_view id,
                                                           const plugin_publish::MakerSite& site,
                                                           const runtime::CancellationToken& token = {});

}  // namespace tvl::plugin_publish_remote
