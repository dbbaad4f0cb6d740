#pragma once
// tvl::startup — the start-up components and the sequence that runs them.
//
// Every subsystem that takes part in start-up is one `Component`. Start-up
// runs the phases in a fixed order, each phase over every component in the
// order of one table (the shell's), and stops them in reverse when the
// process ends or a phase fails:
//   open       databases, folders, logging, the file engine; a failure ends
//              start-up
//   recover    work a previous run left unfinished
//   reconcile  stored state against what is on disk
//   publish    managed state (and the shell's IPC commands) for the page
//   start      background work; may not fail start-up (failures are the
//              component's own to report)
//   close      the exit's first step, before the process's runtime shuts
//              down (which joins its threads): ends what the component
//              serves or runs on a thread of its own, without waiting
//   stop       the reverse of the above, always, for every component whose
//              open phase was entered
// A component does nothing in a phase it does not override. Components that
// need another's product hold a reference to that component, given when the
// table is built, so the table shows who depends on whom.
//
// Thread safety: the sequence runs on one thread (the shell's main thread);
// components are not shared while it runs.

#include <memory>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/managed_state/managed_state.h"

namespace tvl::env {
class Env;
}

namespace tvl::startup {

// What every phase receives.
struct Context {
  const env::Env& env;
  // The managed state that IPC commands look up by type.
  managed_state::Registry& states;
};

class Component {
 public:
  virtual ~Component() = default;
  // For the log and for failures ("startup phase open failed in <name>").
  virtual std::string_view name() const = 0;

  virtual Result<void> open(Context&) { return {}; }
  virtual Result<void> recover(Context&) { return {}; }
  virtual Result<void> reconcile(Context&) { return {}; }
  virtual Result<void> publish(Context&) { return {}; }
  virtual void start(Context&) {}
  // Ends the component's serving loops and the work on its own threads
  // (a listener, a dedicated thread), so that the runtime's shutdown does
  // not wait for them; waits for nothing itself. Runs at most once, in
  // reverse table order, only after every phase succeeded; managed state
  // that holds what the component made may outlive this, so a handle kept
  // there must be closed here rather than by its release.
  virtual void close() {}
  // Releases what open built. Called once, in reverse table order, also after
  // a failed phase; the component's destructor runs right after.
  virtual void stop() {}
};

enum class Phase { Open, Recover, Reconcile, Publish, Start };
std::string_view phase_name(Phase phase);

// The components in table order, owned until stop.
class Sequence {
 public:
  Sequence() = default;
  ~Sequence();  // stops what is still running
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Adds a component at the end of the table and returns it, so that a later
  // component can be handed a reference to it.
  template <typename C>
  C& add(std::unique_ptr<C> component) {
    C& ref = *component;
    components_.push_back(std::move(component));
    return ref;
  }

  // Runs every phase over every component. On the first failure, every
  // component whose open phase was entered is stopped and destroyed, in
  // reverse order, before the error is returned; the sequence is then empty.
  Result<void> run(Context& context);
  // Closes every component, in reverse order (see Component::close). The
  // process's exit calls it before the runtime shuts down. Safe to call
  // twice and on an empty sequence.
  void close();
  // Stops and destroys every component, in reverse order. Safe to call twice.
  void stop();

  std::size_t size() const { return components_.size(); }

 private:
  std::vector<std::unique_ptr<Component>> components_;
  std::size_t opened_ = 0;  // how many components entered their open phase
  bool closed_ = false;
};

}  // namespace tvl::startup
