// Opening a daemon connection: the WebSocket connect, "session.auth" on the fresh socket, and
// "server.handshake", whose reply the connection's receive loop delivers.
//
// The steps on the socket run on the connection's I/O thread; until the receive loop starts,
// only the connecting task touches the stream.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "client_impl.hpp"
#include "frames.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/redact.hpp"
#include "kiv/base/run_on.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/protocol.hpp"
#include "kiv/daemon_client/settings.hpp"
#include "url.hpp"
#include "ws_stream.hpp"

namespace kiv::daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Impl = DaemonClient::Impl;

constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::uint64_t kAuthId = 0;
constexpr std::uint64_t kAuthRetryId = 1;
constexpr std::uint64_t kHandshakeId = 2;
// Timers cannot express every deadline the settings allow; a century stands in for "longer".
constexpr std::chrono::nanoseconds kLongestConnectTimer = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds timer_secs(std::uint64_t secs) {
  return std::min(Deadline{secs, 0}.duration(), kLongestConnectTimer);
}

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* value) {
  value->emplace(co_await std::move(op));
}

// Runs `op` until the caller's token (if any) is cancelled; then `op` is cancelled and the wait
// ends with CallInterrupted.
template <typename T>
asio::awaitable<T> until_cancelled(asio::awaitable<T> op, std::optional<base::CancellationToken> cancel,
                                   std::string method) {
  if (!cancel) co_return co_await std::move(op);
  std::optional<T> value;
  try {
    co_await base::until_cancelled(store_into(std::move(op), &value), *cancel);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted || !cancel->is_cancelled()) throw;
    throw CallInterrupted(fmt::format("daemon call {} interrupted", method));
  }
  co_return std::move(*value);
}

std::string error_message(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return sys->code().message();
  return e.what();
}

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
    throw DaemonError(fmt::format("connect daemon at {} timed out after {}s",
                                  base::utf8::excerpt(conn->url), kConnectTimeout.count()));
  }
  if (!failure.empty()) {
    throw DaemonError(fmt::format("connect daemon at {}: {}", base::utf8::excerpt(conn->url), failure));
  }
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

// The daemon's URL as a message names it: without the credentials it may carry (user info, a
// query token), cut to its excerpt.
std::string shown_url(std::string_view url) { return base::utf8::excerpt(base::redact_credentials(url)); }

std::string refused_token_text(const std::string& url) {
  return fmt::format("refusing to send the daemon token to {}: a token is sent only over wss or to a loopback host",
                     shown_url(url));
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
      // As in the receive loop: a daemon that writes such frames is said once.
      static constinit base::diag::OncePerCause said;
      said.emit(base::diag::Level::warn, kDiagTarget, conn->url, "parse incoming frame failed", {{"error", e.what()}});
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
      throw DaemonError(fmt::format("session.auth agent attach rejected for agent_id {}: {}",
                                    base::utf8::quoted_excerpt(credential.agent_id, '`'), reason));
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
// slot registered and its deadline running. Runs on the connection's I/O thread, like every later
// operation on the stream.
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
  start_silence(conn, kHandshakeId, kHandshakeTimeout, std::move(reply));
}

// The version-skew notice is for the user, whatever the program does with logging: it is
// written to standard error here, as the connection is accepted (before the call that met it
// returns), and it is one warning event, marked as being on standard error already, so that a
// logging that would show it only there (nothing configured) leaves it out. Its cause is the
// daemon's version, which the notice names and whose advice it gives: a connection to a version
// already told of writes nothing and gives the event at debug, one to another version does both
// again. With KIV_NO_VERSION_WARNING set nothing is written, and the notice is only a debug event.
void report_notice(const std::string& notice) {
  if (version_warning_suppressed()) {
    base::diag::debug(kDiagTarget, notice);
    return;
  }
  static constinit base::diag::OncePerCause said;
  said.emit(base::diag::Level::warn, kDiagTarget, notice, notice, {}, {.on_standard_error = true});
  // A standard error that cannot be written to loses the line; the event still carries it.
  static constinit base::diag::OncePerCause written;
  if (written.first_time(notice)) (void)base::write_all(STDERR_FILENO, notice + "\n");
}

// Connect, authenticate, handshake; stores the connection in the slot once its receive loop
// runs. Called with the slot's connect lock held. Throws DaemonError.
asio::awaitable<std::shared_ptr<Connection>> open_connection(std::shared_ptr<Impl> impl) {
  base::AsyncRuntime* runtime = base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("daemon calls must run on an async runtime worker");
  std::string url_error;
  std::optional<WsUrl> url = parse_ws_url(impl->url, url_error);
  if (!url) throw DaemonError(fmt::format("connect daemon at {}: {}", shown_url(impl->url), url_error));
  // A token never travels in the clear to another host: the URL must name a loopback host, and
  // the address actually reached must be one.
  Credential credential = choose_credential(impl->token);
  if (credential.kind != Credential::Kind::none && !url->secure && !host_is_loopback(url->host)) {
    throw DaemonError(refused_token_text(impl->url));
  }

  auto conn = std::make_shared<Connection>(impl->next_serial.fetch_add(1), url->secure, runtime, impl->url,
                                           impl->pending, impl->slot);
  // The I/O thread stays until the receive loop runs (or the connect has failed).
  auto work = asio::make_work_guard(*conn->io);
  start_io_thread(conn);
  auto reply = std::make_shared<CallSlot>();
  auto preparing = prepare_connection(impl, conn, *url, credential, reply);
  co_await base::run_on(conn->io->get_executor(), std::move(preparing));
  auto [ended_tx, ended_rx] = base::make_oneshot<bool>();
  runtime->spawn(runtime_tether(conn, std::move(ended_rx)));
  // In the slot before its receive loop starts: a loop that ends at once (the daemon closing
  // right after the handshake) takes it out again, and the next call connects anew.
  impl->slot->store(conn);
  LoopContext ctx{conn, impl->request_handlers, impl->notification_handlers, std::move(ended_tx)};
  asio::co_spawn(*conn->io, daemon_connection_task(std::move(ctx)), asio::detached);
  work.reset();

  ReplyOutcome outcome;
  const CallSlot::Event event = co_await CallSlot::wait(reply, outcome);
  if (event == CallSlot::Event::timeout) {
    take_pending(*impl->pending, kHandshakeId);
    drop_connection(conn);
    throw DaemonError(fmt::format(
        "server.handshake timed out after {}s; refusing to use an unnegotiated daemon connection",
        kHandshakeTimeout.count()));
  }
  if (event != CallSlot::Event::reply) {
    drop_connection(conn);
    throw DaemonError("daemon closed during server.handshake");
  }
  HandshakeVerdict verdict = outcome.ok ? check_handshake_reply(outcome.value) : check_handshake_error(outcome.error);
  if (verdict.kind == HandshakeVerdict::Kind::reject) {
    drop_connection(conn);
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
    result.error = fmt::format("connect daemon at {}: {}", shown_url(impl->url), error_message(e));
  }
  guard.unlock();
  done.send(std::move(result));
}

}  // namespace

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
  if (!result) {
    throw DaemonError(fmt::format("connect daemon at {}: connect task ended early", shown_url(impl->url)));
  }
  if (!result->conn) throw DaemonError(result->error);
  co_return result->conn;
}

}  // namespace kiv::daemon_client
