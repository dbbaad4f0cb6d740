// Diagnostics commands: one page of a game's declared logs, or of its
// diagnosis, from the paged sessions the diagnostics component registers,
// under the page's own scope. Nothing cancels the token a call passes: the
// page ends a session early only through `page.cancel`.
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "platform/runtime/cancellation.h"

namespace tvl::commands {
namespace {

constexpr std::string_view kScope = "desktop";

}  // namespace

void register_diagnostics_commands(Dispatcher& d) {
  d.add_async("diagnose_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto sessions = TVL_ARG(c, c.state<diagnostics::paging::DiagnosisPageSessions>("sessions"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto options = TVL_ARG(c, c.optional_typed<diagnostics::ReadOptions>("options"));
    // Registered by the diagnostics component with the analyzers of this
    // start-up; without them a diagnosis carries no analyzer findings.
    auto services = c.state<diagnostics::paging::DiagnosisServices>("services");
    const diagnostics::paging::DiagnosisServices none;
    const auto& with = services ? **services : none;
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<diagnostics::Diagnosis> {
             const runtime::CancellationToken token;
             return diagnostics::paging::diagnose_game_page(*sessions, TVL_TRY(file_engine(*s)), game_id,
                                                            options.value_or(diagnostics::ReadOptions{}), kScope,
                                                            token, with);
           }));
  });
  d.add_async("read_logs", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto sessions = TVL_ARG(c, c.state<diagnostics::paging::LogPageSessions>("sessions"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto options = TVL_ARG(c, c.optional_typed<diagnostics::ReadOptions>("options"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<diagnostics::LogReport> {
             const runtime::CancellationToken token;
             return diagnostics::paging::read_logs_page(*sessions, TVL_TRY(file_engine(*s)), game_id,
                                                        options.value_or(diagnostics::ReadOptions{}), kScope, token);
           }));
  });
}

}  // namespace tvl::commands
