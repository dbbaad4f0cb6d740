#pragma once
// tvl::manager_publication::automatic preparation — one call turns an
// adapter package into a publication record the user can review: the source
// proven, the maker-site key read and bound, the account's plugin of the
// slug found over a connection pinned to that key, the version chosen, the
// listing written by the configured model, the publication copy rendered,
// the preview built with its snapshot and digest, and the record stored
// "intended" (or the record that already holds the same digest). Nothing is
// sent to the catalog: sending waits for the user's approval of the digest.
//
// Nothing is stored before the last step, which proves the source again
// and stores under that proof; every earlier failure leaves no record. The
// key never enters the preview: it is looked for in the preview's JSON
// right before storing, with the key configured at that moment, which must
// still be the key the preview is bound to.
//
// The IPC command `prepare_auto_manager_publication` (`draftId`, `slug`,
// with a token nothing cancels) and the agent's `PublicationFlow::prepare`
// (the tool call's token) are the two callers; they hand over the file
// engine, the agent runtime's settings and the configured maker site.
//
// Blocking: the source proofs, the catalog calls and the record creation
// run on the calling thread (the caller's task, never the window thread);
// the listing is raced against its time limit with the model request on
// the blocking pool. Locks: the source proofs take the write lock
// themselves, twice, and release it before they return; the caller holds
// neither the write lock nor the workflow lock.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "publishing/manager_publication/records.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish/source.h"
#include "publishing/publication_copy/generation.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication::automatic {

// The proven source as read once at the start of a preparation; never
// written anywhere.
struct SourceSnapshot {
  plugin_publish::PublicationSource source;
  plugin_publish::FilePair files;  // as read from the source
  plugins::GamePackage package;    // the two texts parsed under the proven slug

  // The reader handed to the source proofs: `plugins::parse_package` of the
  // files under `slug` (its error unchanged).
  static Result<SourceSnapshot> read(plugin_publish::PublicationSource source, std::string slug,
                                     plugin_publish::FilePair files);
};

// What a preparation needs besides its source, for the places where the
// application and a test differ.
struct PreparationContext {
  runtime::Runtime& runtime;  // the listing request's blocking pool
  plugin_publish::MakerSite site;
  publication_copy::GenerationOptions listing;  // its 75 s limit, the model client's back-off
};

// The "intended" record prepared from the committed draft `draft_id` or the
// installed package `slug` (exactly one), in this order; the first failure
// is returned and nothing is stored:
//   the token cancelled: Cancelled
//   both or neither source: Invalid "请选择一个已提交草稿或已安装的插件" (nothing
//     proven, nothing connected); the proof's or the package's error
//   `configured_key`'s error; no usable key: Denied "请先在设置中配置 Brennix API Key"
//   the binding (`CredentialBinding::from_key`), the connection pinned to
//     the key (`connect_with_key`), `owned_slug`, `higher_confirmed_version`
//     and `published_version`: their errors
//   the listing (`publication_copy::generate_with_deadline`): its errors,
//     Cancelled and the time limit's Other among them; then Cancelled
//   `render_files`, `checked_digest`, the preview's JSON: their errors
//   the key now configured no longer the bound one: `CredentialBinding::check`'s
//     error; the key anywhere in the preview's JSON: Denied "插件发布预览包含 Brennix凭据"
//   `with_current_source` (its checks, then Cancelled) and `create`.
// The version is the manifest's over the floor: the highest version this
// application completed for the owned plugin when above its catalog
// version, else the catalog version, else none (a first release).
Result<PublicationRecord> prepare_automatic(const std::optional<std::string>& draft_id,
                                            const std::optional<std::string>& slug,
                                            const transaction::FileEngine& engine,
                                            const settings::Settings& settings,
                                            const runtime::CancellationToken& token,
                                            const PreparationContext& context);

}  // namespace tvl::manager_publication::automatic
