#include <boost/beast/core/tcp_stream.hpp>

#include "ws_stream_of.hpp"

namespace kiv::daemon_client {

namespace {

class PlainWsStream final : public WsStreamOf<boost::beast::websocket::stream<boost::beast::tcp_stream>> {
 public:
  explicit PlainWsStream(const IoExecutor& executor) : WsStreamOf(executor) {}

 private:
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
