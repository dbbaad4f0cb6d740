#pragma once
// tvl::mod_organizer organizer — the background worker that drains the
// organization job queue: one job at a time it asks the configured chat
// model for a display name and tags, settles the job through the queue and
// reports each install whose organization changed through the organized
// callback (the shell emits "mod://organized" from it).
//
// Threads: one dedicated thread ("mod-organizer") per organizer; every
// database step and the model request run as single calls on the runtime's
// blocking pool, so the database mutex is never held across a request. The
// worker waits between idle passes for the idle interval (30 s) or until
// the wake-up signal (shared with the file engine) fires. Dropping the
// handle, or the runtime's shutdown, ends the worker; a request in flight
// is abandoned and its job left as it was.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/client/client.h"
#include "base/error/error.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::env {
class Env;
}
namespace tvl::runtime {
class Notify;
}

namespace tvl::mod_organizer {

// Told the game id and install id of each job whose answer was stored.
using OrganizedCallback = std::function<void(const std::string& game_id, const std::string& install_id)>;

// The body of the built-in organizer skill "system-mod-organize", or none
// while the user has switched it off. Start-up passes the skills store's
// lookup; `builtin_skill` serves the organizer's own tests.
using SkillLookup = std::function<Result<std::optional<std::string>>()>;

// The organizer skill's body as the application ships it, honouring the
// switch in `system_skill_preferences` (mod_organization_jobs::enabled).
SkillLookup builtin_skill(db::Db db);
// The body itself.
std::string_view builtin_skill_body();

struct OrganizerOptions {
  std::chrono::milliseconds idle_wait{30'000};
  // Bounds a whole model request, the client's own retries included.
  std::chrono::milliseconds request_deadline{90'000};
  agent::client::ClientOptions client;
};

struct OrganizerDeps {
  const env::Env* env = nullptr;  // outlives the organizer
  settings::Settings settings;
  std::shared_ptr<runtime::Notify> wake;
  OrganizedCallback organized;
  SkillLookup skill;
};

// How one pass ended.
enum class Pass { Worked, Idle, Cancelled };

// The label of a settle warning's `cause` field for an error kind.
std::string_view cause_label(const AppError& error);

// One job: prepare (skill, due job, model; any missing makes the pass
// idle), generate under the deadline, settle. An error is a failed pass.
Result<Pass> run_one(const OrganizerDeps& deps, const OrganizerOptions& options,
                     const runtime::CancellationToken& token);

class Organizer {
 public:
  explicit Organizer(runtime::CancellationToken token) : token_(std::move(token)) {}
  Organizer(const Organizer&) = delete;
  Organizer& operator=(const Organizer&) = delete;
  ~Organizer();
  const runtime::CancellationToken& token() const { return token_; }

 private:
  runtime::CancellationToken token_;
};

// Starts the worker on the environment's runtime and returns at once.
std::unique_ptr<Organizer> start(OrganizerDeps deps, OrganizerOptions options = {});

}  // namespace tvl::mod_organizer
