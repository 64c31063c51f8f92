// The connection's own side: its I/O thread, the outbox and its writer, the silence timer of the
// calls, and the receive loop that delivers replies and serves the daemon's own requests.
#include "connection.hpp"

#include <thread>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "frames.hpp"
#include "kiv/base/detail/wait.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/redact.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/protocol.hpp"

namespace kiv::daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using SteadyClock = std::chrono::steady_clock;

// ---- CallSlot -------------------------------------------------------------------------------

namespace {

// The resumptions waiting for one runtime (one per execution context; it goes with it).
class ResumeService : public asio::execution_context::service {
 public:
  using key_type = ResumeService;
  static inline asio::execution_context::id id;

  explicit ResumeService(asio::execution_context& context) : service(context) {}

  // Resumes `r` with success; the first of a batch posts the hand-over to its executor.
  void resume(CallSlot::Resumption r) {
    asio::any_io_executor executor = r.executor;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
      if (items_.size() > 1) return;
    }
    asio::post(executor, [this] { hand_over(); });
  }

 private:
  void shutdown() override {
    std::vector<CallSlot::Resumption> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }

  // On a thread of the runtime: each coroutine is passed on to its own executor as a
  // continuation of this handler, not as fresh work that would wake a thread from here.
  void hand_over() {
    std::vector<CallSlot::Resumption> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(items_);
    }
    for (CallSlot::Resumption& r : batch) {
      asio::defer(r.executor, [h = std::move(r.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    }
  }

  std::mutex mu_;
  std::vector<CallSlot::Resumption> items_;
};

void resume_waiter(CallSlot::Resumption r) {
  asio::execution_context& context = asio::query(r.executor, asio::execution::context);
  asio::use_service<ResumeService>(context).resume(std::move(r));
}

}  // namespace

bool CallSlot::finish(Event event, ReplyOutcome outcome) {
  std::optional<Resumption> waiter;
  {
    std::lock_guard lock(mu);
    if (event_ != Event::none) return false;
    event_ = event;
    outcome_ = std::move(outcome);
    waiter.swap(waiter_);
  }
  // Outside the lock, so that the woken thread does not wait for it. The caller holds the slot.
  ended_.notify_all();
  if (waiter) resume_waiter(std::move(*waiter));
  return true;
}

bool CallSlot::done() {
  std::lock_guard lock(mu);
  return event_ != Event::none;
}

// Suspends until finish() resumes the waiter; a cancellation of the wait (delivered on the
// coroutine's executor) takes the waiter back and resumes it with operation_aborted. Not a
// coroutine itself, so that its closure is no temporary of a co_await expression.
asio::awaitable<void> CallSlot::suspend(std::shared_ptr<CallSlot> slot) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [slot](auto handler) {
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        std::unique_lock lock(slot->mu);
        if (slot->event_ != Event::none) {
          lock.unlock();
          asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        Resumption r{asio::prefer(asio::any_io_executor(executor), asio::execution::outstanding_work.tracked), {}};
        // Swapped in: this version of any_completion_handler's move assignment re-wraps its
        // argument instead of moving it.
        asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
        r.handler.swap(erased);
        slot->waiter_.emplace(std::move(r));
        if (cancel_slot.is_connected()) {
          cancel_slot.assign([weak = std::weak_ptr<CallSlot>(slot)](asio::cancellation_type_t) {
            auto s = weak.lock();
            if (!s) return;
            std::optional<Resumption> taken;
            {
              std::lock_guard guard(s->mu);
              taken.swap(s->waiter_);
            }
            if (!taken) return;
            asio::post(taken->executor, [h = std::move(taken->handler)]() mutable {
              std::move(h)(asio::error::operation_aborted);
            });
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<CallSlot::Event> CallSlot::wait(std::shared_ptr<CallSlot> slot, ReplyOutcome& out) {
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->event_ != Event::none) {
        out = std::move(slot->outcome_);
        co_return slot->event_;
      }
    }
    co_await CallSlot::suspend(slot);
    co_await base::detail::throw_if_cancelled();
  }
}

CallSlot::Event CallSlot::wait_blocking(ReplyOutcome& out, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu);
  auto ended = [this] { return event_ != Event::none; };
  if (limit) {
    if (!ended_.wait_for(lock, *limit, ended)) return Event::none;
  } else {
    ended_.wait(lock, ended);
  }
  out = std::move(outcome_);
  return event_;
}

// ---- Tables and the connection --------------------------------------------------------------

std::shared_ptr<Connection> ConnectionSlot::get() {
  std::lock_guard lock(mu);
  return connection;
}

void ConnectionSlot::store(std::shared_ptr<Connection> conn) {
  std::lock_guard lock(mu);
  connection.swap(conn);
}

void ConnectionSlot::clear_if(const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> old;
  std::lock_guard lock(mu);
  if (connection == conn) old.swap(connection);
}

Connection::Connection(std::uint64_t serial_, bool secure, base::AsyncRuntime* runtime_, std::string url_,
                       std::shared_ptr<PendingTable> pending_, std::weak_ptr<ConnectionSlot> slot_)
    : serial(serial_),
      io(std::make_shared<asio::io_context>(1)),
      ws(make_ws_stream(io->get_executor(), secure)),
      url(base::redact_credentials(url_)),
      pending(std::move(pending_)),
      slot(std::move(slot_)),
      runtime(runtime_),
      silence_timer(*io) {}

void start_io_thread(const std::shared_ptr<Connection>& conn) {
  std::thread([io = conn->io] {
    base::name_this_thread("daemon-io");
    io->run();
  }).detach();
}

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
  for (PendingEntry& entry : dropped) entry.slot->finish(CallSlot::Event::closed);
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

namespace {

// Fails everything still in the outbox and refuses what comes later. I/O thread only.
void close_outbox(Connection& conn) {
  std::vector<Outgoing> left;
  {
    std::lock_guard lock(conn.out_mu);
    conn.finished = true;
    left.swap(conn.outbox);
  }
  for (Outgoing& item : left) {
    if (item.call) item.call->finish(CallSlot::Event::closed);
    if (item.sent) item.sent(asio::error::not_connected);
  }
}

// Stops the receive loop (it ends quietly) and fails reads and writes. I/O thread only.
void abort_on_loop(Connection& conn) {
  conn.aborted = true;
  conn.ws->tcp().close();
}

// ---- Silence deadlines ----------------------------------------------------------------------

void arm_silence_timer(const std::shared_ptr<Connection>& conn, SteadyClock::time_point until);

void check_silences(const std::shared_ptr<Connection>& conn) {
  conn->silence_timer_at = SteadyClock::time_point::max();
  const auto now = SteadyClock::now();
  auto next = SteadyClock::time_point::max();
  for (auto it = conn->silences.begin(); it != conn->silences.end();) {
    Connection::Silence& s = it->second;
    if (s.slot->done()) {
      it = conn->silences.erase(it);
    } else if (s.until <= now) {
      s.slot->finish(CallSlot::Event::timeout);
      it = conn->silences.erase(it);
    } else {
      next = std::min(next, s.until);
      ++it;
    }
  }
  if (next != SteadyClock::time_point::max()) arm_silence_timer(conn, next);
}

// Makes the timer fire by `until`; a timer already due earlier is left alone (it looks again
// when it fires).
void arm_silence_timer(const std::shared_ptr<Connection>& conn, SteadyClock::time_point until) {
  if (conn->reading_done || until >= conn->silence_timer_at) return;
  conn->silence_timer_at = until;
  conn->silence_timer.expires_at(until);
  conn->silence_timer.async_wait([conn](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || conn->reading_done) return;
    check_silences(conn);
  });
}

}  // namespace

void start_silence(const std::shared_ptr<Connection>& conn, std::uint64_t id, std::chrono::nanoseconds limit,
                   std::shared_ptr<CallSlot> slot) {
  if (slot->done()) return;  // the reply came in before the write was reported
  if (limit <= std::chrono::nanoseconds::zero()) {
    // A zero deadline has run out by the time the wait starts.
    slot->finish(CallSlot::Event::timeout);
    return;
  }
  if (conn->reading_done) return;  // the call was closed with the connection
  const auto until = SteadyClock::now() + limit;
  conn->silences.insert_or_assign(id, Connection::Silence{limit, until, std::move(slot)});
  arm_silence_timer(conn, until);
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Writes the outbox until it is empty: each time everything queued, framed one message after the
// other and sent in one transport write. On the I/O thread. A failed write resets the
// connection: the first call whose frame did not go out whole learns the socket's error, every
// other waiter of the connection is released, and nothing more is written.
asio::awaitable<void> write_outbox(std::shared_ptr<Connection> conn) {
  std::vector<Outgoing> batch;
  std::vector<std::uint64_t> ends;
  for (;;) {
    {
      std::lock_guard lock(conn->out_mu);
      if (conn->outbox.empty() || conn->finished) {
        conn->writing = false;
        co_return;
      }
      batch.swap(conn->outbox);
    }
    // Frame the batch; a frame the stream refuses ends it there with the stream's error.
    conn->ws->hold();
    ends.clear();
    boost::system::error_code ec;
    for (Outgoing& item : batch) {
      auto [write_ec, written] = co_await conn->ws->write(item.text);
      if (write_ec) {
        ec = write_ec;
        break;
      }
      ends.push_back(conn->ws->appended());
    }
    auto [flush_ec, reached] = co_await conn->ws->flush();
    if (flush_ec) ec = flush_ec;
    std::size_t sent = 0;
    while (sent < ends.size() && ends[sent] <= reached) ++sent;
    if (!ec && conn->aborted) {
      ec = asio::error::operation_aborted;  // torn down meanwhile: the batch counts as not sent
      sent = 0;
    }
    for (std::size_t i = 0; i < sent; ++i) {
      Outgoing& item = batch[i];
      if (item.sent) item.sent({});
      if (item.call) start_silence(conn, item.id, item.limit, std::move(item.call));
    }
    if (sent == batch.size()) {
      // All went out (a failure after the batch is the reader's to meet).
      batch.clear();
      continue;
    }
    Outgoing& failed = batch[sent];
    std::string message = ec.message();
    if (message.empty()) message = "send failed";
    // Taken out of use before its caller learns of the failure: a call made right after that
    // connects again instead of registering on this connection and failing with it.
    if (auto slot = conn->slot.lock()) slot->clear_if(conn);
    if (failed.call) failed.call->finish(CallSlot::Event::send_failed, ReplyOutcome{false, {}, std::move(message)});
    if (failed.sent) failed.sent(ec);
    if (!conn->aborted) abort_on_loop(*conn);
    close_pending(*conn->pending, *conn);
    {
      // The rest of this batch is failed with whatever else is queued.
      std::lock_guard lock(conn->out_mu);
      conn->writing = false;
      for (std::size_t j = sent + 1; j < batch.size(); ++j) conn->outbox.push_back(std::move(batch[j]));
    }
    close_outbox(*conn);
    co_return;
  }
}

}  // namespace

void enqueue(const std::shared_ptr<Connection>& conn, Outgoing item) {
  // Taken while the receive task still runs, the work guard keeps the loop running until the
  // writer is started.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  {
    std::lock_guard lock(conn->out_mu);
    if (!conn->finished) {
      conn->outbox.push_back(std::move(item));
      item = Outgoing{};
      if (!conn->writing) {
        conn->writing = true;
        work.emplace(conn->io->get_executor());
      }
    }
  }
  if (item.call) item.call->finish(CallSlot::Event::closed);
  if (item.sent) item.sent(asio::error::not_connected);
  if (work) asio::co_spawn(*conn->io, write_outbox(conn), asio::detached);
}

