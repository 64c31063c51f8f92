// DaemonClient: the one WebSocket JSON-RPC 2.0 connection to the local daemon `kiv-server`.
//
// A DaemonClient is a handle: copies share one client (URL, token, the tables of waiting calls
// and of handlers, the connection slot and the id counter), and the client lives as long as its
// last handle and the calls in flight on it. Creating one never touches the network. The first
// call or notification connects: WebSocket connect (5 s), "session.auth" when a credential is
// available (see settings.hpp), then "server.handshake" for wire protocol 2 (10 s); after that
// the connection runs on an I/O thread of its own (its receive loop, the writer that sends the
// frames callers queue, the silence deadlines), and ends when the daemon ends it or when the
// async runtime of the caller that connected shuts down. Calls take ids from 3
// upward; a call waits for a stretch of silence (protocol.hpp: rpc_deadline_for) which an
// "infer.progress" notification naming its id restarts. Replies may come back in any order.
//
// A token travels only over wss (TLS, the peer verified against the system's certificate
// authorities and the URL's host name) or to a loopback address: a credential for a plain ws
// daemon elsewhere fails the connect with an error naming the URL, before anything is sent.
// When the receive loop ends (the daemon closed, the stream ended, a read failed), the calls
// waiting on that connection fail with "rpc channel closed for {method}" and the slot is emptied,
// so the next call reconnects. Dropping the last handle sends nothing and leaves the connection
// to end on its own.
//
// Failures are thrown as DaemonError whose what() is the exact text the callers show. A wait that
// the caller's CancellationToken interrupts throws CallInterrupted; the call's entries are
// removed and a late reply is dropped.
//
// The daemon's own requests and notifications are served by handlers registered per method:
// - a RequestHandler runs in a task of its own per request; its reply goes back with the
//   request's id (a failure as JSON-RPC error -32000); a method without one is answered -32601;
// - a NotificationHandler runs inside the receive loop, one at a time in arrival order, and must
//   only hand its value on (queue it) and return.
// The handler objects are kept alive (shared) while they run; a later registration under the same
// method replaces the earlier one for the next message read.
//
// Coroutines (`call`, `call_json`, `notify`) must run in a task of a kiv::base AsyncRuntime
// (spawn / block_on); the request handlers then run on the runtime of the caller that connected.
// `call_blocking` is the bridge for plain threads: on a connected client it sends and waits on the
// calling thread itself, woken by the reply.
//
// Thread safety: every member may be called from any thread, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/json/value.hpp"

namespace kiv::daemon_client {

// A failed call, notification or connect; what() is the text shown to the caller.
class DaemonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument refused before anything was sent: a params text that is not exactly one JSON
// value. The client was not connected by it and no request id was taken.
class ParamsError : public DaemonError {
 public:
  using DaemonError::DaemonError;
};

// The caller's cancellation token ended the wait.
class CallInterrupted : public DaemonError {
 public:
  using DaemonError::DaemonError;
};

// What a request handler answers: a result value, or an error text sent as JSON-RPC -32000.
struct HandlerReply {
  bool ok = true;
  json::Value value;
  std::string error;

  static HandlerReply result(json::Value v) { return {true, std::move(v), {}}; }
  static HandlerReply failure(std::string message) { return {false, {}, std::move(message)}; }
};

// Serves one request of the daemon; receives its params (null when absent). An exception
// escaping it is answered like a failure with its what() text.
using RequestHandler = std::function<boost::asio::awaitable<HandlerReply>(json::Value params)>;
// Receives one notification's params (null when absent); must return at once.
using NotificationHandler = std::function<void(json::Value params)>;

class DaemonClient {
 public:
  // A client of `url` authenticating with `token` alone when given. Never fails, never connects.
  explicit DaemonClient(std::string url, std::optional<std::string> token = std::nullopt);
  // A client of default_daemon_url() without a token.
  static DaemonClient from_env();

  const std::string& url() const noexcept;

  void register_request_handler(std::string method, RequestHandler handler);
  void register_notification_handler(std::string method, NotificationHandler handler);

  // Sends one request and waits for its reply's result. Throws DaemonError / CallInterrupted.
  boost::asio::awaitable<json::Value> call(
      std::string method, json::Value params,
      std::optional<base::CancellationToken> cancel = std::nullopt) const;
  // `call` with JSON text in and out; params text that is not one JSON value fails with
  // ParamsError before anything is sent.
  boost::asio::awaitable<std::string> call_json(
      std::string method, std::string params_json,
      std::optional<base::CancellationToken> cancel = std::nullopt) const;
  // Sends one notification; done once the frame is handed to the socket.
  boost::asio::awaitable<void> notify(
      std::string method, json::Value params,
      std::optional<base::CancellationToken> cancel = std::nullopt) const;

  struct Impl;

 private:
  friend json::Value call_blocking(base::AsyncRuntime&, const DaemonClient&, std::string, json::Value,
                                   const struct InterruptPoll&);
  std::shared_ptr<Impl> impl_;
};

// How a blocking wait looks for an interruption: `interrupted` is asked every `interval` while
// waiting (on the waiting thread); when it answers true, or throws, the wait is cancelled. The
// Python entries ask it to check for signals.
struct InterruptPoll {
  std::chrono::milliseconds interval{100};
  std::function<bool()> interrupted;
};

// Runs `client.call(...)` and blocks the calling thread until it ends (the connect, when one is
// needed, runs on `runtime`). With a poll,
// an interruption ends it with CallInterrupted (or rethrows what `interrupted` threw). Refused
// with std::logic_error on a worker thread of `runtime`.
json::Value call_blocking(base::AsyncRuntime& runtime, const DaemonClient& client,
                          std::string method, json::Value params, const InterruptPoll& poll = {});

}  // namespace kiv::daemon_client
