#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kiv/base/fork.hpp"
#include "ws_stream_of.hpp"

namespace kiv::daemon_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Trusts the system's certificate authorities (SSL_CERT_FILE / SSL_CERT_DIR are honoured). Made
// once per process (kiv-base fork.hpp): a child of fork() never waits for a making that a thread
// of its parent had begun.
asio::ssl::context& tls_context() {
  static constinit base::PerProcess<asio::ssl::context> context;
  return context.get([] {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  });
}

using TlsWebSocket = beast::websocket::stream<GatherLayer<beast::ssl_stream<beast::tcp_stream>>>;

class TlsWsStream final : public WsStreamOf<TlsWebSocket> {
 public:
  explicit TlsWsStream(const IoExecutor& executor) : WsStreamOf(executor, tls_context()) {}

 private:
  asio::awaitable<void> upgrade(const WsUrl& url) override {
    auto& ssl = stream_.next_layer().next_layer();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) {
      throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await stream_.async_handshake(url.host_header, url.target, asio::use_awaitable);
  }
};

}  // namespace

std::unique_ptr<WsStream> make_tls_ws_stream(const IoExecutor& executor) {
  return std::make_unique<TlsWsStream>(executor);
}

}  // namespace kiv::daemon_client
