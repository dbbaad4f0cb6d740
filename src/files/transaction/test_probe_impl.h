#pragma once
// tvl::transaction::detail test probes: the one shape of the engine's test
// seams that let a test act at an exact moment of a copy or a reading.
//
// Threads: the observer is called on whichever thread reaches the moment;
// a probe is made and dropped outside the work it watches.

#include <atomic>
#include <functional>
#include <utility>

namespace tvl::transaction::detail {

// While one lives, `current()` is its observer. Only one of a kind at a
// time; `Kind` keeps each seam's slot apart. Not for production use.
template <typename Kind, typename Signature>
class TestProbe {
 public:
  using Observer = std::function<Signature>;

  explicit TestProbe(Observer observe) {
    // Kept in a static so that a reader that loaded it mid-drop still
    // calls a live function.
    static Observer held;
    held = std::move(observe);
    slot().store(&held, std::memory_order_release);
  }
  ~TestProbe() { slot().store(nullptr, std::memory_order_release); }
  TestProbe(const TestProbe&) = delete;
  TestProbe& operator=(const TestProbe&) = delete;

  // The living probe's observer, or none.
  static const Observer* current() { return slot().load(std::memory_order_acquire); }

 private:
  static std::atomic<const Observer*>& slot() {
    static std::atomic<const Observer*> s{nullptr};
    return s;
  }
};

}  // namespace tvl::transaction::detail
