// Channels between coroutines (and plain threads): multi-producer single-consumer queues,
// one-shot slots and broadcast.
//
// mpsc (`make_channel<T>(capacity)`, `make_unbounded_channel<T>()`): any number of `Sender`
// copies feed one `Receiver`, in FIFO order per sender. A bounded channel holds at most
// `capacity` undelivered items: `co_await send(v)` waits for room (senders are served in
// arrival order), `try_send` reports `full`. `co_await recv()` yields the next item, or nullopt
// once the channel is closed and drained. The channel closes when the last Sender is gone or
// when the receiver calls `close()`; after the Receiver is gone sends fail (the value is
// dropped).
//
// oneshot (`make_oneshot<T>()`): one value, sent once. `co_await recv()` yields it, or nullopt
// when the sender was dropped without sending.
//
// broadcast (`make_broadcast<T>(capacity)`): every receiver sees every value sent after it
// subscribed (`Sender::subscribe()`), in send order. Values are kept in one ring of `capacity`
// slots shared by all receivers; `send` never waits: when the ring is full the oldest value is
// overwritten. A receiver that falls more than `capacity` values behind skips the overwritten
// ones and continues with the oldest value still kept; `missed()` counts what it skipped.
// Sending with no receiver stores nothing and returns 0. The channel closes when the last
// Sender is gone or on `close()`; receivers then drain what is left and get nullopt.
//
// Receiving is cancel-safe: a `recv()` cancelled through Asio's per-operation cancellation
// (time-out, losing branch of a parallel group) throws operation_aborted and takes no value, so
// nothing is lost. A sender cancelled while waiting for room sends nothing.
//
// Thread safety: senders (and their copies) and receivers may be used from any threads; one
// Receiver object must not be used by two coroutines at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kiv/base/detail/wait.hpp"
#include "kiv/base/sync.hpp"

namespace kiv::base {

enum class TrySend {
  sent,
  full,    // bounded channel at capacity
  closed,  // receiver gone or channel closed; the value was dropped
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap), room(cap) {}

  std::mutex mu;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;            // no more sends accepted
  bool receiver_alive = true;
  WaitList receivers;             // at most the one receiving coroutine
  AsyncSemaphore room;            // free slots of a bounded channel

  bool bounded() const noexcept { return capacity != std::numeric_limits<std::size_t>::max(); }

  bool prepare_wait(const std::shared_ptr<Waiter>& w) {
    if (!items.empty() || closed) return true;
    receivers.push(w);
    return false;
  }
  void withdraw_wait(Waiter& w) { receivers.remove(w); }

  // Lock held.
  void close_locked() {
    closed = true;
    receivers.wake_all();
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Sends `value`, waiting for room in a bounded channel. Returns false when the channel is
  // closed (the value is dropped).
  boost::asio::awaitable<bool> send(T value) const { return send_impl(state_, std::move(value)); }

  // Sends without waiting.
  TrySend try_send(T value) const {
    auto& st = *state_;
    std::optional<SemaphorePermit> slot;
    if (st.bounded()) {
      slot = st.room.try_acquire(1);
      if (!slot) {
        std::lock_guard lock(st.mu);
        return st.closed ? TrySend::closed : TrySend::full;
      }
    }
    std::lock_guard lock(st.mu);
    if (st.closed) return TrySend::closed;
    st.items.push_back(std::move(value));
    if (slot) slot->forget();  // the item holds the slot until it is received
    st.receivers.wake_all();
    return TrySend::sent;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
      if (last) state_->close_locked();
    }
    if (last) state_->room.close();
    state_.reset();
  }

  static boost::asio::awaitable<bool> send_impl(std::shared_ptr<detail::ChannelState<T>> st,
                                                T value) {
    std::optional<SemaphorePermit> slot;
    if (st->bounded()) {
      try {
        slot.emplace(co_await st->room.acquire(1));
      } catch (const ClosedError&) {
        co_return false;
      }
    }
    std::lock_guard lock(st->mu);
    if (st->closed) co_return false;
    st->items.push_back(std::move(value));
    if (slot) slot->forget();
    st->receivers.wake_all();
    co_return true;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item, or nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(state_); }

  // The next item if one is buffered.
  std::optional<T> try_recv() { return take(*state_); }

