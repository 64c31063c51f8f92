// The client side of one WebSocket to the daemon, plain (ws) or over TLS (wss). Each kind is
// compiled in a file of its own (ws_plain.cpp, ws_tls.cpp): the WebSocket and TLS code is the
// heaviest the client has, and the connection (connection.cpp) only drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "url.hpp"

namespace kiv::daemon_client {

// The executor of the connection's own I/O loop.
using IoExecutor = boost::asio::any_io_executor;
using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

// Every operation on the stream runs on its connection's I/O thread (see connection.hpp); the
// stream itself does no locking.
class WsStream {
 public:
  virtual ~WsStream() = default;

  // The TCP layer under the WebSocket (and TLS): its expiry and its socket.
  virtual boost::beast::tcp_stream& tcp() = 0;
  // Whether the last message read was a text message.
  virtual bool got_text() const = 0;
  // One whole message into `buffer`.
  virtual boost::asio::awaitable<ReadResult> read(boost::beast::flat_buffer& buffer) = 0;
  // One text message; `text` must stay alive until the write completes. Between hold() and
  // flush() it completes once the message is framed and queued; otherwise once it is written.
  virtual boost::asio::awaitable<ReadResult> write(std::string_view text) = 0;
  // Starts a batch: the messages written until flush() leave together, in one transport write.
  virtual void hold() = 0;
  // The offset of the stream's end: after a write, where that message ends.
  virtual std::uint64_t appended() const = 0;
  // Writes the batch; completes once all is written or the transport failed, with the offset the
  // stream reached (messages ending at or before it went out whole).
  virtual boost::asio::awaitable<ReadResult> flush() = 0;
  // Resolves the host of `url`, connects, and upgrades (after the TLS handshake, for wss), under
  // the expiry the caller set on tcp(). Throws boost::system::system_error. `url` is a reference
  // that the caller keeps alive.
  virtual boost::asio::awaitable<void> open(const WsUrl& url) = 0;
};

// A stream on `executor`, over TLS when `secure`.
std::unique_ptr<WsStream> make_ws_stream(const IoExecutor& executor, bool secure);

}  // namespace kiv::daemon_client