void drop_connection(const std::shared_ptr<Connection>& conn) {
  if (auto slot = conn->slot.lock()) slot->clear_if(conn);
  {
    std::lock_guard lock(conn->out_mu);
    if (!conn->finished) asio::post(*conn->io, [conn] {
      if (!conn->aborted) abort_on_loop(*conn);
    });
  }
  close_pending(*conn->pending, *conn);
}

// ---- Receive loop ---------------------------------------------------------------------------

namespace {

asio::awaitable<void> serve_daemon_request(std::shared_ptr<const RequestHandler> handler, json::Value params,
                                           json::Value id, std::shared_ptr<Connection> conn) {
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
  // An answer that cannot be sent is not reported: the connection is gone.
  enqueue(conn, Outgoing{std::move(text), nullptr, 0, {}, {}});
}

void deliver_reply(Connection& conn, IncomingFrame& frame) {
  if (!frame.id || !frame.id->is_unsigned()) {
    // A daemon that answers so answers so every time: said once per daemon.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kDiagTarget, conn.url, "response with non-numeric id; ignoring");
    return;
  }
  const std::uint64_t id = frame.id->raw_u64();
  std::optional<PendingEntry> entry;
  {
    std::lock_guard lock(conn.pending->mu);
    auto it = conn.pending->entries.find(id);
    if (it != conn.pending->entries.end() && it->second.connection == conn.serial) {
      entry.emplace(std::move(it->second));
      conn.pending->entries.erase(it);
    }
  }
  conn.silences.erase(id);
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
  entry->slot->finish(CallSlot::Event::reply, std::move(outcome));
}

void handle_notification(const LoopContext& ctx, IncomingFrame& frame) {
  const std::string& method = *frame.method;
  if (method == "infer.progress") {
    // A sign of life for the call it names: a fresh stretch of silence.
    const json::Value* id = frame.params ? frame.params->find("id") : nullptr;
    if (id == nullptr || !id->is_unsigned()) return;
    auto it = ctx.conn->silences.find(id->raw_u64());
    if (it != ctx.conn->silences.end()) it->second.until = SteadyClock::now() + it->second.limit;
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

void start_request_handler(const LoopContext& ctx, std::shared_ptr<const RequestHandler> handler, json::Value params,
                           json::Value id) {
  Connection& conn = *ctx.conn;
  try {
    std::lock_guard lock(conn.runtime_mu);
    if (conn.runtime == nullptr) throw std::logic_error("the runtime of the connection has shut down");
    conn.runtime->spawn(serve_daemon_request(std::move(handler), std::move(params), std::move(id), ctx.conn));
  } catch (const std::exception& e) {
    base::diag::warn(kDiagTarget, "could not start request handler", {{"error", e.what()}});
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
      // The end of the connection: the calls still waiting fail with their own error, and the next
      // call connects again.
      if (ec == websocket::error::closed) {
        base::diag::info(kDiagTarget, "daemon closed connection", {{"url", conn.url}});
      } else if (ec != asio::error::eof) {
        base::diag::info(kDiagTarget, "recv loop read error; closing", {{"url", conn.url}, {"error", ec.message()}});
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
      // A daemon that writes frames this client cannot read writes many: said once per daemon.
      static constinit base::diag::OncePerCause said;
      said.emit(base::diag::Level::warn, kDiagTarget, conn.url, "parse incoming frame failed", {{"error", e.what()}});
      continue;
    }
    if (!frame.method) {
      deliver_reply(conn, frame);
    } else if (frame.id) {
      json::Value params = frame.params ? std::move(*frame.params) : json::Value();
      auto handler = ctx.request_handlers->find(*frame.method);
      if (!handler) {
        std::string answer = error_frame(std::move(*frame.id), -32601,
                                         "no handler registered on FFI client for " +
                                             base::utf8::quoted_excerpt(*frame.method, '`'));
        enqueue(ctx.conn, Outgoing{std::move(answer), nullptr, 0, {}, {}});
      } else {
        start_request_handler(ctx, std::move(handler), std::move(params), std::move(*frame.id));
      }
    } else {
      handle_notification(ctx, frame);
    }
  }
}

}  // namespace

asio::awaitable<void> daemon_connection_task(LoopContext ctx) {
  try {
    co_await read_messages(ctx);
  } catch (const std::exception& e) {
    base::diag::info(kDiagTarget, "recv loop read error; closing", {{"url", ctx.conn->url}, {"error", e.what()}});
  }
  Connection& conn = *ctx.conn;
  if (!conn.aborted) {
    // Later calls must not pick up a connection whose loop is gone: they reconnect instead.
    if (auto slot = conn.slot.lock()) slot->clear_if(ctx.conn);
    const std::size_t count = close_pending(*conn.pending, conn);
    if (count > 0) {
      // Each of them fails with "rpc channel closed for {method}".
      base::diag::info(kDiagTarget, "recv loop ended with pending requests; dropping waiters",
                       {{"url", conn.url}, {"count", count}});
    }
  }
  // Whatever is still queued or written later fails; the loop then runs out of work and the
  // I/O thread ends.
  conn.reading_done = true;
  close_outbox(conn);
  conn.silences.clear();
  conn.silence_timer.cancel();
  beast::error_code ignored;
  conn.ws->tcp().socket().close(ignored);
}

asio::awaitable<void> runtime_tether(std::shared_ptr<Connection> conn, base::OneshotReceiver<bool> loop_ended) {
  bool runtime_ending = false;
  try {
    co_await loop_ended.recv();
  } catch (const boost::system::system_error&) {
    runtime_ending = true;  // the runtime is shutting down
  }
  {
    std::lock_guard lock(conn->runtime_mu);
    conn->runtime = nullptr;
  }
  if (runtime_ending) drop_connection(conn);
}

}  // namespace kiv::daemon_client
