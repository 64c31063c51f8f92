// The daemon connection: connect, authentication and handshake, calls and notifications, and
// the receive loop that delivers replies and serves the daemon's own requests.
//
// Every operation on a connection's WebSocket stream after the handshake frame is initiated on
// the connection's strand (the receive loop runs there, and writes hop there under the writer's
// async lock), so the one outstanding read and the one outstanding write never race. Before that
// point only the connecting task touches the stream.
#include "kiv/daemon_client/client.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "frames.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/daemon_client/protocol.hpp"
#include "kiv/daemon_client/settings.hpp"
#include "url.hpp"
#include "ws_stream.hpp"

namespace kiv::daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::uint64_t kAuthId = 0;
constexpr std::uint64_t kAuthRetryId = 1;
constexpr std::uint64_t kHandshakeId = 2;
// Timers cannot express every deadline the settings allow; a century stands in for "longer".
constexpr std::chrono::nanoseconds kLongestTimer = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds timer_duration(std::chrono::nanoseconds d) { return std::min(d, kLongestTimer); }
std::chrono::nanoseconds timer_secs(std::uint64_t secs) { return timer_duration(Deadline{secs, 0}.duration()); }

struct ReplyOutcome {
  bool ok = true;
  json::Value value;
  std::string error;  // "{code} {message}"
};

// The meeting point of one waiting call and the receive loop: its reply slot (one outcome, or
// closed without one) and its activity signal (signals before the waiter looks count as one).
// The waiter sleeps on a timer of its own executor; the other side wakes it by cancelling that
// timer on the same executor.
class CallSlot {
 public:
  enum class Event { reply, closed, activity, interrupted, none };

  // Delivers the reply; false when the slot already has one or is closed.
  bool deliver(ReplyOutcome outcome) {
    std::lock_guard lock(mu_);
    if (outcome_ || closed_) return false;
    outcome_.emplace(std::move(outcome));
    wake_locked();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_locked();
  }
  void signal_activity() {
    std::lock_guard lock(mu_);
    activity_ = true;
    wake_locked();
  }
  void interrupt() {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    wake_locked();
  }

  // Waits for the next event until `until`; called by the one waiter, on its own executor.
  asio::awaitable<Event> next(std::chrono::steady_clock::time_point until, ReplyOutcome& out) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (Event e = take_locked(out); e != Event::none) {
          timer_.reset();
          co_return e;
        }
        if (std::chrono::steady_clock::now() >= until) {
          timer_.reset();
          co_return Event::none;
        }
        timer->expires_at(until);
        timer_ = timer;
      }
      // A wake-up posted before this wait started still reaches it, since it runs on this
      // executor after the coroutine has suspended; a stale one only makes the loop look again.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The reply if it is already there.
  std::optional<ReplyOutcome> try_take() {
    std::lock_guard lock(mu_);
    std::optional<ReplyOutcome> out = std::move(outcome_);
    outcome_.reset();
    return out;
  }

 private:
  Event take_locked(ReplyOutcome& out) {
    if (outcome_) {
      out = std::move(*outcome_);
      outcome_.reset();
      return Event::reply;
    }
    if (closed_) return Event::closed;
    if (interrupted_) return Event::interrupted;
    if (activity_) {
      activity_ = false;
      return Event::activity;
    }
    return Event::none;
  }
  void wake_locked() {
    if (!timer_) return;
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    timer_.reset();
  }

  std::mutex mu_;
  std::optional<ReplyOutcome> outcome_;
  bool closed_ = false;
  bool activity_ = false;
  bool interrupted_ = false;
  std::shared_ptr<asio::steady_timer> timer_;  // the waiter's timer while it sleeps
};

// One live connection. `aborted` is touched only on the strand; `ended` only under the pending
// table's mutex.
struct Connection {
  Connection(std::uint64_t serial_, Strand strand_, bool secure, base::AsyncRuntime* runtime_, std::string url_)
      : serial(serial_), strand(strand_), ws(make_ws_stream(strand_, secure)), runtime(runtime_), url(std::move(url_)) {}

  const std::uint64_t serial;
  Strand strand;
  std::unique_ptr<WsStream> ws;
  base::AsyncMutex write_lock;
  base::AsyncRuntime* runtime;
  const std::string url;
  bool aborted = false;
  bool ended = false;
};

struct PendingEntry {
  std::uint64_t connection = 0;
  std::shared_ptr<CallSlot> slot;
};

struct PendingTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, PendingEntry> entries;
};

struct ActivityTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallSlot>> signals;
};

