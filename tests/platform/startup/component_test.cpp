#include "platform/startup/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "result_matchers.h"
#include "test_env.h"

namespace tvl {
namespace {

// Records every phase call; fails the phase it is told to.
class Probe : public startup::Component {
 public:
  Probe(std::string name, std::vector<std::string>& log, std::string fail_in = {})
      : name_(std::move(name)), log_(log), fail_in_(std::move(fail_in)) {}
  ~Probe() override { log_.push_back(name_ + ".destroyed"); }
  std::string_view name() const override { return name_; }
  Result<void> open(startup::Context&) override { return step("open"); }
  Result<void> recover(startup::Context&) override { return step("recover"); }
  Result<void> reconcile(startup::Context&) override { return step("reconcile"); }
  Result<void> publish(startup::Context&) override { return step("publish"); }
  void start(startup::Context&) override { log_.push_back(name_ + ".start"); }
  void close() override { log_.push_back(name_ + ".close"); }
  void stop() override { log_.push_back(name_ + ".stop"); }

 private:
  Result<void> step(const std::string& phase) {
    log_.push_back(name_ + "." + phase);
    if (phase == fail_in_) return std::unexpected(AppError::other(name_ + " failed"));
    return {};
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::string fail_in_;
};

// The exit closes what the components serve, in reverse and only once,
// before they stop; a sequence that is only destroyed is stopped without.
TEST(Sequence, RunsEachPhaseOverTheTableAndStopsInReverse) {
  const std::vector<std::string> started = {"a.open",    "b.open",    "a.recover", "b.recover", "a.reconcile",
                                            "b.reconcile", "a.publish", "b.publish", "a.start",   "b.start"};
  const std::vector<std::string> stopped = {"b.stop", "b.destroyed", "a.stop", "a.destroyed"};
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed at exit" : "destroyed");
    std::vector<std::string> log;
    test::TestEnv env;
    managed_state::Registry states;
    startup::Context ctx{env, states};
    {
      startup::Sequence seq;
      seq.add(std::make_unique<Probe>("a", log));
      seq.add(std::make_unique<Probe>("b", log));
      TVL_ASSERT_OK(seq.run(ctx));
      if (closed) {
        seq.close();
        seq.close();
      }
    }
    std::vector<std::string> want = started;
    if (closed) want.insert(want.end(), {"b.close", "a.close"});
    want.insert(want.end(), stopped.begin(), stopped.end());
    EXPECT_EQ(log, want);
  }
}

TEST(Sequence, AFailedPhaseStopsWhatWasOpenedLastFirst) {
  struct Case {
    std::string fail_in;
    std::vector<std::string> want;
  } cases[] = {
      // b fails to open: a was opened and is stopped; c never opened, so it
      // is only destroyed; b entered open and is stopped too.
      {"open",
       {"a.open", "b.open", "c.destroyed", "b.stop", "b.destroyed", "a.stop", "a.destroyed"}},
      {"reconcile",
       {"a.open", "b.open", "c.open", "a.recover", "b.recover", "c.recover", "a.reconcile", "b.reconcile",
        "c.stop", "c.destroyed", "b.stop", "b.destroyed", "a.stop", "a.destroyed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_in);
    std::vector<std::string> log;
    test::TestEnv env;
    managed_state::Registry states;
    startup::Context ctx{env, states};
    startup::Sequence seq;
    seq.add(std::make_unique<Probe>("a", log));
    seq.add(std::make_unique<Probe>("b", log, c.fail_in));
    seq.add(std::make_unique<Probe>("c", log));
    EXPECT_THAT(seq.run(ctx), test::IsError(error::Kind::Other, "b failed"));
    EXPECT_EQ(seq.size(), 0u);
    EXPECT_EQ(log, c.want);
    seq.stop();  // nothing left: no second stop
    EXPECT_EQ(log, c.want);
  }
}

}  // namespace
}  // namespace tvl
