// One live daemon connection and the tables the calls meet it in.
//
// A connection has an I/O thread of its own running its own io_context: the WebSocket stream,
// the receive loop, the writer and the silence timer of the calls live there and never hop
// between threads. Callers on any thread hand frames to the connection's outbox; the writer
// takes everything queued at once, frames it and sends it in one write (gather_layer.hpp). A
// reply is delivered into the call's CallSlot, which wakes its waiter directly: a coroutine is
// resumed on its own executor, a blocked thread is notified.
//
// The silence deadline of a call runs on the I/O thread too: it starts when the frame has been
// written, an "infer.progress" naming the call restarts it, and one timer per connection stands
// for the earliest of them.
//
// The I/O thread ends when the connection does (its receive loop has ended and nothing is left
// to write), releasing its io_context; the thread is detached and holds what it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/json/value.hpp"
#include "ws_stream.hpp"

namespace kiv::daemon_client {

struct ReplyOutcome {
  bool ok = true;
  json::Value value;
  std::string error;  // "{code} {message}" of an error reply; the socket's error of a failed send
};

// Where one waiting call learns how it ended: the first outcome wins, later ones are dropped.
// One waiter, either a coroutine (`wait`) or a blocked thread (`wait_blocking`).
//
// A waiting coroutine is resumed on its own executor. The resumptions bound for one runtime are
// handed over together: one that comes while the runtime has not yet taken the earlier ones
// joins them, and the runtime passes each on to its coroutine's executor as a continuation, so
// the thread that ends calls (the connection's I/O thread) wakes the runtime once per batch, not
// once per call.
class CallSlot {
 public:
  enum class Event { none, reply, closed, interrupted, timeout, send_failed };

  // Ends the call with `event`; false when it had already ended.
  bool finish(Event event, ReplyOutcome outcome = {});
  bool done();

  // Waits for the end on the calling coroutine's executor; the outcome is moved into `out`.
  // Throws operation_aborted when the wait itself is cancelled (runtime shutdown).
  static boost::asio::awaitable<Event> wait(std::shared_ptr<CallSlot> slot, ReplyOutcome& out);
  // Blocks for the end, at most `limit` when given; Event::none when the limit passed first.
  Event wait_blocking(ReplyOutcome& out, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // A suspended coroutine and the executor it resumes on.
  struct Resumption {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  };

 private:
  static boost::asio::awaitable<void> suspend(std::shared_ptr<CallSlot> slot);

  std::mutex mu;
  Event event_ = Event::none;
  ReplyOutcome outcome_;
  std::optional<Resumption> waiter_;
  std::condition_variable ended_;
};

struct PendingEntry {
  std::uint64_t connection = 0;
  std::shared_ptr<CallSlot> slot;
};

struct PendingTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, PendingEntry> entries;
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

struct Connection;

struct ConnectionSlot {
  base::AsyncMutex connect_lock;  // held for a whole connect
  std::mutex mu;                  // guards `connection`
  std::shared_ptr<Connection> connection;

  std::shared_ptr<Connection> get();
  void store(std::shared_ptr<Connection> conn);
  // Empties the slot when it still holds `conn`.
  void clear_if(const std::shared_ptr<Connection>& conn);
};

// A frame waiting in the outbox. A request carries its reply slot (which learns of a failed
// send) and its silence limit; `sent`, when set, is told how the hand-over to the socket went.
struct Outgoing {
  std::string text;
  std::shared_ptr<CallSlot> call;
  std::uint64_t id = 0;
  std::chrono::nanoseconds limit{};
  std::function<void(boost::system::error_code)> sent;
};

struct Connection {
  Connection(std::uint64_t serial, bool secure, base::AsyncRuntime* runtime, std::string url,
             std::shared_ptr<PendingTable> pending, std::weak_ptr<ConnectionSlot> slot);

  const std::uint64_t serial;
  const std::shared_ptr<boost::asio::io_context> io;  // outlives the stream and the timer
  const std::unique_ptr<WsStream> ws;
  const std::string url;  // as events and messages show it: without its credentials
  const std::shared_ptr<PendingTable> pending;
  const std::weak_ptr<ConnectionSlot> slot;

  // The runtime request handlers run on; cleared when that runtime shuts down.
  std::mutex runtime_mu;
  base::AsyncRuntime* runtime;

  // Under pending->mu: no call registers on the connection any more.
  bool ended = false;

  // The outbox, under out_mu. `finished`: the connection's I/O is over and nothing more is
  // written (or posted to its loop).
  std::mutex out_mu;
  std::vector<Outgoing> outbox;
  bool writing = false;
  bool finished = false;

  // I/O thread only.
  struct Silence {
    std::chrono::nanoseconds limit;
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<CallSlot> slot;
  };
  bool aborted = false;  // torn down from outside; the receive loop ends quietly
  bool reading_done = false;
  std::unordered_map<std::uint64_t, Silence> silences;
  boost::asio::steady_timer silence_timer;
  std::chrono::steady_clock::time_point silence_timer_at = std::chrono::steady_clock::time_point::max();
};

// What the receive loop works with besides its connection.
struct LoopContext {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<HandlerTable<RequestHandler>> request_handlers;
  std::shared_ptr<HandlerTable<NotificationHandler>> notification_handlers;
  base::OneshotSender<bool> loop_ended;  // dropped when the loop's task ends
};

// Starts the connection's I/O thread; it runs until the loop has no work left (keep it busy,
// e.g. with a work guard, until the receive loop runs).
void start_io_thread(const std::shared_ptr<Connection>& conn);

// Hands `item` to the writer; thread-safe. On a connection whose I/O is over the item fails at
// once: its call is closed, its `sent` told not_connected.
void enqueue(const std::shared_ptr<Connection>& conn, Outgoing item);

// Starts the silence deadline of a call whose frame is written; I/O thread only. A zero limit
// ends the call with a time-out at once (unless its reply is already there).
void start_silence(const std::shared_ptr<Connection>& conn, std::uint64_t id, std::chrono::nanoseconds limit,
                   std::shared_ptr<CallSlot> slot);

// Closes every reply slot of `conn` and marks it ended so that no call registers on it
// afterwards; returns how many waiters there were.
std::size_t close_pending(PendingTable& pending, Connection& conn);
std::optional<PendingEntry> take_pending(PendingTable& pending, std::uint64_t id);

// Tears `conn` down from any thread: out of the client's slot (when still there), its receive
// loop stopped quietly, its waiters released.
void drop_connection(const std::shared_ptr<Connection>& conn);

// The connection task: the receive loop, then the cleanup when the daemon ended the connection.
boost::asio::awaitable<void> daemon_connection_task(LoopContext ctx);

// Lives on the runtime that opened `conn` until the receive loop ends; when that runtime shuts
// down first, it tears the connection down so that nothing is started on the runtime later.
boost::asio::awaitable<void> runtime_tether(std::shared_ptr<Connection> conn, base::OneshotReceiver<bool> loop_ended);

}  // namespace kiv::daemon_client
