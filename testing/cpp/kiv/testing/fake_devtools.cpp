/*
 * Runs a WebSocket server on one background thread and answers each command with JSON built from
 * scripts, responders or built-in defaults. The accept loop starts one coroutine per connection;
 * it records a command, asks for an answer and then writes the events and reply in order, or
 * leaves the connection in one of the stuck or dropped states. Test threads reach the queues,
 * responders and recorded frames through one mutex, which the coroutines hold only for short
 * copies and never across a wait. Scripts should be in place before the client sends the command
 * they are meant for, since an answer is chosen as the command arrives.
 */
#include "kiv/testing/fake_devtools.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

DevToolsAnswer DevToolsAnswer::with_result(json::Value result) {
  DevToolsAnswer a;
  a.result = std::move(result);
  return a;
}
// The text sits behind a shared pointer, so the copy of an answer taken from the queue shares it
// instead of duplicating it.
DevToolsAnswer DevToolsAnswer::with_result_text(std::string text) {
  DevToolsAnswer a;
  a.result_text = std::make_shared<const std::string>(std::move(text));
  return a;
}
DevToolsAnswer DevToolsAnswer::error(std::string message) {
  DevToolsAnswer a;
  a.kind = Kind::error;
  a.error_message = std::move(message);
  return a;
}
DevToolsAnswer DevToolsAnswer::silence() {
  DevToolsAnswer a;
  a.kind = Kind::silence;
  return a;
}
DevToolsAnswer DevToolsAnswer::drop() {
  DevToolsAnswer a;
  a.kind = Kind::drop;
  return a;
}
// `raw` goes out beneath the WebSocket framing, so it has to hold frame bytes, not a message's
// text.
DevToolsAnswer DevToolsAnswer::stall(std::string raw) {
  DevToolsAnswer a;
  a.kind = Kind::stall;
  a.raw = std::move(raw);
  return a;
}
DevToolsAnswer DevToolsAnswer::trickle() {
  DevToolsAnswer a;
  a.kind = Kind::trickle;
  return a;
}
DevToolsAnswer DevToolsAnswer::deaf() {
  DevToolsAnswer a;
  a.kind = Kind::deaf;
  return a;
}

namespace {

// The session id has to equal the one the built-in Target.attachToTarget answer hands out, or a
// client that routes events by session would not match them to its page.
json::Value page_event(std::string method, json::Value params) {
  return json::Value::object({{"method", std::move(method)}, {"params", std::move(params)}, {"sessionId", "session-1"}});
}

}  // namespace

