// The publication page's commands over the older work-upload records: read
// one, list them a page at a time, and confirm an uncertain one from the
// maker site's own read-only answers. Nothing here sends a work again.
//
// The reads are database work on the blocking pool; the reconciliation
// reaches the maker site and runs in the command's task (it makes its own
// short database accesses and a cancellation token nothing cancels).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/runtime.h"
#include "ipc/commands/groups_impl.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish/records.h"
#include "publishing/plugin_publish_remote/reconcile.h"

namespace tvl::commands {
namespace {

// The maker site the records name and the reconciliation reaches: the one a
// test driver registered, else the build's. Not a state of the table: no
// process has to register it.
plugin_publish::MakerSite maker_site_of(const Call& c) {
  auto registered = c.state<plugin_publish::MakerSite>("site");
  return registered ? **registered : plugin_publish::MakerSite::configured();
}

}  // namespace

void register_plugin_publication_commands(Dispatcher& d) {
  d.add_async("reconcile_plugin_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    answer(c, plugin_publish_remote::reconcile_plugin_publication(*engine, agent->settings, id, maker_site_of(c)));
  });
  d.add_async("get_plugin_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto site = maker_site_of(c);
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugin_publish::PublicationRecord> {
             return plugin_publish::get_publication(TVL_TRY(file_engine(*s)).db(), id, site);
           }));
  });
  d.add_async("list_plugin_publications", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto before = TVL_ARG(c, c.optional_text("before"));
    const auto site = maker_site_of(c);
    answer(c, blocking(c, state,
                       [&](std::shared_ptr<AppServices> s) -> Result<std::vector<plugin_publish::PublicationRecord>> {
                         return plugin_publish::list_publications(TVL_TRY(file_engine(*s)).db(), before, site);
                       }));
  });
}

}  // namespace tvl::commands
