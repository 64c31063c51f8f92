/*
 * Supplies the stream for ws URLs, where the WebSocket upgrade runs straight on the TCP
 * connection, and the factory that picks between it and the TLS stream.
 */
#include <boost/beast/core/tcp_stream.hpp>

#include "ws_stream_of.hpp"

namespace kiv::daemon_client {

namespace {

using PlainWebSocket = boost::beast::websocket::stream<GatherLayer<boost::beast::tcp_stream>>;

class PlainWsStream final : public WsStreamOf<PlainWebSocket> {
 public:
  explicit PlainWsStream(const IoExecutor& executor) : WsStreamOf(executor) {}

 private:
  // open() awaits this once the TCP connect has succeeded.
  boost::asio::awaitable<void> upgrade(const WsUrl& url) override {
    co_await stream_.async_handshake(url.host_header, url.target, boost::asio::use_awaitable);
  }
};

}  // namespace

std::unique_ptr<WsStream> make_ws_stream(const IoExecutor& executor, bool secure) {
  if (secure) return make_tls_ws_stream(executor);
  return std::make_unique<PlainWsStream>(executor);
}

}  // namespace kiv::daemon_client
