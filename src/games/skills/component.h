#pragma once
// The skills store's start-up component: in the reconcile phase, after the
// plugin reconciliation, the standalone skills' registry is reconciled with
// the committed deployments. Its failure stops start-up; each issue is
// logged as a warning "skill reconciliation".

#include "platform/startup/component.h"

namespace tvl::transaction {
class Component;
}

namespace tvl::skills {

class Component final : public startup::Component {
 public:
  explicit Component(transaction::Component& engine) : engine_(engine) {}

  std::string_view name() const override { return "skills"; }
  Result<void> reconcile(startup::Context& context) override;

 private:
  transaction::Component& engine_;
};

}  // namespace tvl::skills
