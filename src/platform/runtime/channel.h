#pragma once
// tvl::runtime channels: the bounded and unbounded multi-producer,
// single-consumer channel (Sender, Receiver) and the oneshot.
//
// Thread safety. Channels are safe to use from any thread. A single Receiver
// or OneshotReceiver object is owned by one thread at a time; Senders are
// copied, one copy per producer. Waits mark the thread as blocked (see
// cancellation.h).
//
// Locks. Each channel has one private mutex, held only for short state
// changes; values are destroyed after it is released. Order, outer to inner:
// the channel's mutex, then a cancellation token's mutex (read of the flag).
// Cancellation callbacks installed by waits take the channel's mutex only
// after the token's mutex is released.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/channel_impl.h"
#include "platform/runtime/detail/wait_impl.h"

namespace tvl::runtime {

// A failed send hands the value back.
template <typename T>
struct SendError {
  WaitError error;
  T value;
};

template <typename T>
class Receiver;

// The producing end of a multi-producer channel. Copy it for each producer;
// the channel closes for the receiver when the last copy is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while the channel is full. Fails with Closed when the receiver is
  // gone or closed the channel, TimedOut or Cancelled.
  std::expected<void, SendError<T>> send(T value) { return send_impl(std::move(value), Deadline::never(), nullptr); }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline) {
    return send_impl(std::move(value), deadline, nullptr);
  }
  std::expected<void, SendError<T>> send(T value, const CancellationToken& token) {
    return send_impl(std::move(value), Deadline::never(), &token);
  }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline, const CancellationToken& token) {
    return send_impl(std::move(value), deadline, &token);
  }
  // Never blocks: Full or Closed.
  std::expected<void, SendError<T>> try_send(T value) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_open) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    if (state_->buffer.size() >= state_->capacity)
      return std::unexpected(SendError<T>{WaitError::Full, std::move(value)});
    state_->buffer.push_back(std::move(value));
    state_->readable.notify_one();
    return {};
  }

  // True when the receiver is gone or closed the channel.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_open;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<void, SendError<T>> send_impl(T value, const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    auto* s = state_.get();
    return detail::wait_and(
        s->mu, s->writable, deadline, token, [s] { return !s->receiver_open || s->buffer.size() < s->capacity; },
        [&](detail::Woken w) -> std::expected<void, SendError<T>> {
          if (!s->receiver_open) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
          if (w != detail::Woken::Ready) return std::unexpected(SendError<T>{detail::wait_error(w), std::move(value)});
          s->buffer.push_back(std::move(value));
          s->readable.notify_one();
          return {};
        });
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The consuming end. Destroying it closes the channel and drops what is
// buffered.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, waiting for one. Closed once the buffer is empty and
  // every sender is gone (or close() was called); TimedOut; Cancelled.
  std::expected<T, WaitError> recv() { return recv_impl(Deadline::never(), nullptr); }
  std::expected<T, WaitError> recv(const Deadline& deadline) { return recv_impl(deadline, nullptr); }
  std::expected<T, WaitError> recv(const CancellationToken& token) { return recv_impl(Deadline::never(), &token); }
  std::expected<T, WaitError> recv(const Deadline& deadline, const CancellationToken& token) {
    return recv_impl(deadline, &token);
  }
  // Never blocks: Empty or Closed.
  std::expected<T, WaitError> try_recv() {
    if (!state_) return std::unexpected(WaitError::Closed);
    std::lock_guard lock(state_->mu);
    if (state_->buffer.empty()) return std::unexpected(state_->drained() ? WaitError::Closed : WaitError::Empty);
    return pop();
  }

  // Refuses further sends (senders see Closed and waiting ones wake); what
  // is buffered can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
    }
    state_->writable.notify_all();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // With the lock held and the buffer not empty.
  T pop() {
    T v = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    state_->writable.notify_one();
    return v;
  }

  std::expected<T, WaitError> recv_impl(const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(WaitError::Closed);
    auto* s = state_.get();
    return detail::wait_and(s->mu, s->readable, deadline, token,
                            [s] { return !s->buffer.empty() || s->drained(); },
                            [&](detail::Woken w) -> std::expected<T, WaitError> {
                              if (!s->buffer.empty()) return pop();
                              if (w == detail::Woken::Ready) return std::unexpected(WaitError::Closed);
                              return std::unexpected(detail::wait_error(w));
                            });
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
      dropped.swap(state_->buffer);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A multi-producer, single-consumer channel holding at most `capacity`
// values (0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The same channel without a bound: send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(static_cast<std::size_t>(-1));
}

template <typename T>
class OneshotReceiver;

// Sends one value. Destroying it unsent closes the channel.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Closed (value handed back) when the receiver is gone or a value was
  // already sent.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->sent)
        return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->cv.notify_all();
    return {};
  }

  // True when the receiver is gone: nobody wants the value any more.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, waiting for it. Closed when the sender went away without
  // sending, or the value was already received; TimedOut; Cancelled.
  std::expected<T, WaitError> recv() { return recv_impl(Deadline::never(), nullptr); }
  std::expected<T, WaitError> recv(const Deadline& deadline) { return recv_impl(deadline, nullptr); }
  std::expected<T, WaitError> recv(const CancellationToken& token) { return recv_impl(Deadline::never(), &token); }
  std::expected<T, WaitError> recv(const Deadline& deadline, const CancellationToken& token) {
    return recv_impl(deadline, &token);
  }
  // Never blocks: Empty or Closed.
  std::expected<T, WaitError> try_recv() {
    if (!state_) return std::unexpected(WaitError::Closed);
    std::lock_guard lock(state_->mu);
    return take(detail::Woken::Ready, true);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool settled() const { return state_->sent || !state_->sender_alive; }

  // With the lock held.
  std::expected<T, WaitError> take(detail::Woken w, bool polling) {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (settled()) return std::unexpected(WaitError::Closed);
    if (polling) return std::unexpected(WaitError::Empty);
    return std::unexpected(detail::wait_error(w));
  }

  std::expected<T, WaitError> recv_impl(const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(WaitError::Closed);
    auto* s = state_.get();
    return detail::wait_and(s->mu, s->cv, deadline, token, [this] { return settled(); },
                            [this](detail::Woken w) { return take(w, false); });
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tvl::runtime
