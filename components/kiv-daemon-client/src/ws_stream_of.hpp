// What the plain and the TLS stream share, for ws_plain.cpp and ws_tls.cpp only.
#pragma once

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "gather_layer.hpp"
#include "ws_stream.hpp"

namespace kiv::daemon_client {

std::unique_ptr<WsStream> make_tls_ws_stream(const IoExecutor& executor);

// `Stream` is a WebSocket over a GatherLayer.
template <typename Stream>
class WsStreamOf : public WsStream {
 public:
  // The arguments pass down to the layers under the WebSocket: an executor for the plain stream,
  // an executor and the TLS context for the other.
  template <typename... Args>
  explicit WsStreamOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(stream_); }
  bool got_text() const override { return stream_.got_text(); }
  boost::asio::awaitable<ReadResult> read(boost::beast::flat_buffer& buffer) override {
    // as_tuple returns the error code as part of the result, so a failed read does not throw;
    // open() below does throw.
    return stream_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<ReadResult> write(std::string_view text) override {
    return stream_.async_write(boost::asio::buffer(text.data(), text.size()),
                               boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Batching happens in the GatherLayer below the WebSocket, so the offsets count framed bytes,
  // not message text.
  void hold() override { stream_.next_layer().hold(); }
  std::uint64_t appended() const override { return stream_.next_layer().appended(); }
  boost::asio::awaitable<ReadResult> flush() override {
    return stream_.next_layer().async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // The steps depend on each other, and an exception from one ends the coroutine before the next
  // starts.
  boost::asio::awaitable<void> open(const WsUrl& url) override {
    boost::asio::ip::tcp::resolver resolver(tcp().get_executor());
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, boost::asio::use_awaitable);
    co_await tcp().async_connect(endpoints, boost::asio::use_awaitable);
    co_await upgrade(url);
    // Raises the limit on an incoming message to 64 MiB (67,108,864 bytes). With automatic
    // fragmentation off, a message is sent as one frame, and text(true) marks outgoing messages as
    // text.
    stream_.read_message_max(kMaxMessageBytes);
    stream_.auto_fragment(false);
    stream_.text(true);
  }

 protected:
  static constexpr std::size_t kMaxMessageBytes = 64u << 20;

  // The handshakes after the TCP connect.
  virtual boost::asio::awaitable<void> upgrade(const WsUrl& url) = 0;

  Stream stream_;
};

}  // namespace kiv::daemon_client