struct FakeDevTools::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::jthread thread;
  std::string path = "/devtools/browser/00000000-0000-4000-8000-000000000000";

  // Guards scripts, responders, frames, open and deaf. `navigations` is left out because only the
  // server's single thread touches it.
  mutable std::mutex mu;
  std::map<std::string, std::deque<DevToolsAnswer>> scripts;
  std::map<std::string, FakeDevTools::Responder> responders;
  std::vector<DevToolsFrame> frames;
  std::uint64_t navigations = 0;
  std::atomic<std::uint64_t> connections{0};
  // Weak, so that a connection whose coroutine has ended frees its stream. Expired entries stay in
  // the list and are skipped when locked.
  std::vector<std::weak_ptr<websocket::stream<tcp::socket>>> open;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> deaf;  // kept open, never read again

  // Chooses the answer for one command and uses up a scripted one unless it is marked `repeat`.
  // Answers queued behind a repeating one are not reached.
  DevToolsAnswer answer_for(const std::string& method, const json::Value& params) {
    FakeDevTools::Responder responder;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(method);
      if (it != scripts.end() && !it->second.empty()) {
        DevToolsAnswer answer = it->second.front();
        if (!answer.repeat) it->second.pop_front();
        return answer;
      }
      // The responder is copied here and called after the lock is released, so it may itself call
      // script() or frames(); the mutex is not recursive and would deadlock otherwise. An empty
      // responder falls through to the built-in answers.
      if (auto r = responders.find(method); r != responders.end()) responder = r->second;
    }
    if (responder) return responder(params);
    if (method == "Target.createTarget") return DevToolsAnswer::with_result(json::Value::object({{"targetId", "target-1"}}));
    if (method == "Target.attachToTarget") {
      return DevToolsAnswer::with_result(json::Value::object({{"sessionId", "session-1"}}));
    }
    if (method == "Page.getFrameTree") {
      return DevToolsAnswer::with_result(json::Value::object(
          {{"frameTree", json::Value::object({{"frame", json::Value::object({{"id", "frame-1"},
                                                                             {"loaderId", "loader-0"},
                                                                             {"url", "about:blank"}})}})}}));
    }
    if (method == "Page.navigate") {
      // Counts across all connections. The frame tree starts at loader-0, so the first navigation
      // gives loader-1 and the second loader-2. The reply and both events carry the same id, which
      // lets a client tie the load to its own navigation.
      const std::string loader = "loader-" + std::to_string(++navigations);
      DevToolsAnswer answer =
          DevToolsAnswer::with_result(json::Value::object({{"frameId", "frame-1"}, {"loaderId", loader}}));
      answer.events_after.push_back(page_event(
          "Page.frameNavigated",
          json::Value::object({{"frame", json::Value::object({{"id", "frame-1"}, {"loaderId", loader}, {"url", params["url"]}})}})));
      answer.events_after.push_back(page_event(
          "Page.lifecycleEvent",
          json::Value::object({{"frameId", "frame-1"}, {"loaderId", loader}, {"name", "load"}, {"timestamp", 1.0}})));
      return answer;
    }
    if (method == "Browser.close") {
      DevToolsAnswer answer;
      answer.events_after.push_back(json::Value());  // null: close after the reply
      return answer;
    }
    return DevToolsAnswer{};
  }

  // Serves one connection, one command at a time: the next is not read until the answer to the
  // last is written. The shared pointer lets the trickle coroutine or the deaf list keep the
  // stream alive after this coroutine ends.
  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    {
      std::lock_guard lock(mu);
      // Listed before the handshake, so a connection still in its handshake can be found through
      // `open` too.
      open.push_back(ws);
    }
    auto [accept_error] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    ws->text(true);
    beast::flat_buffer buffer;
    bool stuck = false;  // after a stall or a trickle: nothing more is written
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      DevToolsFrame frame;
      frame.text = beast::buffers_to_string(buffer.cdata());
      // Without this the next message would be appended to the old bytes and the two would be
      // parsed as one text.
      buffer.consume(buffer.size());
      json::Value value;
      // Text that is not JSON does not end the connection: it is recorded as received and handled
      // as an empty object.
      try {
        value = json::parse(frame.text);
      } catch (const std::exception&) {
        value = json::Value::object();
      }
      if (const auto* m = value["method"].get_string()) frame.method = *m;
      if (const auto* s = value["sessionId"].get_string()) frame.session = *s;
      frame.params = value["params"];
      {
        // Recorded before any answer is written, so a client that has its reply can count on the
        // command being in frames().
        std::lock_guard lock(mu);
        frames.push_back(frame);
      }
      // Reading goes on, so the client's writes do not back up, but answer_for is skipped and the
      // scripts keep their answers.
      if (stuck) continue;
      DevToolsAnswer answer = answer_for(frame.method, frame.params);
      if (answer.kind == DevToolsAnswer::Kind::stall) {
        stuck = true;
        // Writing to the next layer bypasses the WebSocket stream, which would wrap the bytes in a
        // complete frame.
        co_await asio::async_write(ws->next_layer(), asio::buffer(answer.raw), asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (answer.kind == DevToolsAnswer::Kind::trickle) {
        stuck = true;
        // Runs as a coroutine of its own because it loops until the connection ends, while this
        // one keeps reading and recording. With `stuck` set, the trickle is the connection's only
        // writer.
        asio::co_spawn(ioc, trickle(ws), asio::detached);
        continue;
      }
      if (answer.kind == DevToolsAnswer::Kind::deaf) {
        std::lock_guard lock(mu);
        // This reference keeps the stream alive past co_return; without it the socket would close
        // and the client would see an end instead of a silent peer.
        deaf.push_back(ws);
        co_return;
      }
      // Ends the TCP connection with no WebSocket close frame, so the client sees an abrupt loss
      // instead of a closing handshake.
      if (answer.kind == DevToolsAnswer::Kind::drop) {
        beast::error_code ignored;
        ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws->next_layer().close(ignored);
        co_return;
      }
      // Sent for silence as well, so a script can deliver events for a command that gets no reply.
      // The temporary text lives until the co_await expression finishes, which covers the whole
      // write.
      for (const auto& event : answer.events_before) {
        co_await ws->async_write(asio::buffer(json::to_string(event)), asio::as_tuple(asio::use_awaitable));
      }
      if (answer.kind == DevToolsAnswer::Kind::silence) continue;
      json::Value reply = json::Value::object({{"id", value["id"]}});
      if (answer.kind == DevToolsAnswer::Kind::error) {
        reply.set("error", json::Value::object({{"code", -32000}, {"message", answer.error_message}}));
      } else if (!answer.result_text) {
        reply.set("result", answer.result);
      }
      // A command sent without a session gets a reply without one, as the browser's own commands
      // do.
      if (!frame.session.empty()) reply.set("sessionId", frame.session);
      std::string reply_text = json::to_string(reply);
      std::string_view result_text;
      std::string_view closing;
      if (answer.kind == DevToolsAnswer::Kind::result && answer.result_text) {
        // {"id":..,"sessionId":..} with the result's text put in before the closing brace.
        reply_text.pop_back();
        reply_text += ",\"result\":";
        result_text = *answer.result_text;
        closing = "}";
      }
      // The three buffers go out as one message without joining them, so a large result text is
      // not copied into the reply string. For other answers the last two are empty and add
      // nothing.
      const std::array<asio::const_buffer, 3> pieces = {asio::buffer(reply_text), asio::buffer(result_text),
                                                        asio::buffer(closing)};
      auto [write_error, written] = co_await ws->async_write(pieces, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) co_return;
      for (const auto& event : answer.events_after) {
        // A null event is a marker, not a frame. It is handled after the reply has been written,
        // and any events listed behind it are not sent.
        if (event.is_null()) {
          beast::error_code ignored;
          ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          ws->next_layer().close(ignored);
          co_return;
        }
        co_await ws->async_write(asio::buffer(json::to_string(event)), asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // The first frame of a text message, then empty continuation frames, none of them final,
  // until the connection ends.
  asio::awaitable<void> trickle(std::shared_ptr<websocket::stream<tcp::socket>> ws) {
    static constexpr char kStart[] = {0x01, 0x00};
    static constexpr char kContinuation[] = {0x00, 0x00};
    auto [error, n] =
        co_await asio::async_write(ws->next_layer(), asio::buffer(kStart), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer timer(ioc);
    // Leaves the loop when a write fails, as it does once the socket is closed. The short wait
    // between frames lets the single server thread turn to its other coroutines.
    while (!error) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::tie(error, n) = co_await asio::async_write(ws->next_layer(), asio::buffer(kContinuation),
                                                      asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      connections.fetch_add(1);
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system pick a free port. The socket is listening before the constructor returns,
// so port() is valid and a client can connect at once.
FakeDevTools::FakeDevTools() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Has to come before run() starts: an io_context with no work returns from run() immediately,
  // and the thread would end.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::jthread([this] { impl_->ioc.run(); });
}

FakeDevTools::~FakeDevTools() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->open) {
      if (auto ws = weak.lock()) ws->next_layer().close(ignored);
    }
  });
  // Outstanding operations end with errors once their sockets are closed.
  impl_->ioc.stop();
  // The thread runs on members of impl_, so it must have finished before they are destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeDevTools::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::string& FakeDevTools::path() const { return impl_->path; }

// Writes the port on the first line and the path on the second. `dir` must already exist, since
// ofstream does not create directories; the temporary stream is flushed and closed at the end of
// the statement.
void FakeDevTools::write_active_port(const std::filesystem::path& dir) const {
  std::ofstream(dir / "DevToolsActivePort") << port() << "\n" << impl_->path;
}

void FakeDevTools::script(std::string method, DevToolsAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(method)].push_back(std::move(answer));
}

// Replaces an earlier responder of the same method, while script() adds to a queue.
void FakeDevTools::respond(std::string method, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responders[std::move(method)] = std::move(responder);
}

std::vector<DevToolsFrame> FakeDevTools::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<DevToolsFrame> FakeDevTools::frames_for(const std::string& method) const {
  std::vector<DevToolsFrame> out;
  // frames() returns a copy, so moving entries out of it leaves the record whole.
  for (auto& frame : frames()) {
    if (frame.method == method) out.push_back(std::move(frame));
  }
  return out;
}

std::uint64_t FakeDevTools::connections() const { return impl_->connections.load(); }

}  // namespace kiv::testing
