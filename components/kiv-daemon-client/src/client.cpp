// Calls and notifications on the daemon connection.
//
// A call registers its reply slot, hands its frame to the connection's outbox and waits on the
// slot: a coroutine on its own executor, `call_blocking` on a connected client right on the
// calling thread. The connection's I/O thread writes the frame, runs the silence deadline and
// delivers the reply (connection.hpp); the connect is in connect.cpp.
#include "kiv/daemon_client/client.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client_impl.hpp"
#include "frames.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/daemon_client/protocol.hpp"
#include "kiv/daemon_client/settings.hpp"

namespace kiv::daemon_client {

namespace asio = boost::asio;

namespace {

using Impl = DaemonClient::Impl;

// Timers cannot express every deadline the settings allow; a century stands in for "longer".
constexpr std::chrono::nanoseconds kLongestTimer = std::chrono::hours(24 * 365 * 100);

// Removes a call's table entry when the call ends, however it ends (a reply has taken it already).
struct ForgetOnExit {
  Impl* impl;
  std::uint64_t id;
  bool replied = false;
  ~ForgetOnExit() {
    if (!replied) impl->forget_pending_request(id);
  }
};

// A call on its way: registered, its frame handed to the writer.
struct StartedCall {
  std::uint64_t id = 0;
  std::shared_ptr<CallSlot> slot;
  Deadline deadline;
};

// Takes the id and registers the reply slot (before anything is sent, so a fast reply cannot be
// lost); throws "rpc channel closed for {}" when the connection has already ended.
StartedCall register_call(Impl& impl, Connection& conn, const std::string& method) {
  StartedCall call;
  call.id = impl.next_id.fetch_add(1, std::memory_order_relaxed);
  call.slot = std::make_shared<CallSlot>();
  bool ended = false;
  {
    std::lock_guard lock(impl.pending->mu);
    ended = conn.ended;
    if (!ended) impl.pending->entries.insert_or_assign(call.id, PendingEntry{conn.serial, call.slot});
  }
  if (ended) throw DaemonError(fmt::format("rpc channel closed for {}", method));
  return call;
}

// Builds the request frame and hands it to the connection's writer.
void send_call(const std::shared_ptr<Connection>& conn, StartedCall& call, const std::string& method,
               json::Value params) {
  call.deadline = rpc_deadline_for(method, params);
  std::string text = request_frame(call.id, method, std::move(params));
  const auto limit = std::min(call.deadline.duration(), kLongestTimer);
  enqueue(conn, Outgoing{std::move(text), call.slot, call.id, limit, {}});
}

// The call's result for how it ended.
json::Value call_result(const std::string& method, const Deadline& deadline, CallSlot::Event event,
                        ReplyOutcome& outcome) {
  switch (event) {
    case CallSlot::Event::reply:
      if (!outcome.ok) throw DaemonError(fmt::format("rpc {}: {}", method, outcome.error));
      return std::move(outcome.value);
    case CallSlot::Event::closed:
      break;
    case CallSlot::Event::interrupted:
      throw CallInterrupted(fmt::format("daemon call {} interrupted", method));
    case CallSlot::Event::timeout:
      throw DaemonError(fmt::format("daemon read timeout on {} after {}s of silence", method, deadline.secs));
    case CallSlot::Event::send_failed:
      throw DaemonError(fmt::format("send {} request: {}", method, outcome.error));
    case CallSlot::Event::none:
      break;
  }
  throw DaemonError(fmt::format("rpc channel closed for {}", method));
}

asio::awaitable<json::Value> daemon_call(std::shared_ptr<Impl> impl, std::string method, json::Value params,
                                         std::optional<base::CancellationToken> cancel) {
  std::shared_ptr<Connection> conn = co_await daemon_connect(impl, cancel, method);
  StartedCall call = register_call(*impl, *conn, method);
  ForgetOnExit forget{impl.get(), call.id};
  base::CancelRegistration registration;
  if (cancel) registration = cancel->on_cancel([slot = call.slot] { slot->finish(CallSlot::Event::interrupted); });
  send_call(conn, call, method, std::move(params));
  ReplyOutcome outcome;
  const CallSlot::Event event = co_await CallSlot::wait(call.slot, outcome);
  forget.replied = event == CallSlot::Event::reply;
  co_return call_result(method, call.deadline, event, outcome);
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
  auto [sent_tx, sent_rx] = base::make_oneshot<boost::system::error_code>();
  auto sent = std::make_shared<base::OneshotSender<boost::system::error_code>>(std::move(sent_tx));
  enqueue(conn, Outgoing{std::move(text), nullptr, 0, {}, [sent](boost::system::error_code ec) { sent->send(ec); }});
  std::optional<boost::system::error_code> result = co_await sent_rx.recv();
  const boost::system::error_code ec = result ? *result : boost::system::error_code(asio::error::not_connected);
  if (ec) {
    std::string message = ec.message();
    if (message.empty()) message = "send failed";
    drop_connection(conn);
    throw DaemonError(fmt::format("send {} notification: {}", method, message));
  }
}

// A call from a plain thread on a connected client: sent and waited for right here, the reply
// waking this thread directly.
json::Value call_on_thread(Impl& impl, const std::shared_ptr<Connection>& conn, const std::string& method,
                           json::Value params, const InterruptPoll& poll) {
  StartedCall call = register_call(impl, *conn, method);
  ForgetOnExit forget{&impl, call.id};
  send_call(conn, call, method, std::move(params));
  ReplyOutcome outcome;
  CallSlot::Event event = CallSlot::Event::none;
  if (!poll.interrupted) {
    event = call.slot->wait_blocking(outcome);
  } else {
    const auto interval = std::max(poll.interval, std::chrono::milliseconds(1));
    while ((event = call.slot->wait_blocking(outcome, interval)) == CallSlot::Event::none) {
      bool stop = false;
      try {
        stop = poll.interrupted();
      } catch (...) {
        call.slot->finish(CallSlot::Event::interrupted);
        throw;
      }
      if (stop) call.slot->finish(CallSlot::Event::interrupted);
    }
  }
  forget.replied = event == CallSlot::Event::reply;
  return call_result(method, call.deadline, event, outcome);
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
  if (std::shared_ptr<Connection> conn = client.impl_->slot->get()) {
    return call_on_thread(*client.impl_, conn, method, std::move(params), poll);
  }
  // Not connected yet: the connect needs the runtime.
  std::optional<base::CancellationToken> token;
  if (poll.interrupted) token.emplace();
  auto promise = std::make_shared<std::promise<json::Value>>();
  std::future<json::Value> future = promise->get_future();
  runtime.spawn(fulfil(promise, client.call(std::move(method), std::move(params), token)));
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
