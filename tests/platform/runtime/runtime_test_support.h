#pragma once
// Helpers shared by the runtime tests.

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"

namespace tvl::runtime::testing {

// Captures failures handed to the failure reporter while alive.
class CapturedFailures {
 public:
  CapturedFailures() {
    previous_ = set_failure_reporter([this](const AppError& e) {
      std::lock_guard lock(mu_);
      texts_.push_back(e.debug());
    });
  }
  ~CapturedFailures() { set_failure_reporter(std::move(previous_)); }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  FailureReporter previous_;
};

// A one-way gate built on a token: open() releases every current and future
// pass(); pass() gives up after a generous deadline so that a broken runtime
// fails the test instead of hanging it.
class Gate {
 public:
  void open() const { token_.cancel(); }
  bool pass() const { return token_.wait_for(std::chrono::seconds(20)); }
  bool is_open() const { return token_.is_cancelled(); }

 private:
  CancellationToken token_;
};

}  // namespace tvl::runtime::testing