  // Stops accepting sends; buffered items can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mu);
      state_->close_locked();
    }
    state_->room.close();
  }

  // Closed and nothing left to receive.
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->closed && state_->items.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take(detail::ChannelState<T>& st) {
    std::optional<T> out;
    {
      std::lock_guard lock(st.mu);
      if (st.items.empty()) return std::nullopt;
      out.emplace(std::move(st.items.front()));
      st.items.pop_front();
    }
    if (st.bounded()) st.room.add_permits(1);
    return out;
  }

  static boost::asio::awaitable<std::optional<T>> recv_impl(
      std::shared_ptr<detail::ChannelState<T>> st) {
    for (;;) {
      if (auto item = take(*st)) co_return item;
      {
        std::lock_guard lock(st->mu);
        if (st->closed && st->items.empty()) co_return std::nullopt;
      }
      co_await detail::suspend(st, std::make_shared<detail::Waiter>());
      co_await detail::throw_if_cancelled();
    }
  }

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->close_locked();
      discarded.swap(state_->items);
    }
    state_->room.close();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) undelivered items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto state =
      std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// oneshot

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList receivers;

  bool prepare_wait(const std::shared_ptr<Waiter>& w) {
    if (value || sender_gone) return true;
    receivers.push(w);
    return false;
  }
  void withdraw_wait(Waiter& w) { receivers.remove(w); }
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `value`; false when already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->sent || state_->receiver_gone) return false;
    state_->sent = true;
    state_->value.emplace(std::move(value));
    state_->receivers.wake_all();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone || state_->sent;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_gone = true;
    state_->receivers.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt when the sender was dropped without sending (or it was taken).
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(state_); }

  std::optional<T> try_recv() { return take(*state_); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> take(detail::OneshotState<T>& st) {
    std::lock_guard lock(st.mu);
    std::optional<T> out = std::move(st.value);
    st.value.reset();
    return out;
  }

  static boost::asio::awaitable<std::optional<T>> recv_impl(
      std::shared_ptr<detail::OneshotState<T>> st) {
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (st->value) {
          std::optional<T> out = std::move(st->value);
          st->value.reset();
          co_return out;
        }
        if (st->sender_gone || st->sent) co_return std::nullopt;
      }
      co_await detail::suspend(st, std::make_shared<detail::Waiter>());
      co_await detail::throw_if_cancelled();
    }
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// broadcast

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  struct RecvWaiter final : Waiter {
    explicit RecvWaiter(std::uint64_t n) : next(n) {}
    std::uint64_t next;
  };

  std::mutex mu;
  std::size_t capacity;
  std::deque<T> ring;          // values with sequence numbers [tail - ring.size(), tail)
  std::uint64_t tail = 0;      // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiting;

  std::uint64_t head() const noexcept { return tail - ring.size(); }

  bool prepare_wait(const std::shared_ptr<RecvWaiter>& w) {
    if (w->next < tail || closed) return true;
    waiting.push(w);
    return false;
  }
  void withdraw_wait(RecvWaiter& w) { waiting.remove(w); }

  void close_locked() {
    closed = true;
    waiting.wake_all();
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Offers `value` to every current receiver; returns how many there are (0: nothing stored).
  // Never waits.
  std::size_t send(T value) const {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    ++state_->tail;
    state_->waiting.wake_all();
    return state_->receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  // Closes the channel for all senders.
  void close() const {
    std::lock_guard lock(state_->mu);
    state_->close_locked();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend BroadcastSender<U> make_broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    attach();
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->close_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), missed_(other.missed_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
      next_ = other.next_;
      missed_ = other.missed_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next value, or nullopt once the channel is closed and everything kept was received.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(this, state_); }

  // The next value if one is available now.
  std::optional<T> try_recv() { return take(); }

  // Values skipped so far because this receiver fell behind the ring.
  std::uint64_t missed() const noexcept { return missed_; }

  // Closed and nothing left for this receiver.
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->closed && next_ >= state_->tail;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    next_ = state_->tail;
  }

  std::optional<T> take() {
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    if (next_ >= st.tail) return std::nullopt;
    if (next_ < st.head()) {
      missed_ += st.head() - next_;
      next_ = st.head();
    }
    std::optional<T> out(st.ring[static_cast<std::size_t>(next_ - st.head())]);
    ++next_;
    return out;
  }

  // `self` stays valid while the coroutine runs: a receiver is not used by two coroutines at
  // once and outlives its pending recv() (see the header comment).
  static boost::asio::awaitable<std::optional<T>> recv_impl(
      BroadcastReceiver* self, std::shared_ptr<detail::BroadcastState<T>> st) {
    using W = typename detail::BroadcastState<T>::RecvWaiter;
    for (;;) {
      if (auto value = self->take()) co_return value;
      {
        std::lock_guard lock(st->mu);
        if (st->closed && self->next_ >= st->tail) co_return std::nullopt;
      }
      co_await detail::suspend(st, std::make_shared<W>(self->next_));
      co_await detail::throw_if_cancelled();
    }
  }

  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t missed_ = 0;
};

// A broadcast channel keeping the last `capacity` (at least 1) values for its receivers.
template <typename T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace kiv::base
