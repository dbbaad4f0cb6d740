/*
 * Connects the mod organizer to the file engine, the settings and the page's events. The component
 * joins the engine as a participant while it is constructed and starts the worker later, in the
 * start phase. The model key travels through a SecretsSource, a function that LazySecrets calls at
 * its first use, so building the table needs no open credential store.
 */
#include "shell/app/organizer_component.h"

#include <mutex>

#include "agent/mod_organizer/organizer.h"
#include "base/json/json.h"
#include "files/transaction/component.h"
#include "files/transaction/engine.h"
#include "games/skills/system.h"
#include "mods/mod_organization_jobs/finalize.h"
#include "platform/events/events.h"
#include "platform/logging/logging.h"
#include "store/db/component.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/storage_location/component.h"

namespace tvl::app {
namespace {

// Opens the credential store at the first read, so that an organizer that
// never finds a model configured never touches it.
class LazySecrets final : public settings::SecretStore {
 public:
  explicit LazySecrets(SecretsSource source) : source_(std::move(source)) {}
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override {
    auto store = TVL_TRY(get());
    return store->read(key);
  }
  Result<void> write(std::string_view key, std::string_view value) const override {
    auto store = TVL_TRY(get());
    return store->write(key, value);
  }
  Result<settings::SecretText> derive(std::string_view label) const override {
    auto store = TVL_TRY(get());
    return store->derive(label);
  }

 private:
  // The opened store is kept and shared by later calls. A failed open returns before the
  // assignment, so store_ stays null and the next call tries again. The mutex keeps two threads
  // from opening it at once.
  Result<std::shared_ptr<const settings::SecretStore>> get() const {
    std::lock_guard lock(mu_);
    if (!store_) store_ = TVL_TRY(source_());
    return store_;
  }
  SecretsSource source_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const settings::SecretStore> store_;
};

class OrganizerComponent final : public startup::Component {
 public:
  OrganizerComponent(db::Component& db, transaction::Component& engine, SecretsSource secrets)
      : db_(db), engine_(engine), secrets_(std::move(secrets)) {
    engine_.add_participant(mod_organization::make_finalize_participant());
  }
  std::string_view name() const override { return "mod_organizer"; }

  void start(startup::Context& context) override {
    // After a failed recovery the queue waits for the next start.
    if (!engine_.clean_recovery()) return;
    // The emitter may be absent from the managed state; the callback then does nothing, and the
    // organizer runs without telling the page.
    auto emitter = context.states.get<events::Emitter>();
    mod_organizer::OrganizerDeps deps{
        &context.env,
        settings::Settings(*db_.db(), std::make_shared<LazySecrets>(secrets_), context.env),
        engine_.engine().organizer_signal(),
        [emitter](const std::string& game_id, const std::string& install_id) {
          if (!emitter) return;
          std::string payload;
          json::Writer w(payload);
          w.begin_object().field("gameId", game_id).field("installId", install_id).end_object();
          // A payload the writer could not finish is dropped, so the page does not get partial
          // JSON.
          if (w.finish()) emitter->emit("mod://organized", payload);
        },
        // The organizer's instructions are the system skill's body, switched
        // off and on with it.
        [db = db_.db()]() { return skills::enabled_mod_organizer(*db); }};
    context.states.manage(std::shared_ptr<mod_organizer::Organizer>(mod_organizer::start(std::move(deps))));
  }

 private:
  db::Component& db_;
  transaction::Component& engine_;
  SecretsSource secrets_;
};

}  // namespace

std::unique_ptr<startup::Component> make_organizer_component(db::Component& db, transaction::Component& engine,
                                                             SecretsSource secrets) {
  return std::make_unique<OrganizerComponent>(db, engine, std::move(secrets));
}

SecretsSource startup_secrets(const storage_location::Component& data) {
  // The store is looked up at each call and not when the table is built, because it is not open
  // yet then. The function holds a reference, so data must outlive it and its copies.
  return [&data]() -> Result<std::shared_ptr<const settings::SecretStore>> {
    // fault: the data folder's component opens the store before the organizer starts, or the start fails
    if (!data.secrets()) return fail(AppError::other("the credential store is not open"));
    return std::shared_ptr<const settings::SecretStore>(data.secrets());
  };
}

}  // namespace tvl::app
