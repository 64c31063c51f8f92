// kiv::http — the one HTTP client of the system, over libcurl.
//
// How it runs: a `Client` drives libcurl multi handles (each a connection pool, HTTP/1.1
// keep-alive and HTTP/2 where the server offers it) for each execution context it is awaited on,
// through that context's own reactor: a multi's sockets are waited on as the context's
// descriptors and its timer is one of the context's timers. A runtime's context gets up to one
// multi handle per worker thread, opened as the transfers in flight grow, each transfer going to
// the least loaded; any other context (a caller's own event loop) gets one. `co_await
// client.send(request)` starts the exchange on the calling worker (the request usually goes out
// before the coroutine suspends); the worker that sees the answer arrive finishes it and resumes
// the awaiting coroutine on its own executor. No runtime worker is blocked while a transfer is in
// flight, and libcurl is entered by one worker at a time per multi handle. Once its transfers
// have ended a multi handle leaves no wait pending in its context, so a loop run until it is out
// of work returns.
//
// Requests:
// - Headers are an ordered list; repeats are kept and sent in order. Names are sent as written.
// - Bodies: none, raw bytes with a content type, a JSON value (compact text, content type
//   application/json), or multipart/form-data parts.
// - Limits: `head_timeout` bounds each hop from its start until the response head has arrived;
//   `body_timeout` bounds the body read after the head; `total_timeout` bounds the whole call,
//   every redirect hop included; `stall_timeout` bounds each wait for the next bytes of the
//   answer (from the start of a hop, then from the last bytes received); `min_rate` asks the body
//   for at least so many bytes in every window of a given length from the head's arrival, so a
//   server that drips bytes (each arrival restarting the stall limit) cannot hold a call for ever
//   (ErrorKind::timeout, "the body arrived slower than {bytes} bytes per {ms} ms"). A request's own limit
//   replaces the client's default of the same kind. Limits are checked while data arrives too, so
//   a fast stream cannot carry a call past its deadline. `max_body_bytes` makes an over-long body fail (ErrorKind::body), never truncates.
// - Redirects are not followed by libcurl: this client follows 301/302/303/307/308 hop by hop
//   (at most `max_redirects`), asks `address_check` about the address of every connection it is
//   about to open (first hop and every later one; such requests never reuse a pooled connection),
//   and drops the credential headers (authorization, x-api-key, api-key, xi-api-key, cookie) for
//   good once a hop goes to another scheme, host or port. 301/302/303 turn a non-GET/HEAD into a
//   GET without body; 307/308 keep method and body.
// - Streaming: `on_chunk` receives the body as it arrives, in order, on a worker of the awaiting
//   context while the other transfers of its multi handle wait; the response's `body` then stays
//   empty. The callback must be quick and must not call back into the client; returning false
//   stops the transfer (ErrorKind::body, "stopped by the reader").
//
// Responses carry the final URL, status, reason phrase, the final hop's ordered headers and the
// body. A status of 4xx/5xx is not an error by itself; `Response::error_for_status()` makes one.
//
// Errors: every failure throws `http::Error` with a kind (build, connect, timeout, send, body,
// decode, redirect, status), a display text naming the URL, and the chain of underlying causes.
// Texts may contain URLs with secrets; callers that show them redact first.
//
// Cancellation: Asio per-operation cancellation of the awaiting coroutine (a time-out from
// `with_timeout`, the losing branch of a parallel group, runtime shutdown) stops the transfer and
// closes its connection; the await then throws boost::system::system_error(operation_aborted).
// A transfer in flight keeps its client alive until it ends.
//
// TLS: peers are verified against the system CA bundle, or against `ClientOptions::ca_file` when
// set (a PEM file; the client fails to build when it cannot be read).
//
// Thread safety: `Client` is a cheap shared handle; copies share its pools and may be used from
// any thread at once. A context's pool is closed when that context shuts down (transfers still
// running there end with it) or when the last handle goes. Requests and responses are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/json/value.hpp"

