#pragma once
// The mod organizer's place in start-up: the install finalization joins the
// file engine as a participant when the table is built, and the background
// organizer starts in the start phase only when the file engine's recovery
// of interrupted transactions reported no error. Its handle is then managed
// state (no command reads it); dropping it at exit ends the worker. Each
// organized install is pushed to the page as "mod://organized" with
// {"gameId", "installId"}.

#include <functional>
#include <memory>

#include "platform/startup/component.h"
#include "store/settings/settings.h"

namespace tvl::db {
class Component;
}
namespace tvl::storage_location {
class Component;
}
namespace tvl::transaction {
class Component;
}

namespace tvl::app {

// Opens the secrets the model key is read from; start-up's credential store
// provides it.
using SecretsSource = std::function<Result<std::shared_ptr<const settings::SecretStore>>()>;

std::unique_ptr<startup::Component> make_organizer_component(db::Component& db, transaction::Component& engine,
                                                             SecretsSource secrets);

// The credential store that `data` opened on the canonical control root, as
// every other component reads it: opened again from the root as given, a
// home reached through a link (/home -> /var/home) would fail the store's
// no-redirect rule. Fails while `data` has not opened.
SecretsSource startup_secrets(const storage_location::Component& data);

}  // namespace tvl::app