template <typename Handler>
struct HandlerTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Handler>> handlers;

  std::shared_ptr<const Handler> find(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = handlers.find(method);
    return it == handlers.end() ? nullptr : it->second;
  }
  void insert(std::string method, Handler handler) {
    auto fresh = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mu);
    fresh.swap(handlers[std::move(method)]);
    // `fresh` now holds the replaced handler; it is released after the lock.
  }
};

struct ConnectionSlot {
  base::AsyncMutex connect_lock;  // held for a whole connect
  std::mutex mu;                  // guards `connection`
  std::shared_ptr<Connection> connection;

  std::shared_ptr<Connection> get() {
    std::lock_guard lock(mu);
    return connection;
  }
  void store(std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    connection.swap(conn);
  }
  // Empties the slot when it still holds `conn`.
  void clear_if(const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> old;
    std::lock_guard lock(mu);
    if (connection == conn) old.swap(connection);
  }
};

// Closes every reply slot of `conn` and marks it ended so that no call registers on it
// afterwards; returns how many waiters there were.
std::size_t close_pending(PendingTable& pending, Connection& conn) {
  std::vector<PendingEntry> dropped;
  {
    std::lock_guard lock(pending.mu);
    conn.ended = true;
    for (auto it = pending.entries.begin(); it != pending.entries.end();) {
      if (it->second.connection == conn.serial) {
        dropped.push_back(std::move(it->second));
        it = pending.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PendingEntry& entry : dropped) entry.slot->close();
  return dropped.size();
}

std::optional<PendingEntry> take_pending(PendingTable& pending, std::uint64_t id) {
  std::lock_guard lock(pending.mu);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return std::nullopt;
  PendingEntry entry = std::move(it->second);
  pending.entries.erase(it);
  return entry;
}

// Stops the connection's receive loop (it ends quietly) and fails its reads and writes.
void abort_connection(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->strand, [conn] {
    conn->aborted = true;
    conn->ws->tcp().close();
  });
}

}  // namespace

struct DaemonClient::Impl {
  Impl(std::string u, std::optional<std::string> t) : url(std::move(u)), token(std::move(t)) {}

  const std::string url;
  const std::optional<std::string> token;
  std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  std::shared_ptr<ActivityTable> activity = std::make_shared<ActivityTable>();
  std::shared_ptr<HandlerTable<RequestHandler>> request_handlers =
      std::make_shared<HandlerTable<RequestHandler>>();
  std::shared_ptr<HandlerTable<NotificationHandler>> notification_handlers =
      std::make_shared<HandlerTable<NotificationHandler>>();
  std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
  std::atomic<std::uint64_t> next_id{3};
  std::atomic<std::uint64_t> next_serial{1};

  // Tears `conn` down: out of the slot (when still there), aborted, its waiters released.
  void drop_connection(const std::shared_ptr<Connection>& conn) {
    slot->clear_if(conn);
    abort_connection(conn);
    close_pending(*pending, *conn);
  }

  // Takes a call's entries out of both tables; a late reply then finds nothing.
  void forget_pending_request(std::uint64_t id) {
    std::optional<PendingEntry> entry = take_pending(*pending, id);
    std::shared_ptr<CallSlot> signal;
    {
      std::lock_guard lock(activity->mu);
      auto it = activity->signals.find(id);
      if (it != activity->signals.end()) {
        signal = std::move(it->second);
        activity->signals.erase(it);
      }
    }
  }
};

