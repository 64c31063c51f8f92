#include "kiv/base/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/base/detail/wait.hpp"
#include "kiv/base/run_on.hpp"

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

namespace {

// `op` against the token, both spawned on the calling coroutine's executor, which must run one
// handler at a time (see on_a_strand).
boost::asio::awaitable<void> race_against_token(boost::asio::awaitable<void> op, CancellationToken token) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The group cancels the losing branch and waits for it to finish before it answers.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, token.cancelled(), asio::deferred));
  auto [order, op_error, cancel_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return;
  }
  if (cancel_error) std::rethrow_exception(cancel_error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

boost::asio::awaitable<void> until_cancelled(boost::asio::awaitable<void> op, CancellationToken token) {
  co_await on_a_strand(race_against_token(std::move(op), std::move(token)));
}

}  // namespace kiv::base
