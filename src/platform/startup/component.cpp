#include "platform/startup/component.h"

namespace tvl::startup {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Open: return "open";
    case Phase::Recover: return "recover";
    case Phase::Reconcile: return "reconcile";
    case Phase::Publish: return "publish";
    case Phase::Start: return "start";
  }
  return "unknown";
}

Sequence::~Sequence() { stop(); }

Result<void> Sequence::run(Context& context) {
  auto fail = [&](AppError e) -> Result<void> {
    stop();
    return std::unexpected(std::move(e));
  };
  for (auto& c : components_) {
    ++opened_;
    if (auto r = c->open(context); !r) return fail(std::move(r.error()));
  }
  using Step = Result<void> (Component::*)(Context&);
  for (Step step : {&Component::recover, &Component::reconcile, &Component::publish}) {
    for (auto& c : components_) {
      if (auto r = ((*c).*step)(context); !r) return fail(std::move(r.error()));
    }
  }
  for (auto& c : components_) c->start(context);
  return {};
}

void Sequence::close() {
  if (closed_) return;
  closed_ = true;
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->close();
}

void Sequence::stop() {
  // Stopped and destroyed one at a time, last first: a component's
  // destructor may still use what an earlier one owns (the log writer is
  // the first component and goes last).
  while (!components_.empty()) {
    if (opened_ >= components_.size()) components_.back()->stop();
    opened_ = std::min(opened_, components_.size() - 1);
    components_.pop_back();
  }
  opened_ = 0;
}

}  // namespace tvl::startup
