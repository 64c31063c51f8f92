// The layer between the WebSocket and its transport (TCP, or TLS over TCP) that lets the writer
// send many messages in one write.
//
// Everything the WebSocket writes passes through here, in order: the frames of the calls, the
// handshake, and the pongs and the close that the WebSocket sends on its own while it reads.
// Bytes are kept in a queue and written in one transport write per turn. Between `hold` and
// `flush` a write completes as soon as its bytes are queued (the writer frames a whole batch that
// way); `flush` then writes the queue and reports how far the stream got. Any other write
// completes once its bytes are on the transport, with the transport's outcome, as it would
// without this layer. After a failed transport write every write fails with that error.
//
// Offsets count the bytes written through the layer since it was made: `appended()` after a
// frame's write is where that frame ends, and a frame ending at or before the offset `flush`
// reports went out whole. The layer lives on its connection's I/O thread and does no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kiv::daemon_client {

template <typename Next>
class GatherLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Completion = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <typename... Args>
  explicit GatherLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          const std::size_t size = boost::asio::buffer_size(data);
          if (failed_ || size == 0) {
            complete_later(std::move(handler), failed_, 0);
            return;
          }
          const std::size_t at = queue_.size();
          queue_.resize(at + size);
          boost::asio::buffer_copy(boost::asio::buffer(queue_.data() + at, size), data);
          appended_ += size;
          if (holding_) {
            complete_later(std::move(handler), {}, size);
            return;
          }
          waiters_.push_back(make_waiter(appended_, size, std::move(handler)));
          kick();
        },
        token, buffers);
  }

  std::uint64_t appended() const noexcept { return appended_; }

  // Writes from here on complete once queued, until `flush`; what was written before still goes
  // out on its own.
  void hold() noexcept {
    if (holding_) return;
    holding_ = true;
    held_at_ = appended_;
  }

  // Writes what is queued and completes once everything written through the layer so far is on
  // the transport, or the transport failed; with the error and the offset the stream reached.
  template <typename Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          holding_ = false;
          if (sent_ >= appended_ || failed_) {
            complete_later(std::move(handler), sent_ >= appended_ ? boost::system::error_code{} : failed_,
                           static_cast<std::size_t>(sent_));
            return;
          }
          waiters_.push_back(make_waiter(appended_, kReportOffset, std::move(handler)));
          kick();
        },
        token);
  }

 private:
  static constexpr std::size_t kReportOffset = static_cast<std::size_t>(-1);

  struct Waiter {
    std::uint64_t until;  // complete once the stream has reached this offset
    std::size_t bytes;    // what a write reports; kReportOffset for a flush
    boost::asio::any_io_executor executor;
    Completion handler;
  };

  template <typename Handler>
  Waiter make_waiter(std::uint64_t until, std::size_t bytes, Handler handler) {
    boost::asio::any_io_executor executor = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(handler, next_.get_executor())),
        boost::asio::execution::outstanding_work.tracked);
    return Waiter{until, bytes, std::move(executor), Completion(std::move(handler))};
  }

  // Completes `handler` on its own executor, never inside the call.
  template <typename Handler>
  void complete_later(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
    boost::asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  static void complete(Waiter& w, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(w.executor, [h = std::move(w.handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Starts the next transport write when none is under way: the queue, or while holding only the
  // part queued before the hold.
  void kick() {
    if (sending_ || queue_.empty()) return;
    const std::uint64_t queue_start = appended_ - queue_.size();
    const std::uint64_t end = holding_ ? held_at_ : appended_;
    if (end <= queue_start) return;
    sending_ = true;
    if (end == appended_) {
      in_flight_.swap(queue_);
      queue_.clear();
    } else {
      const auto count = static_cast<std::size_t>(end - queue_start);
      in_flight_.assign(queue_, 0, count);
      queue_.erase(0, count);
    }
    boost::asio::async_write(next_, boost::asio::buffer(in_flight_),
                             [this](boost::system::error_code ec, std::size_t n) { on_sent(ec, n); });
  }

  void on_sent(boost::system::error_code ec, std::size_t n) {
    sending_ = false;
    sent_ += n;
    in_flight_.clear();
    if (ec) {
      failed_ = ec;
      queue_.clear();
    }
    while (!waiters_.empty() && (waiters_.front().until <= sent_ || failed_)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      const bool reached = w.until <= sent_;
      const std::size_t reported = w.bytes == kReportOffset ? static_cast<std::size_t>(sent_) : reached ? w.bytes : 0;
      complete(w, reached ? boost::system::error_code{} : failed_, reported);
    }
    kick();
  }

  Next next_;
  std::string queue_;      // not yet handed to the transport
  std::string in_flight_;  // the transport write under way
  std::deque<Waiter> waiters_;
  std::uint64_t appended_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t held_at_ = 0;  // where the hold began
  bool holding_ = false;
  bool sending_ = false;
  boost::system::error_code failed_;
};

// The WebSocket's closing handshake ends with a teardown of its next layer: what is queued goes
// out first, then the transport is torn down as without this layer.
template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, GatherLayer<Next>& layer, Handler&& handler) {
  layer.async_flush([&layer, role, h = std::forward<Handler>(handler)](boost::system::error_code,
                                                                      std::size_t) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::move(h));
  });
}

}  // namespace kiv::daemon_client
