#pragma once
// Internal to tvl::runtime: the shared state of a channel and of a oneshot,
// each guarded by its own mutex.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tvl::runtime::detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // the receiver waits here
  std::condition_variable writable;  // senders wait here
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;

  bool drained() const { return buffer.empty() && (senders == 0 || !receiver_open); }
};

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool sent = false;
};

}  // namespace tvl::runtime::detail
