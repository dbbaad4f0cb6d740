// The publication page's commands. Over the older work-upload records:
// read one, list them a page at a time, and confirm an uncertain one from
// the maker site's own read-only answers; nothing here sends a work again.
// Over the catalog publications: read one, list them a page at a time,
// list one page of the plugins the user's own account has in the catalog,
// prepare one (the listing written by the configured model) for the user to
// review, send an approved one (only with the page's confirmation word,
// approved on the blocking pool first), settle an unknown one from the
// account's own plugins, and, once the account shows that an unknown first
// publication never arrived, mark it as not published at the user's word.
//
// The record reads are database work on the blocking pool; what reaches the
// maker site runs in the command's task (with its own short database
// accesses and a cancellation token nothing cancels).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdint>

#include "agent/runtime/runtime.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/publication_confirmation.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/preparation.h"
#include "publishing/manager_publication/publishing.h"
#include "publishing/manager_publication/reconciliation.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_remote/remote.h"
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
    answer(c, plugin_publish_remote::reconcile_plugin_publication(*engine, agent->settings, id, maker_site_of(c),
                                                                          c.quit_token()));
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

void register_manager_publication_commands(Dispatcher& d) {
  d.add_async("list_my_manager_plugins", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto limit = TVL_ARG(c, c.optional_typed<std::uint32_t>("limit")).value_or(20);
    auto offset = TVL_ARG(c, c.optional_typed<std::uint32_t>("offset")).value_or(0);
    // The page bound comes before any key is read or connection made.
    if (limit < 1 || limit > 100) return c.reject_error(AppError::invalid("每页可查询 1–100 个插件"));
    const runtime::CancellationToken token = c.quit_token();
    auto transport = manager_publication::remote::Transport::connect(agent->settings, token, maker_site_of(c));
    if (!transport) return c.reject_error(transport.error());
    answer(c, manager_publication::own_page(*transport, token, limit, offset));
  });
  d.add_async("reconcile_manager_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    answer(c, manager_publication::reconcile_publication(*engine, agent->settings, id, maker_site_of(c),
                                                                 c.quit_token()));
  });
  d.add_async("mark_manager_publication_unpublished", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    answer(c, manager_publication::mark_unpublished(*engine, agent->settings, id, maker_site_of(c), c.quit_token()));
  });
  d.add_async("publish_manager_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    auto digest = TVL_ARG(c, c.text("digest"));
    auto confirmation = TVL_ARG(c, c.text("confirmation"));
    // Before anything is read, approved or sent: the page sends the word
    // only once the user confirmed the target and the exact texts.
    if (confirmation != kPublicationConfirmation) {
      return c.reject_error(AppError::denied("发布管理器插件需要确认目标和文件原文"));
    }
    const auto site = maker_site_of(c);
    auto approved =
        blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<manager_publication::PublicationRecord> {
          return manager_publication::approve_publication(TVL_TRY(file_engine(*s)), id, digest, site);
        });
    if (!approved) return c.reject_error(approved.error());
    const auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    // Quitting abandons the remote steps; a send whose outcome is then
    // unknown is only reconciled later, never sent again.
    const runtime::CancellationToken token = c.quit_token();
    answer(c, manager_publication::publish_approved(id, digest, *engine, agent->settings, token, site));
  });
  d.add_async("prepare_auto_manager_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    // Passed on as given: the preparation itself requires exactly one.
    auto draft_id = TVL_ARG(c, c.optional_text("draftId"));
    auto slug = TVL_ARG(c, c.optional_text("slug"));
    const auto engine = file_engine(*state);
    if (!engine) return c.reject_error(engine.error());
    const runtime::CancellationToken token = c.quit_token();
    const manager_publication::automatic::PreparationContext context{engine->env().runtime(), maker_site_of(c), {}};
    answer(c, manager_publication::automatic::prepare_automatic(draft_id, slug, *engine, agent->settings, token,
                                                                context));
  });
  d.add_async("get_manager_publication", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto site = maker_site_of(c);
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<manager_publication::PublicationRecord> {
             return manager_publication::get_publication(TVL_TRY(file_engine(*s)).db(), id, site);
           }));
  });
  d.add_async("list_manager_publications", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto before = TVL_ARG(c, c.optional_text("before"));
    const auto site = maker_site_of(c);
    answer(c,
           blocking(c, state,
                    [&](std::shared_ptr<AppServices> s) -> Result<std::vector<manager_publication::PublicationRecord>> {
                      return manager_publication::list_publications(TVL_TRY(file_engine(*s)).db(), before, site);
                    }));
  });
}

}  // namespace tvl::commands
