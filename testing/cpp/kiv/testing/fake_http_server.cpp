/*
 * Serves scripted HTTP/1.1 replies on a loopback port, over TLS when asked, and keeps a record of
 * the requests it gets. The accept loop numbers each connection and starts a plain or a TLS
 * coroutine for it, and both hand their stream to the same serving loop. That loop reads a
 * request, records it while choosing a reply by path, and writes head and body by hand, so a reply
 * can be delayed, split into timed chunks or cut off halfway. Several threads may run the
 * coroutines, so queues, fallback and records share one mutex, which is not held while a handler
 * runs or a socket is waited on. A write or handshake error ends only its own connection.
 */
#include "kiv/testing/fake_http_server.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "kiv/json/value.hpp"
#include "kiv/testing/test_certificate.hpp"

namespace kiv::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares header names without regard to case, so Content-Length equals content-length. The casts
// are needed because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

}  // namespace

// ---- replies / records ---------------------------------------------------------------------

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::json(int status, std::string json_text) {
  return text(status, std::move(json_text), "application/json");
}

// Makes each event one chunk, preceded by `gap`: the event hi becomes "data: hi" and two line
// ends. Each event gets a single data prefix, so a newline inside it is passed on unchanged. With
// no events there are no chunks, and the reply goes out as an ordinary body with a Content-Length.
ScriptedReply ScriptedReply::sse(const std::vector<std::string>& events, bool crlf,
                                 std::chrono::milliseconds gap) {
  ScriptedReply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  std::string eol = crlf ? "\r\n" : "\n";
  for (const auto& e : events) r.chunks.push_back({gap, "data: " + e + eol + eol});
  return r;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Returns the first match when a header is repeated; the others can be read from `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string requests_to_json(const std::vector<RecordedRequest>& requests) {
  json::Value out = json::Value::array();
  for (const auto& r : requests) {
    json::Value headers = json::Value::array();
    // Headers become an array of pairs, not an object, so their order and any repeated names
    // survive.
    for (const auto& [k, v] : r.headers) headers.push_back(json::Value::array({k, v}));
    out.push_back(json::Value::object({{"method", r.method},
                                       {"target", r.target},
                                       {"path", r.path},
                                       {"headers", std::move(headers)},
                                       {"body", r.body},
                                       {"connection", r.connection}}));
  }
  return json::to_string(out);
}

// ---- server ---------------------------------------------------------------------------------

struct FakeHttpServer::Impl {
  FakeServerOptions options;
  asio::io_context ioc;
  // Set only for a TLS server. Its presence decides how connections are served and which scheme
  // base_url() gives.
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{ioc};
  std::vector<std::jthread> threads;
  std::string ca_path;

  mutable std::mutex mu;
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queues;
  Handler fallback;
  std::vector<RecordedRequest> records;
  std::atomic<std::uint64_t> accepted{0};

  // Records the request and takes its reply under one lock, so with requests on several threads
  // the order of the records is the order in which queued replies were handed out.
  ScriptedReply pick(const RecordedRequest& req) {
    Handler fb;
    {
      std::lock_guard lock(mu);
      records.push_back(req);
      auto it = queues.find(req.path);
      if (it != queues.end() && !it->second.empty()) {
        // Copied, not moved, because a repeating reply stays at the head of its queue.
        ScriptedReply r = it->second.front();
        if (!r.repeat) it->second.pop_front();
        return r;
      }
      // Copied so that it runs without the lock and may call enqueue() or requests(). With more
      // than one server thread it can run for several requests at once.
      fb = fallback;
    }
    if (fb) {
      // A handler may decline by returning an empty optional, and the request then gets the 404
      // below.
      if (auto r = fb(req)) return *r;
    }
    return ScriptedReply::text(404, "no scripted reply for " + req.path);
  }

  // Builds the status line and headers. Status 404 with no reason set and the two-byte body "no"
  // gives "HTTP/1.1 404 Not Found", the scripted headers and "Content-Length: 2".
  static std::string head_text(const ScriptedReply& r, bool chunked, bool keep_alive) {
    std::string reason = r.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status))));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!r.close_delimited && !has_header(r.headers, "content-length")) {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // `data` is only viewed, so the caller must keep it alive until the write is done. Errors are
  // thrown and end the connection in plain() or secure().
  template <typename Stream>
  static asio::awaitable<void> write_all(Stream& s, std::string_view data) {
    co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::uint64_t conn) {
    // Kept outside the loop because a read may take in the start of the next request; those bytes
    // must still be there on the next pass.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's much lower default for request bodies; a body over 256 MiB ends the
      // connection with a read error.
      parser.body_limit(256u * 1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Also the normal way out, when the client closes a kept-alive connection.
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // "/a?x=1" gives "/a". Without a question mark find() returns npos and substr() takes the
      // whole target.
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = conn;
      bool keep_alive = msg.keep_alive();

      ScriptedReply reply;
      // Gives the record out over HTTP. It bypasses pick(), so asking neither adds to the record
      // nor uses up a reply.
      if (req.method == "GET" && req.path == "/__kiv/requests") {
        reply = ScriptedReply::json(200, requests_to_json(requests()));
      } else {
        reply = pick(req);
      }
      // A timer, not a sleep, so the thread can serve other connections meanwhile.
      if (reply.head_delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(reply.head_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Nothing has been written yet, so the client sees the connection end without a response.
      // The request is already recorded and its reply used up.
      if (reply.drop) co_return;
      // Once a reply has chunks, its `body` is not sent.
      bool chunked = !reply.chunks.empty();
      bool head_only = req.method == "HEAD";
      if (reply.close_delimited) keep_alive = false;
      std::string head = head_text(reply, chunked, keep_alive);
      co_await write_all(stream, head);
      // A HEAD reply keeps the headers of the full reply, its length included, but must carry no
      // body.
      if (!head_only) {
        if (chunked) {
          // The division rounds down: of five chunks two are sent, of one chunk none, so the
          // client gets only the head.
          std::size_t n = reply.drop_mid_body ? reply.chunks.size() / 2 : reply.chunks.size();
          for (std::size_t i = 0; i < n; ++i) {
            const auto& c = reply.chunks[i];
            if (c.delay.count() > 0) {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              timer.expires_after(c.delay);
              co_await timer.async_wait(asio::use_awaitable);
            }
            // A zero-size chunk marks the end of a chunked body and would finish it early. An
            // empty entry therefore only adds its delay.
            if (c.data.empty()) continue;
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
            std::snprintf(size, sizeof size, "%zx\r\n", c.data.size());
            std::string frame = std::string(size) + c.data + "\r\n";
            co_await write_all(stream, frame);
          }
          // Leaves out the closing chunk, which is how the client can tell that the body was cut
          // short.
          if (reply.drop_mid_body) co_return;
          co_await write_all(stream, "0\r\n\r\n");
        } else {
          std::string_view body = reply.body;
          if (reply.drop_mid_body) {
            // The head has already announced the full length: of a five-byte body two bytes
            // follow, then the connection ends.
            co_await write_all(stream, body.substr(0, body.size() / 2));
            co_return;
          }
          co_await write_all(stream, body);
        }
      }
      if (!keep_alive) co_return;
    }
  }

  // Owns the socket while serve() works on a reference to it; when this coroutine ends, the socket
  // closes.
  asio::awaitable<void> plain(tcp::socket socket, std::uint64_t conn) {
    try {
      co_await serve(socket, conn);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> secure(tcp::socket socket, std::uint64_t conn) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(stream, conn);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Only a closed or cancelled acceptor ends the loop. After another error, such as a client
        // that left before it was accepted, the next one is awaited.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Small chunks go out at once instead of being held back to be merged, which would blur the
      // scripted gaps. A failure to set the option is ignored.
      socket.set_option(tcp::no_delay(true), ec);
      // Numbers start at 1. Two records with the same number came over one reused connection. A
      // TLS client is counted even when its handshake fails.
      std::uint64_t conn = ++accepted;
      if (ssl) {
        asio::co_spawn(ioc, secure(std::move(socket), conn), asio::detached);
      } else {
        asio::co_spawn(ioc, plain(std::move(socket), conn), asio::detached);
      }
    }
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu);
    return records;
  }
};

FakeHttpServer::FakeHttpServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    // The certificate the server presents is also the one written to the file named by ca_file(),
    // so a client given that file can verify the server.
    auto cert = make_test_certificate();
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Shared by all servers of the process, and the name holds the process id as well, so neither
    // several servers nor parallel test processes overwrite each other's file. In process 812 the
    // second TLS server writes kiv-test-ca-812-2.pem.
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("kiv-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".pem");
    std::ofstream(path) << cert.cert_pem;
    impl_->ca_path = path.string();
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Spawned before the threads start, since run() returns at once when there is no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // Zero requested threads still gives one; with none, nothing would be accepted.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

FakeHttpServer::~FakeHttpServer() {
  impl_->ioc.stop();
  // The threads use members of impl_, so they must end before those are destroyed.
  for (auto& t : impl_->threads) t.join();
  if (!impl_->ca_path.empty()) {
    // With an error code, a file that is already gone does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove(impl_->ca_path, ec);
  }
}

std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

const std::string& FakeHttpServer::ca_file() const { return impl_->ca_path; }

// `path` is matched against the request's path without its query, so a key holding a question mark
// is never found.
void FakeHttpServer::enqueue(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[std::move(path)].push_back(std::move(reply));
}

void FakeHttpServer::set_fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const { return impl_->requests(); }

std::vector<RecordedRequest> FakeHttpServer::requests_for(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::uint64_t FakeHttpServer::connections_accepted() const { return impl_->accepted.load(); }

// Empties only the record; queued replies, the fallback and the connection count carry on.
void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace kiv::testing
