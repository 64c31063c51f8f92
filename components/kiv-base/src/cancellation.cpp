#include "kiv/base/cancellation.hpp"

#include "kiv/base/detail/wait.hpp"

namespace kiv::base {
namespace detail {

struct TokenNode {
  using Callback = std::stop_callback<std::function<void()>>;

  TokenNode() {
    // Wakes every coroutine waiting in cancelled(). Declared after the members it uses, so it
    // is destroyed (and deregistered) first.
    wake = std::make_unique<Callback>(source.get_token(), std::function<void()>([this] {
                                        std::lock_guard lock(mu);
                                        waiters.wake_all();
                                      }));
  }

  bool prepare_wait(const std::shared_ptr<Waiter>& w) {
    if (source.stop_requested()) return true;
    waiters.push(w);
    return false;
  }
  void withdraw_wait(Waiter& w) { waiters.remove(w); }

  std::stop_source source;
  std::mutex mu;
  WaitList waiters;
  std::unique_ptr<Callback> wake;
  // For a child: the registration on the parent that cancels this node.
  std::unique_ptr<Callback> parent_link;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

void CancellationToken::cancel() const { node_->source.request_stop(); }

bool CancellationToken::is_cancelled() const noexcept { return node_->source.stop_requested(); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenNode>();
  // The callback holds the child's stop state, not the node: the parent never keeps a child
  // alive, and the link is withdrawn when the child node goes away.
  child->parent_link = std::make_unique<detail::TokenNode::Callback>(
      node_->source.get_token(),
      std::function<void()>([source = child->source]() mutable { source.request_stop(); }));
  return CancellationToken(std::move(child));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  return CancelRegistration(
      std::make_unique<CancelRegistration::Callback>(node_->source.get_token(), std::move(fn)));
}

namespace {

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenNode> node) {
  if (node->source.stop_requested()) co_return;
  co_await detail::suspend(std::move(node), std::make_shared<detail::Waiter>());
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(node_); }

}  // namespace kiv::base