namespace {

using Impl = DaemonClient::Impl;

// ---- Small awaitable helpers ----------------------------------------------------------------

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` until the caller's token (if any) is cancelled; then `op` is cancelled and the wait
// ends with CallInterrupted.
template <typename T>
asio::awaitable<T> until_cancelled(asio::awaitable<T> op, std::optional<base::CancellationToken> cancel,
                                   std::string method) {
  if (!cancel) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
      asio::co_spawn(ex, cancel->cancelled(), asio::deferred));
  auto [order, op_error, value, cancel_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(*value);
  }
  throw CallInterrupted(fmt::format("daemon call {} interrupted", method));
}

// ---- Writing --------------------------------------------------------------------------------

asio::awaitable<void> write_locked(std::shared_ptr<Connection> conn, std::string text) {
  auto guard = co_await conn->write_lock.lock();
  auto [ec, written] = co_await conn->ws->write(text);
  if (ec) throw boost::system::system_error(ec);
}

// Sends one text frame on the connection's strand, one frame at a time. Throws
// boost::system::system_error when the socket refuses it.
asio::awaitable<void> send_text(std::shared_ptr<Connection> conn, std::string text) {
  auto strand = conn->strand;
  co_await asio::co_spawn(strand, write_locked(std::move(conn), std::move(text)), asio::use_awaitable);
}

std::string error_message(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return sys->code().message();
  return e.what();
}

// ---- Receive loop ---------------------------------------------------------------------------

struct LoopContext {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<ActivityTable> activity;
  std::shared_ptr<HandlerTable<RequestHandler>> request_handlers;
  std::shared_ptr<HandlerTable<NotificationHandler>> notification_handlers;
  std::weak_ptr<ConnectionSlot> slot;
};

asio::awaitable<void> serve_daemon_request(std::shared_ptr<const RequestHandler> handler,
                                           json::Value params, json::Value id,
                                           std::shared_ptr<Connection> conn) {
  HandlerReply reply;
  try {
    auto op = (*handler)(std::move(params));
    HandlerReply answered = co_await std::move(op);
    reply = std::move(answered);
  } catch (const std::exception& e) {
    reply = HandlerReply::failure(e.what());
  } catch (...) {
    reply = HandlerReply::failure("request handler failed");
  }
  std::string text = reply.ok ? result_frame(std::move(id), std::move(reply.value))
                              : error_frame(std::move(id), -32000, std::move(reply.error));
  try {
    co_await send_text(std::move(conn), std::move(text));
  } catch (const std::exception&) {
    // The connection is gone; the daemon will not see this answer.
  }
}

void deliver_reply(const LoopContext& ctx, IncomingFrame& frame) {
  if (!frame.id || !frame.id->is_unsigned()) {
    base::diag::warn(kDiagTarget, "response with non-numeric id; ignoring");
    return;
  }
  const std::uint64_t id = frame.id->raw_u64();
  std::optional<PendingEntry> entry;
  {
    std::lock_guard lock(ctx.pending->mu);
    auto it = ctx.pending->entries.find(id);
    if (it != ctx.pending->entries.end() && it->second.connection == ctx.conn->serial) {
      entry.emplace(std::move(it->second));
      ctx.pending->entries.erase(it);
    }
  }
  if (!entry) {
    base::diag::debug(kDiagTarget, "no pending request for response (likely timed out)", {{"id", id}});
    return;
  }
  ReplyOutcome outcome;
  if (frame.error) {
    outcome.ok = false;
    outcome.error = error_text(*frame.error);
  } else if (frame.result) {
    outcome.value = std::move(*frame.result);
  }
  entry->slot->deliver(std::move(outcome));
}

void handle_notification(const LoopContext& ctx, IncomingFrame& frame) {
  const std::string& method = *frame.method;
  if (method == "infer.progress") {
    const json::Value* id = frame.params ? frame.params->find("id") : nullptr;
    if (id == nullptr || !id->is_unsigned()) return;
    std::shared_ptr<CallSlot> signal;
    {
      std::lock_guard lock(ctx.activity->mu);
      auto it = ctx.activity->signals.find(id->raw_u64());
      if (it != ctx.activity->signals.end()) signal = it->second;
    }
    if (signal) signal->signal_activity();
    return;
  }
  auto handler = ctx.notification_handlers->find(method);
  if (!handler) {
    base::diag::debug(kDiagTarget, "no notification handler registered; dropping", {{"method", method}});
    return;
  }
  try {
    (*handler)(frame.params ? std::move(*frame.params) : json::Value());
  } catch (const std::exception& e) {
    base::diag::warn(kDiagTarget, "notification handler failed", {{"method", method}, {"error", e.what()}});
  }
}

asio::awaitable<void> read_messages(const LoopContext& ctx) {
  Connection& conn = *ctx.conn;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, bytes] = co_await conn.ws->read(buffer);
    if (conn.aborted) co_return;
    if (ec) {
      if (ec == websocket::error::closed) {
        base::diag::info(kDiagTarget, "daemon closed connection", {{"url", conn.url}});
      } else if (ec != asio::error::eof) {
        base::diag::warn(kDiagTarget, "recv loop read error; closing",
                         {{"url", conn.url}, {"error", ec.message()}});
      }
      co_return;
    }
    if (!conn.ws->got_text()) {
      base::diag::debug(kDiagTarget, "skipping binary frame", {{"len", bytes}});
      continue;
    }
    const auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    IncomingFrame frame;
    try {
      frame = parse_incoming_frame(text);
    } catch (const json::Error& e) {
      base::diag::warn(kDiagTarget, "parse incoming frame failed", {{"error", e.what()}});
      continue;
    }
    if (!frame.method) {
      deliver_reply(ctx, frame);
    } else if (frame.id) {
      json::Value params = frame.params ? std::move(*frame.params) : json::Value();
      auto handler = ctx.request_handlers->find(*frame.method);
      if (!handler) {
        std::string answer =
            error_frame(std::move(*frame.id), -32601,
                        fmt::format("no handler registered on FFI client for `{}`", *frame.method));
        try {
          co_await send_text(ctx.conn, std::move(answer));
        } catch (const std::exception&) {
          // Answers that cannot be sent are not reported.
        }
      } else {
        try {
          conn.runtime->spawn(
              serve_daemon_request(std::move(handler), std::move(params), std::move(*frame.id), ctx.conn));
        } catch (const std::exception& e) {
          base::diag::warn(kDiagTarget, "could not start request handler", {{"error", e.what()}});
        }
      }
    } else {
      handle_notification(ctx, frame);
    }
  }
}

asio::awaitable<void> daemon_connection_task(LoopContext ctx) {
  try {
    co_await read_messages(ctx);
  } catch (const std::exception& e) {
    base::diag::warn(kDiagTarget, "recv loop read error; closing",
                     {{"url", ctx.conn->url}, {"error", e.what()}});
  }
  if (ctx.conn->aborted) co_return;  // torn down by drop_connection, which cleaned up
  // Later calls must not pick up a connection whose loop is gone: they reconnect instead.
  if (auto slot = ctx.slot.lock()) slot->clear_if(ctx.conn);
  const std::size_t count = close_pending(*ctx.pending, *ctx.conn);
  if (count > 0) {
    base::diag::warn(kDiagTarget, "recv loop ended with pending requests; dropping waiters",
                     {{"url", ctx.conn->url}, {"count", count}});
  }
  beast::error_code ignored;
  ctx.conn->ws->tcp().socket().close(ignored);
}

// ---- Connect ------------------------------------------------------------------------------

// `url` is a reference (g++ 12 destroys aggregate temporaries of co_await expressions twice);
// the caller keeps it alive.
asio::awaitable<void> open_socket_steps(std::shared_ptr<Connection> conn, const WsUrl& url) {
  auto& stream = conn->ws->tcp();
  stream.expires_after(kConnectTimeout);
  co_await conn->ws->open(url);
  stream.expires_never();
}

asio::awaitable<void> open_socket(std::shared_ptr<Connection> conn, const WsUrl& url) {
  bool timed_out = false;
  std::string failure;
  try {
    co_await base::with_timeout(open_socket_steps(conn, url),
                                std::chrono::duration_cast<base::Clock::Duration>(kConnectTimeout));
  } catch (const base::TimeoutError&) {
    timed_out = true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) {
      timed_out = true;
    } else {
      failure = e.code().message();
    }
  }
  if (timed_out) {
    throw DaemonError(fmt::format("connect daemon at {} timed out after {}s", conn->url, kConnectTimeout.count()));
  }
  if (!failure.empty()) throw DaemonError(fmt::format("connect daemon at {}: {}", conn->url, failure));
}

bool address_is_loopback(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// "localhost" or a loopback address literal.
bool host_is_loopback(const std::string& host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost" || lower == "localhost.") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address_is_loopback(address);
}

std::string refused_token_text(const std::string& url) {
  return fmt::format("refusing to send the daemon token to {}: a token is sent only over wss or to a loopback host",
                     url);
}

bool peer_is_loopback(Connection& conn) {
  beast::error_code ec;
  const auto peer = conn.ws->tcp().socket().remote_endpoint(ec);
  if (ec) return false;
  return address_is_loopback(peer.address());
}

struct AuthOutcome {
  enum class Kind { accepted, rejected, failed };
  Kind kind = Kind::accepted;
  std::string text;  // the rejection reason or the error text
};

// One "session.auth" exchange on the not yet split socket. Waits for the text reply answering
// `id`; control frames, binary frames and other messages are passed over, and a close or the end
// of the stream fails the exchange.
asio::awaitable<AuthOutcome> daemon_session_auth(std::shared_ptr<Connection> conn, std::string token,
                                                 std::optional<std::string> agent_id, std::uint64_t id) {
  json::Value params = json::Value::object();
  if (agent_id) params.set("agent_id", json::Value(*agent_id));
  if (auto ns = memory_namespace()) params.set("memory_namespace", json::Value(*ns));
  params.set("token", json::Value(std::move(token)));
  std::string text = request_frame(id, "session.auth", std::move(params));
  const std::uint64_t timeout = daemon_timeout_secs();

  auto [write_ec, written] =
      co_await conn->ws->write(text);
  if (write_ec) co_return AuthOutcome{AuthOutcome::Kind::failed, fmt::format("send session.auth: {}", write_ec.message())};

  auto& stream = conn->ws->tcp();
  stream.expires_after(timer_secs(timeout));
  AuthOutcome outcome{AuthOutcome::Kind::failed, {}};
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, bytes] = co_await conn->ws->read(buffer);
    if (ec == beast::error::timeout) {
      outcome.text = fmt::format("session.auth timed out after {}s", timeout);
      break;
    }
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      outcome.text = "daemon closed during session.auth";
      break;
    }
    if (ec) {
      outcome.text = fmt::format("recv session.auth response: {}", ec.message());
      break;
    }
    if (!conn->ws->got_text()) continue;
    const auto data = buffer.cdata();
    IncomingFrame frame;
    try {
      frame = parse_incoming_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    } catch (const json::Error& e) {
      base::diag::warn(kDiagTarget, "parse incoming frame failed", {{"error", e.what()}});
      continue;
    }
    if (frame.method || !frame.id || !frame.id->is_unsigned() || frame.id->raw_u64() != id) continue;
    if (frame.error) {
      outcome = {AuthOutcome::Kind::rejected, frame.error->message};
    } else {
      outcome = {AuthOutcome::Kind::accepted, {}};
    }
    break;
  }
  if (outcome.kind != AuthOutcome::Kind::failed) stream.expires_never();
  co_return outcome;
}

// Authenticates with the chosen credential, re-reading a discovered token once when the daemon
// reports a mismatch (it rotated its token). Throws DaemonError.
asio::awaitable<void> authenticate(std::shared_ptr<Connection> conn, const Credential& credential) {
  std::optional<std::string> agent_id;
  if (credential.kind == Credential::Kind::agent_attach) agent_id = credential.agent_id;
  AuthOutcome first = co_await daemon_session_auth(conn, credential.token, agent_id, kAuthId);
  if (first.kind == AuthOutcome::Kind::accepted) co_return;
  if (first.kind == AuthOutcome::Kind::failed) throw DaemonError(first.text);
  const std::string& reason = first.text;
  switch (credential.kind) {
    case Credential::Kind::explicit_token:
      throw DaemonError(fmt::format("session.auth rejected by daemon for the explicitly supplied token: {}", reason));
    case Credential::Kind::agent_attach:
      throw DaemonError(fmt::format("session.auth agent attach rejected for agent_id `{}`: {}", credential.agent_id, reason));
    default:
      break;
  }
  if (reason.find("token mismatch") == std::string::npos) {
    throw DaemonError(fmt::format("session.auth rejected by daemon: {}", reason));
  }
  TokenLookup reread = discover_auth_token();
  if (reread.kind == TokenLookup::Kind::error) {
    throw DaemonError(fmt::format("session.auth rejected (token mismatch); re-read failed: {}", reread.text));
  }
  if (reread.kind == TokenLookup::Kind::none) {
    throw DaemonError("session.auth rejected (token mismatch); token source vanished on re-read");
  }
  if (reread.text == credential.token) {
    throw DaemonError(fmt::format(
        "session.auth rejected by daemon: {} (re-read returned same token — true auth failure, not a "
        "rotation race. If using $KIV_AUTH_TOKEN, refresh it from the daemon's current value; if using "
        "the local token file, the daemon's in-memory token has diverged from disk — restart the daemon)",
        reason));
  }
  AuthOutcome second = co_await daemon_session_auth(conn, std::move(reread.text), std::nullopt, kAuthRetryId);
  if (second.kind == AuthOutcome::Kind::accepted) co_return;
  if (second.kind == AuthOutcome::Kind::failed) throw DaemonError(second.text);
  throw DaemonError(fmt::format("session.auth rejected by daemon after rotation re-read: {}", second.text));
}

// The steps on the still unsplit socket: open, authenticate, send the handshake with its reply
// slot registered. Runs on the connection's strand, like every later operation on the stream.
asio::awaitable<void> prepare_connection(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> conn,
                                         const WsUrl& url, const Credential& credential,
                                         std::shared_ptr<CallSlot> reply) {
  co_await open_socket(conn, url);
  if (credential.kind != Credential::Kind::none) {
    if (!url.secure && !peer_is_loopback(*conn)) throw DaemonError(refused_token_text(impl->url));
    co_await authenticate(conn, credential);
  }
  {
    std::lock_guard lock(impl->pending->mu);
    impl->pending->entries.insert_or_assign(kHandshakeId, PendingEntry{conn->serial, reply});
  }
  const std::string handshake = request_frame(
      kHandshakeId, "server.handshake",
      json::Value::object({{"client_version", json::Value(kClientVersion)},
                           {"protocol_version", json::Value::from_u64(kWireProtocol)}}));
  auto [write_ec, written] = co_await conn->ws->write(handshake);
  if (write_ec) {
    take_pending(*impl->pending, kHandshakeId);
    throw DaemonError(fmt::format("send server.handshake: {}", write_ec.message()));
  }
}

void report_notice(const std::string& notice) {
  base::diag::warn(kDiagTarget, notice);
  if (!version_warning_suppressed()) std::fprintf(stderr, "%s\n", notice.c_str());
}

// Connect, authenticate, handshake; stores the connection in the slot once its receive loop
// runs. Called with the slot's connect lock held. Throws DaemonError.
asio::awaitable<std::shared_ptr<Connection>> open_connection(std::shared_ptr<Impl> impl) {
  base::AsyncRuntime* runtime = base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("daemon calls must run on an async runtime worker");
  std::string url_error;
  std::optional<WsUrl> url = parse_ws_url(impl->url, url_error);
  if (!url) throw DaemonError(fmt::format("connect daemon at {}: {}", impl->url, url_error));
  // A token never travels in the clear to another host: the URL must name a loopback host, and
  // the address actually reached must be one.
  Credential credential = choose_credential(impl->token);
  if (credential.kind != Credential::Kind::none && !url->secure && !host_is_loopback(url->host)) {
    throw DaemonError(refused_token_text(impl->url));
  }

  auto conn = std::make_shared<Connection>(impl->next_serial.fetch_add(1), asio::make_strand(runtime->executor()),
                                           url->secure, runtime, impl->url);
  auto reply = std::make_shared<CallSlot>();
  co_await asio::co_spawn(conn->strand, prepare_connection(impl, conn, *url, credential, reply), asio::use_awaitable);
  LoopContext ctx{conn, impl->pending, impl->activity, impl->request_handlers, impl->notification_handlers, impl->slot};
  asio::co_spawn(conn->strand, daemon_connection_task(std::move(ctx)), [](std::exception_ptr) {});
  impl->slot->store(conn);

  ReplyOutcome outcome;
  const CallSlot::Event event = co_await reply->next(std::chrono::steady_clock::now() + kHandshakeTimeout, outcome);
  if (event == CallSlot::Event::none) {
    take_pending(*impl->pending, kHandshakeId);
    impl->drop_connection(conn);
    throw DaemonError(fmt::format(
        "server.handshake timed out after {}s; refusing to use an unnegotiated daemon connection",
        kHandshakeTimeout.count()));
  }
  if (event != CallSlot::Event::reply) {
    impl->drop_connection(conn);
    throw DaemonError("daemon closed during server.handshake");
  }
  HandshakeVerdict verdict = outcome.ok ? check_handshake_reply(outcome.value) : check_handshake_error(outcome.error);
  if (verdict.kind == HandshakeVerdict::Kind::reject) {
    impl->drop_connection(conn);
    throw DaemonError(verdict.text);
  }
  if (verdict.kind == HandshakeVerdict::Kind::accept_with_notice) report_notice(verdict.text);
  co_return conn;
}

struct ConnectResult {
  std::shared_ptr<Connection> conn;
  std::string error;
};

asio::awaitable<void> connect_task(std::shared_ptr<Impl> impl, base::AsyncMutex::Guard guard,
                                   base::OneshotSender<ConnectResult> done) {
  ConnectResult result;
  try {
    result.conn = co_await open_connection(impl);
  } catch (const DaemonError& e) {
    result.error = e.what();
  } catch (const std::exception& e) {
    result.error = fmt::format("connect daemon at {}: {}", impl->url, error_message(e));
  }
  guard.unlock();
  done.send(std::move(result));
}

// The live connection, connecting first when the slot is empty. Concurrent callers wait for one
// connect. The connect itself runs in a task of its own, so an interrupted caller leaves it to
// finish for the others.
asio::awaitable<std::shared_ptr<Connection>> daemon_connect(std::shared_ptr<Impl> impl,
                                                            std::optional<base::CancellationToken> cancel,
                                                            std::string method) {
  if (auto conn = impl->slot->get()) co_return conn;
  auto guard = co_await until_cancelled(impl->slot->connect_lock.lock(), cancel, method);
  if (auto conn = impl->slot->get()) co_return conn;
  auto [done_tx, done_rx] = base::make_oneshot<ConnectResult>();
  base::AsyncRuntime* runtime = base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("daemon calls must run on an async runtime worker");
  runtime->spawn(connect_task(impl, std::move(guard), std::move(done_tx)));
  std::optional<ConnectResult> result = co_await until_cancelled(done_rx.recv(), cancel, method);
  if (!result) throw DaemonError(fmt::format("connect daemon at {}: connect task ended early", impl->url));
  if (!result->conn) throw DaemonError(result->error);
  co_return result->conn;
}

// ---- Calls ----------------------------------------------------------------------------------

// Removes a call's two table entries when the call ends, however it ends.
struct ForgetOnExit {
  Impl* impl;
  std::uint64_t id;
  ~ForgetOnExit() { impl->forget_pending_request(id); }
};

asio::awaitable<json::Value> wait_reply(const std::string& method, Deadline deadline, CallSlot& slot,
                                        const std::optional<base::CancellationToken>& cancel) {
  const auto limit = timer_duration(deadline.duration());
  auto timeout = [&] {
    return DaemonError(fmt::format("daemon read timeout on {} after {}s of silence", method, deadline.secs));
  };
  auto reply_value = [&](ReplyOutcome& outcome) {
    if (!outcome.ok) throw DaemonError(fmt::format("rpc {}: {}", method, outcome.error));
    return std::move(outcome.value);
  };
  if (limit <= std::chrono::nanoseconds::zero()) {
    // A zero deadline has run out by the time the wait starts; only a reply already there counts.
    if (std::optional<ReplyOutcome> outcome = slot.try_take()) co_return reply_value(*outcome);
    throw timeout();
  }
  base::CancelRegistration registration;
  if (cancel) registration = cancel->on_cancel([&slot] { slot.interrupt(); });
  for (;;) {
    ReplyOutcome outcome;
    switch (co_await slot.next(std::chrono::steady_clock::now() + limit, outcome)) {
      case CallSlot::Event::reply:
        co_return reply_value(outcome);
      case CallSlot::Event::closed:
        throw DaemonError(fmt::format("rpc channel closed for {}", method));
      case CallSlot::Event::interrupted:
        throw CallInterrupted(fmt::format("daemon call {} interrupted", method));
      case CallSlot::Event::activity:
        continue;  // a fresh stretch of silence
      case CallSlot::Event::none:
        throw timeout();
    }
  }
}

// Sends a call's request and waits for its reply, on the connection's strand: the write starts
// there without a further hop, and the receive loop's wake-up lands on the same strand.
asio::awaitable<json::Value> send_and_wait(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> conn,
                                           std::uint64_t id, std::string method, std::string text,
                                           Deadline deadline, std::shared_ptr<CallSlot> slot,
                                           std::optional<base::CancellationToken> cancel) {
  std::string send_error;
  try {
    co_await write_locked(conn, std::move(text));
  } catch (const std::exception& e) {
    send_error = error_message(e);
    if (send_error.empty()) send_error = "send failed";
  }
  if (!send_error.empty()) {
    impl->forget_pending_request(id);
    impl->drop_connection(conn);
    throw DaemonError(fmt::format("send {} request: {}", method, send_error));
  }
  co_return co_await wait_reply(method, deadline, *slot, cancel);
}

asio::awaitable<json::Value> daemon_call(std::shared_ptr<Impl> impl, std::string method, json::Value params,
                                         std::optional<base::CancellationToken> cancel) {
  std::shared_ptr<Connection> conn = co_await daemon_connect(impl, cancel, method);
  const std::uint64_t id = impl->next_id.fetch_add(1, std::memory_order_relaxed);
  auto slot = std::make_shared<CallSlot>();
  bool ended = false;
  {
    std::lock_guard lock(impl->pending->mu);
    ended = conn->ended;
    if (!ended) impl->pending->entries.insert_or_assign(id, PendingEntry{conn->serial, slot});
  }
  if (ended) throw DaemonError(fmt::format("rpc channel closed for {}", method));
  {
    std::lock_guard lock(impl->activity->mu);
    impl->activity->signals.insert_or_assign(id, slot);
  }
  ForgetOnExit forget{impl.get(), id};
  const Deadline deadline = rpc_deadline_for(method, params);
  std::string text = request_frame(id, method, std::move(params));
  auto strand = conn->strand;
  co_return co_await asio::co_spawn(
      strand, send_and_wait(impl, std::move(conn), id, method, std::move(text), deadline, slot, cancel),
      asio::use_awaitable);
}

asio::awaitable<std::string> daemon_call_json(std::shared_ptr<Impl> impl, std::string method,
                                              std::string params_json,
                                              std::optional<base::CancellationToken> cancel) {
  json::Value params;
  try {
    params = json::parse(params_json);
  } catch (const json::Error& e) {
    throw ParamsError(fmt::format("invalid {} params JSON: {}", method, e.what()));
  }
  json::Value result = co_await daemon_call(std::move(impl), std::move(method), std::move(params), std::move(cancel));
  co_return json::to_string(result);
}

asio::awaitable<void> daemon_notify(std::shared_ptr<Impl> impl, std::string method, json::Value params,
                                    std::optional<base::CancellationToken> cancel) {
  std::shared_ptr<Connection> conn = co_await daemon_connect(impl, cancel, method);
  std::string text = notification_frame(method, std::move(params));
  std::string send_error;
  try {
    co_await send_text(conn, std::move(text));
  } catch (const std::exception& e) {
    send_error = error_message(e);
    if (send_error.empty()) send_error = "send failed";
  }
  if (!send_error.empty()) {
    impl->drop_connection(conn);
    throw DaemonError(fmt::format("send {} notification: {}", method, send_error));
  }
}

asio::awaitable<void> fulfil(std::shared_ptr<std::promise<json::Value>> promise, asio::awaitable<json::Value> op) {
  try {
    promise->set_value(co_await std::move(op));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

}  // namespace

// ---- DaemonClient -----------------------------------------------------------------------------

DaemonClient::DaemonClient(std::string url, std::optional<std::string> token)
    : impl_(std::make_shared<Impl>(std::move(url), std::move(token))) {}

DaemonClient DaemonClient::from_env() { return DaemonClient(default_daemon_url()); }

const std::string& DaemonClient::url() const noexcept { return impl_->url; }

void DaemonClient::register_request_handler(std::string method, RequestHandler handler) {
  impl_->request_handlers->insert(std::move(method), std::move(handler));
}

void DaemonClient::register_notification_handler(std::string method, NotificationHandler handler) {
  impl_->notification_handlers->insert(std::move(method), std::move(handler));
}

asio::awaitable<json::Value> DaemonClient::call(std::string method, json::Value params,
                                                std::optional<base::CancellationToken> cancel) const {
  return daemon_call(impl_, std::move(method), std::move(params), std::move(cancel));
}

asio::awaitable<std::string> DaemonClient::call_json(std::string method, std::string params_json,
                                                     std::optional<base::CancellationToken> cancel) const {
  return daemon_call_json(impl_, std::move(method), std::move(params_json), std::move(cancel));
}

asio::awaitable<void> DaemonClient::notify(std::string method, json::Value params,
                                           std::optional<base::CancellationToken> cancel) const {
  return daemon_notify(impl_, std::move(method), std::move(params), std::move(cancel));
}

json::Value call_blocking(base::AsyncRuntime& runtime, const DaemonClient& client, std::string method,
                          json::Value params, const InterruptPoll& poll) {
  if (runtime.is_worker_thread()) {
    throw std::logic_error("call_blocking called on a worker thread of the async runtime");
  }
  std::optional<base::CancellationToken> token;
  if (poll.interrupted) token.emplace();
  auto promise = std::make_shared<std::promise<json::Value>>();
  std::future<json::Value> future = promise->get_future();
  auto op = client.call(std::move(method), std::move(params), token);
  if (std::shared_ptr<Connection> conn = client.impl_->slot->get()) {
    // Connected: start on the connection's strand, where the call sends and waits anyway.
    asio::co_spawn(conn->strand, std::move(op), [promise](std::exception_ptr error, json::Value value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
  } else {
    runtime.spawn(fulfil(promise, std::move(op)));
  }
  std::exception_ptr poll_error;
  if (poll.interrupted) {
    const auto interval = std::max(poll.interval, std::chrono::milliseconds(1));
    while (future.wait_for(interval) != std::future_status::ready) {
      bool stop = false;
      try {
        stop = poll.interrupted();
      } catch (...) {
        poll_error = std::current_exception();
        stop = true;
      }
      if (stop) {
        token->cancel();
        break;
      }
    }
  }
  future.wait();
  if (poll_error) std::rethrow_exception(poll_error);
  return future.get();
}

}  // namespace kiv::daemon_client
