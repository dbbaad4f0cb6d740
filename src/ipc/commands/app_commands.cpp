// The application's own commands: onboarding progress, storage relocation,
// the updater, the interface language and what the first screen shows.
//
// The onboarding, update and locale commands are synchronous (one statement
// or one phase change each); the relocation and the bootstrap state run
// their short database work in the command's task.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/runtime.h"
#include "base/json/json.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"
#include "store/app_locale/app_locale.h"
#include "store/settings/settings.h"
#include "store/storage_location/storage_location.h"

namespace tvl::commands {
namespace {

using agent::runtime::AgentRuntime;

std::optional<std::string_view> locale_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void register_app_commands(Dispatcher& d) {
  d.add_sync("set_onboarding_completed", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto completed = TVL_ARG(c, c.boolean("completed"));
    answer(c, agent->settings.set("onboarding_completed", json::Value(completed)));
  });
  d.add_sync("start_onboarding", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    answer(c, agent->settings.start_onboarding());
  });
  d.add_async("migrate_storage", [](Call& c) {
    auto app = TVL_ARG(c, c.state<AppHandle>("app"));
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto storage = TVL_ARG(c, c.state<storage_location::StorageLocation>("storage"));
    auto parent = TVL_ARG(c, c.text("parent"));
    // Only recorded here; the next start validates again and copies. A
    // refused move records nothing and keeps this instance running.
    auto scheduled = storage->schedule(*state->db, *state->paths, parent);
    if (!scheduled) return c.reject_error(scheduled.error());
    app->request_restart();
    c.resolve_json("null");
  });
  // The updater reports its own failures inside the status; these never
  // fail once it is registered.
  d.add_sync("check_app_update", [](Call& c) {
    auto updates = TVL_ARG(c, c.state<Updater>("state"));
    c.resolve_json(updates->start_check_json());
  });
  d.add_sync("get_app_update_status", [](Call& c) {
    auto updates = TVL_ARG(c, c.state<Updater>("state"));
    c.resolve_json(updates->status_json());
  });
  d.add_sync("set_app_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto locale = TVL_ARG(c, c.optional_text("locale"));
    answer(c, app_locale::set(*state->env, *state->db, locale_view(locale)));
  });
  d.add_sync("get_app_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, app_locale::get(*state->env, *state->db));
  });
  d.add_async("get_bootstrap_state", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto storage = TVL_ARG(c, c.state<storage_location::StorageLocation>("storage"));
    auto onboarding = agent->settings.onboarding_state();
    if (!onboarding) return c.reject_error(onboarding.error());
    // A data folder whose path is not UTF-8 cannot be written for the page.
    auto root = json::to_text(state->paths->root());
    if (!root) return c.reject_frame({root.error().detail()});
    auto migration_error = storage->failure();
    if (!migration_error) return c.reject_error(migration_error.error());
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .key("dataRoot")
        .raw(*root)
        .field("isFirstRun", onboarding->first_run)
        .field("onboardingCompleted", onboarding->completed)
        .field("partlyRecoveredTransactions", state->partly_recovered_transactions)
        .field("recoveredTransactions", state->recovered_transactions)
        .field("recoveryError", state->recovery_error)
        .field("resumeOnboarding", onboarding->resume_onboarding)
        .field("storageMigrationError", *migration_error)
        .end_object();
    auto written = w.finish();
    if (!written) return c.reject_frame({written.error().detail()});
    c.resolve_json(std::move(out));
  });
}

}  // namespace tvl::commands
