/*
 * Checks the bounded, unbounded and one-shot channels from both ends: in what order values drain,
 * what a refused send hands back, and which WaitError ends a wait. Failed receives pass through
 * error_of, so that an error can be compared in one line. Where a second thread takes part, an
 * endpoint is moved or copied into its closure, and dropping that endpoint is often the event
 * under test. Most waits that depend on another thread carry a 20 s limit, so a lost wake-up fails
 * the comparison instead of hanging the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "runtime_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvl::runtime::CancellationToken;
using tvl::runtime::channel;
using tvl::runtime::oneshot;
using tvl::runtime::Receiver;
using tvl::runtime::Sender;
using tvl::runtime::unbounded_channel;
using tvl::runtime::WaitError;

template <typename T>
WaitError error_of(const std::expected<T, WaitError>& r) {
  EXPECT_FALSE(r.has_value());
  // Calling error() on an expected that holds a value is undefined, so a value yields Empty as a
  // filler. The check above has already failed the test by then, even if the caller compares with
  // Empty.
  return r.has_value() ? WaitError::Empty : r.error();
}

TEST(Channel, CloseSemantics) {
  // Each case ends (or half-ends) the channel a different way after two
  // values were buffered; the receiver first drains `drained`.
  using Tx = std::optional<Sender<int>>;
  struct Case {
    const char* name;
    std::function<void(Tx&, Tx&, Receiver<int>&)> end;
    std::vector<int> drained;
    // True when a sender is left after `end`, so a drained channel reports Empty or TimedOut
    // instead of Closed.
    bool still_open;
  };
  const Case cases[] = {
      {"all senders dropped",
       [](Tx& tx, Tx& spare, Receiver<int>&) {
         tx.reset();
         spare.reset();
       },
       {1, 2},
       false},
      {"receiver closed while senders live",
       [](Tx&, Tx& spare, Receiver<int>& rx) {
         rx.close();
         EXPECT_TRUE(spare->is_closed());
         // The receiver has closed but still exists, so this tells closing apart from dropping.
         // The refused 3 must not show up in the drained values.
         EXPECT_EQ(spare->try_send(3).error().error, WaitError::Closed);
       },
       {1, 2},
       false},
      {"one of two senders dropped",
       [](Tx& tx, Tx& spare, Receiver<int>&) {
         tx.reset();
         // ASSERT_TRUE returns only from this lambda; the loop below carries on and compares the
         // drained values anyway.
         ASSERT_TRUE(spare->try_send(3).has_value());
       },
       {1, 2, 3},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx0, rx] = channel<int>(4);
    // tx0 stays in scope for the whole iteration, so the first case also relies on a moved-from
    // sender no longer counting as a live one.
    Tx tx(std::move(tx0));
    Tx spare(*tx);
    ASSERT_TRUE(tx->send(1).has_value());
    ASSERT_TRUE(tx->try_send(2).has_value());
    c.end(tx, spare, rx);
    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, c.drained);
    // An empty channel that is still open gives a different error per call: try_recv says Empty at
    // once, a timed recv says TimedOut.
    if (c.still_open) {
      EXPECT_EQ(error_of(rx.try_recv()), WaitError::Empty);
      EXPECT_EQ(error_of(rx.recv(1ms)), WaitError::TimedOut);
    } else {
      EXPECT_EQ(error_of(rx.try_recv()), WaitError::Closed);
      // No time limit is needed here, because a closed and drained channel must answer without
      // waiting.
      EXPECT_EQ(error_of(rx.recv()), WaitError::Closed);
    }
  }
}

TEST(Channel, SendAfterReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Both send paths must return the move-only value inside the error; otherwise the caller would
  // lose the object it gave up.
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "send" : "try_send");
    auto r = blocking ? tx.send(std::make_unique<int>(5)) : tx.try_send(std::make_unique<int>(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, WaitError::Closed);
    ASSERT_TRUE(r.error().value);
    EXPECT_EQ(*r.error().value, 5);
  }
  // A default-constructed sender belongs to no channel and answers Closed rather than crashing.
  Sender<int> empty;
  EXPECT_EQ(empty.send(1).error().error, WaitError::Closed);
}

TEST(Channel, WaitersWakeWhenTheOtherSideGoes) {
  {
    SCOPED_TRACE("receiver waiting, last sender dropped elsewhere");
    auto [tx, rx] = channel<int>(1);
    // The drop may happen before or after recv starts to wait; both orders must end in Closed.
    std::thread dropper([tx = std::move(tx)]() mutable { Sender<int> gone = std::move(tx); });
    EXPECT_EQ(error_of(rx.recv(20s)), WaitError::Closed);
    dropper.join();
  }
  {
    SCOPED_TRACE("sender waiting on a full channel, receiver dropped elsewhere");
    auto [tx, rx] = channel<int>(1);
    // Fills the single slot, so the send below cannot succeed while the receiver lives.
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::thread dropper([rx = std::move(rx)]() mutable { Receiver<int> gone = std::move(rx); });
    auto r = tx.send(2, 20s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, WaitError::Closed);
    EXPECT_EQ(r.error().value, 2);
    dropper.join();
  }
}

TEST(Channel, BoundedBackpressure) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  // Both slots are taken, so the third value is refused three ways: Full at once, TimedOut after 1
  // ms, Cancelled by the token.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error, WaitError::Full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(tx.send(3, 1ms).error().error, WaitError::TimedOut);
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(tx.send(3, cancelled).error().error, WaitError::Cancelled);

  // A blocked sender goes through once the receiver makes room.
  std::atomic<bool> sent{false};
  // The producer gets its own copy of the sender. Whether it blocks first or arrives after the
  // slot is free, 3 is queued behind 2.
  std::thread producer([&, tx = tx] () mutable {
    sent = tx.send(3, 20s).has_value();
  });
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, CancelledSenderLeavesRoomForOthers) {
  // A sender that gives up must not swallow the wake-up another blocked
  // sender needs.
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  CancellationToken quitter;
  // Nothing is received until this thread has been joined, so the channel stays full and
  // cancellation is the only way out.
  std::thread a([&, tx = tx]() mutable { EXPECT_EQ(tx.send(1, quitter).error().error, WaitError::Cancelled); });
  std::thread b([&, tx = tx]() mutable { EXPECT_TRUE(tx.send(2, 20s).has_value()); });
  quitter.cancel();
  // Must come before the first recv. Otherwise this sender could take the freed slot and deliver
  // 1.
  a.join();
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_EQ(rx.recv(20s), 2);
  b.join();
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  // Three slots for eight producers keep the senders running into a full channel.
  auto [tx, rx] = channel<int>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx]() mutable {
      // Each value encodes its producer: p = 3, i = 7 sends 3 * 500 + 7 = 1507, and 1507 / 500
      // gives 3 again.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i, 20s).has_value());
    });
  { auto drop = std::move(tx); }
  std::set<int> seen;
  // Starting at -1 lets producer 0's first value, 0, pass the strictly-increasing check.
  std::vector<int> last(kProducers, -1);
  // Ends only when every sender is gone. The original was dropped above, since keeping it would
  // leave the channel open after the producers finish.
  for (;;) {
    auto v = rx.recv(20s);
    if (!v) {
      EXPECT_EQ(v.error(), WaitError::Closed);
      break;
    }
    EXPECT_TRUE(seen.insert(*v).second);
    // Values of one producer arrive in the order sent.
    const int p = *v / kEach;
    EXPECT_LT(last[p], *v);
    last[p] = *v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(Channel, RecvWithTokenAndDeadline) {
  auto [tx, rx] = channel<int>(1);
  CancellationToken token;
  std::thread canceller([&] { token.cancel(); });
  EXPECT_EQ(error_of(rx.recv(20s, token)), WaitError::Cancelled);
  canceller.join();
  // A value that is there wins over a cancelled token.
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(rx.recv(token), 9);
  // A zero limit on an empty, open channel counts as a timeout, unlike try_recv, which says Empty.
  EXPECT_EQ(error_of(rx.recv(0ms)), WaitError::TimedOut);
}

TEST(Channel, UnboundedNeverBlocks) {
  auto [tx, rx] = unbounded_channel<std::string>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value());
  EXPECT_EQ(rx.recv(), "0");
  // Starts at one for the "0" received above; the loop adds the other 9999.
  int count = 1;
  while (rx.try_recv()) ++count;
  EXPECT_EQ(count, 10000);
}

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("done")).has_value());
    // The slot is spent after one send, whether or not the receiver has picked the value up yet.
    auto again = tx.send(std::make_unique<std::string>("twice"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error, WaitError::Closed);
  });
  auto v = rx.recv(20s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "done");
  sender.join();
  EXPECT_EQ(error_of(rx.recv()), WaitError::Closed) << "received already";
}

TEST(Oneshot, EndsWithoutAValue) {
  {
    SCOPED_TRACE("sender dropped unsent");
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(error_of(rx.try_recv()), WaitError::Empty);
    EXPECT_EQ(error_of(rx.recv(0ms)), WaitError::TimedOut);
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(error_of(rx.recv(20s)), WaitError::Closed);
    dropper.join();
  }
  {
    SCOPED_TRACE("receiver dropped");
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 4);
  }
  {
    SCOPED_TRACE("cancelled wait");
    auto [tx, rx] = oneshot<int>();
    CancellationToken token;
    std::thread canceller([&] { token.cancel(); });
    EXPECT_EQ(error_of(rx.recv(token)), WaitError::Cancelled);
    canceller.join();
    // A cancelled wait does not use up the receiver: the sender can still deliver and the value
    // can still be taken.
    ASSERT_TRUE(tx.send(1).has_value());
    EXPECT_EQ(rx.try_recv(), 1);
  }
}

}  // namespace