namespace kiv::http {

using Duration = std::chrono::milliseconds;

// Ordered header list; lookups ignore ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Removes every header of that name; answers how many went.
  std::size_t remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Raw bytes with their content type (none sent when empty).
struct BytesBody {
  std::string data;
  std::string content_type;
};
// A JSON value sent as compact text.
struct JsonBody {
  json::Value value;
};
// One multipart/form-data part: a text field, or a file part when `filename` is set.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
using Body = std::variant<std::monostate, BytesBody, JsonBody, MultipartBody>;

// The address a connection is about to be opened to, for `Request::address_check`.
struct ConnectTarget {
  std::string host;     // host name of the URL of this hop
  std::string address;  // numeric address about to be connected (IPv4 or IPv6 text)
  std::uint16_t port = 0;
};

// The least a response body must bring: `bytes` in each `window` (see the file comment).
struct MinRate {
  std::uint64_t bytes = 0;
  Duration window{};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;
  std::optional<Duration> head_timeout;
  std::optional<Duration> body_timeout;
  std::optional<Duration> total_timeout;
  std::optional<Duration> stall_timeout;
  std::optional<MinRate> min_rate;
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<unsigned> max_redirects;
  // Answers whether a connection to `target` may be opened; a refusal fails the request
  // (ErrorKind::connect, "address not allowed").
  std::function<bool(const ConnectTarget&)> address_check;
  // Streaming reader (see the file comment).
  std::function<bool(std::string_view)> on_chunk;
};

class Error;

// One redirect answered on the way to the final response.
struct RedirectHop {
  std::string url;
  int status = 0;
  Headers headers;
};

struct Response {
  std::string url;  // final URL after redirects
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // The redirects followed before the final response, in order.
  std::vector<RedirectHop> redirects;
  // Connections this exchange opened (0 when a pooled one was reused), over all hops.
  unsigned connections_opened = 0;

  bool is_success() const noexcept { return status >= 200 && status < 300; }
  // Throws ErrorKind::status for a 4xx or 5xx status.
  const Response& error_for_status() const;
  // The body parsed as JSON; throws ErrorKind::decode when it is not JSON.
  json::Value json() const;
};

enum class ErrorKind : std::uint8_t {
  build,     // the request could not be built (bad URL, bad method, unreadable CA file)
  connect,   // no connection: refused, unreachable, name not resolved, TLS handshake, policy
  timeout,   // a head, body or total limit ran out
  send,      // the connection failed while the request was sent or the head awaited
  body,      // reading the body failed or went over the cap
  decode,    // content decoding or JSON decoding failed
  redirect,  // too many hops, a hop without a usable Location
  status,    // error_for_status on a 4xx/5xx
};

std::string_view error_kind_name(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message, std::vector<std::string> causes = {},
        std::string url = {}, int status = 0);

  ErrorKind kind() const noexcept { return kind_; }
  // Underlying causes, outermost first (for example libcurl's text, then its detail).
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const std::string& url() const noexcept { return url_; }
  int status() const noexcept { return status_; }

  bool is_timeout() const noexcept { return kind_ == ErrorKind::timeout; }
  bool is_connect() const noexcept { return kind_ == ErrorKind::connect; }

 private:
  ErrorKind kind_;
  std::vector<std::string> causes_;
  std::string url_;
  int status_;
};

struct ClientOptions {
  std::optional<std::string> ca_file;  // PEM bundle used instead of the system CA bundle
  std::optional<Duration> head_timeout;
  std::optional<Duration> body_timeout;
  std::optional<Duration> total_timeout;
  std::optional<Duration> stall_timeout;
  std::optional<std::uint64_t> max_body_bytes;
  unsigned max_redirects = 10;
  std::string user_agent = "kiv-runtime";
  // Idle pooled connections kept per client and execution context (shared out between the
  // context's multi handles).
  unsigned max_idle_connections = 64;
};

class Client {
 public:
  // Builds a client; throws Error(ErrorKind::build) when libcurl or the CA file is unusable.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  boost::asio::awaitable<Response> send(Request request) const;

  const ClientOptions& options() const noexcept;
  // Whether both handles share one client.
  friend bool operator==(const Client& a, const Client& b) noexcept { return a.impl_ == b.impl_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Helpers for building requests.
Request get(std::string url);
Request post_json(std::string url, json::Value body);

}  // namespace kiv::http
