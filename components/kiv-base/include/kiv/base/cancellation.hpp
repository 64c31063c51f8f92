// CancellationToken: a shared flag that asks work to stop, with child tokens, callbacks and an
// awaitable wait.
//
// Copies of a token share one flag: `cancel()` on any copy cancels them all, once and for good.
// `child_token()` makes a new token that is cancelled together with its parent (and with the
// parent's ancestors) but whose own cancellation leaves the parent untouched. A child keeps no
// registration with its parent after the child's last copy is gone.
//
// Callbacks registered with `on_cancel` run exactly once, on the thread that cancels (or at once
// on the registering thread when the token is already cancelled). They must not throw. The
// returned registration withdraws the callback when destroyed; if the callback is running on
// another thread at that moment, the destructor waits for it to finish (std::stop_callback
// semantics), so a callback may safely refer to objects that outlive its registration.
//
// `co_await token.cancelled()` completes once the token is cancelled; like every wait in this
// library it honours Asio's per-operation cancellation (it then throws operation_aborted).
//
// `co_await until_cancelled(op, token)` runs `op` and gives up on it when the token is cancelled:
// `op` then receives terminal cancellation (its next wait throws operation_aborted), the call
// waits until `op` has unwound, and throws operation_aborted. When `op` ends first its value or
// exception is the call's.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace kiv::base {

namespace detail {
struct TokenNode;
}

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

  // Withdraws the callback now.
  void reset() noexcept { callback_.reset(); }

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

class CancellationToken {
 public:
  // A new, independent token.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const noexcept;

  // A token cancelled when this one is; cancelling it does not cancel this one.
  CancellationToken child_token() const;

  // Runs `fn` once when the token is cancelled (at once if it already is).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // Whether both refer to the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.node_ == b.node_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// Runs `op`, abandoning it when `token` is cancelled (see above).
boost::asio::awaitable<void> until_cancelled(boost::asio::awaitable<void> op, CancellationToken token);

}  // namespace kiv::base
