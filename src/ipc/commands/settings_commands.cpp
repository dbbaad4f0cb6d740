// The settings page's commands: secrets, the composer's last choices, the
// application settings and the model list and metadata of a service.
//
// Settings and preferences are short database work and run in the command's
// task; the secret write and the two model requests block (the credential
// file is rewritten and synced, a request may take 12 s) and run as one
// closure on the blocking pool.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_catalog/model_catalog.h"
#include "agent/runtime/runtime.h"
#include "ipc/commands/groups_impl.h"
#include "platform/runtime/sync.h"
#include "store/settings/settings.h"

namespace tvl::commands {
namespace {

using agent::runtime::AgentRuntime;

// The addresses the model commands reach: those a test driver registered,
// else the built-in ones. Not a state of the table: no process has to
// register it.
agent::model_catalog::Endpoints endpoints_of(const Call& c) {
  auto registered = c.state<agent::model_catalog::Endpoints>("endpoints");
  return registered ? **registered : agent::model_catalog::Endpoints{};
}

// Clears the caller's copy of a secret when the command is done with it.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { settings::wipe(text); }
};

}  // namespace

void register_settings_commands(Dispatcher& d) {
  d.add_async("set_secret", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto key = TVL_ARG(c, c.text("key"));
    auto value = TVL_ARG(c, c.text("value"));
    WipeOnExit wipe{value};
    // The outer result is the pool's: a closure that never gave its result
    // is answered with this command's own text, never the runtime's.
    auto written = blocking(c, agent->settings,
                            [&key, &value](settings::Settings s) -> Result<Result<void>> {
                              return s.write_secret(key, value);
                            });
    if (!written) return c.reject_error(AppError::other("凭据保存任务未完成"));
    answer(c, std::move(*written));
  });
  d.add_async("set_composer_preferences", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto preferences = TVL_ARG(c, c.typed<settings::ComposerPreferences>("preferences"));
    answer(c, agent->settings.save_composer_preferences(preferences));
  });
  d.add_async("get_composer_preferences", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    answer(c, agent->settings.load_composer_preferences());
  });
  d.add_async("set_settings", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto record = TVL_ARG(c, c.typed<settings::AppSettings>("settings"));
    auto saved = agent->settings.save(record);
    // A changed model configuration wakes the organizer at once rather than
    // after its wait; a failed save changed nothing worth waking it for.
    if (saved) agent->files.organizer_signal()->notify_one();
    answer(c, std::move(saved));
  });
  d.add_async("get_agent_model_metadata", [](Call& c) {
    auto base_url = TVL_ARG(c, c.text("baseUrl"));
    auto model_ids = TVL_ARG(c, c.text_list("modelIds"));
    auto endpoints = endpoints_of(c);
    answer(c, blocking(c, std::move(endpoints), [&](agent::model_catalog::Endpoints e) {
             return agent::model_catalog::get_agent_model_metadata(base_url, model_ids, c.quit_token(), e);
           }));
  });
  d.add_async("list_agent_models", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto base_url = TVL_ARG(c, c.text("baseUrl"));
    auto api_key = TVL_ARG(c, c.optional_text("apiKey"));
    answer(c, blocking(c, agent->settings, [&](settings::Settings s) {
             std::optional<std::string_view> key;
             if (api_key) key = *api_key;
             return agent::model_catalog::list_agent_models(s, base_url, key, c.quit_token());
           }));
    if (api_key) settings::wipe(*api_key);
  });
  d.add_async("get_settings", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    answer(c, agent->settings.load());
  });
}

}  // namespace tvl::commands
