/*
 * Drives the HTTP client over loopback sockets and checks both what the caller gets back and what
 * the server received. Most tests queue scripted replies by path on a fake server, send through
 * the fixture's blocking helpers, then compare the response or the thrown error with the requests
 * the server recorded. Answers that need exact bytes, or that must not end, come from a raw
 * one-connection server, with zlib output where the decoded size matters. Replies must be queued
 * before the request that uses them, and those for one path are served in queue order.
 * Elapsed-time bounds show which limit ended a call.
 */
#include "kiv/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace kiv::http {
namespace client_test {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedReply;

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the client and the server go away while the runtime
  // still exists.
  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 2}};
  FakeHttpServer server;
  Client client;

  // Blocks the test thread until the transfer has finished on the runtime. A failed transfer comes
  // out of block_on as an exception, which send_error relies on. A null `c` selects the fixture's
  // own client.
  Response send(Request r, const Client* c = nullptr) {
    const Client& use = c != nullptr ? *c : client;
    return rt.block_on(use.send(std::move(r)));
  }
  // Turns an expected failure into a value that a test can inspect. Only Error is caught, so an
  // exception of another type leaves the helper and fails the test.
  Error send_error(Request r, const Client* c = nullptr) {
    try {
      send(std::move(r), c);
    } catch (const Error& e) {
      return e;
    }
    // ADD_FAILURE records the failure and carries on; FAIL would not compile here, because it
    // returns without a value. The placeholder below lets the caller's remaining checks run.
    ADD_FAILURE() << "request succeeded";
    return Error(ErrorKind::build, "none");
  }
};

// ---- requests and responses ----

TEST_F(HttpClientTest, SendsOrderedHeadersAndReportsTheResponse) {
  auto reply = ScriptedReply::text(201, "made");
  // A phrase that differs from the standard one for 201 shows that the reason is taken from the
  // answer itself.
  reply.reason = "Made It";
  reply.headers.emplace_back("X-Multi", "1");
  reply.headers.emplace_back("X-Multi", "2");
  server.enqueue("/a", reply);

  Request r = get(server.url("/a?q=1"));
  // X-B goes in before X-A, so a client that sorted its headers would fail the comparison at the
  // end; the two X-A values must also stay separate and in order.
  r.headers.add("X-B", "second-name-first");
  r.headers.add("X-A", "1");
  r.headers.add("X-A", "2");
  Response resp = send(r);

  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.reason, "Made It");
  EXPECT_EQ(resp.body, "made");
  EXPECT_EQ(resp.url, server.url("/a?q=1"));
  // The lookups use other capitals than the server sent, so header names must match without regard
  // to case.
  EXPECT_EQ(resp.headers.get_all("x-multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp.headers.get("CONTENT-TYPE"), "text/plain");

  auto got = server.requests_for("/a").at(0);
  EXPECT_EQ(got.target, "/a?q=1");
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& h : got.headers) {
    // Leaves out headers that the test did not set. The prefix test is case-sensitive, so the
    // names must also arrive with their capitals unchanged.
    if (h.first.starts_with("X-")) mine.push_back(h);
  }
  EXPECT_EQ(mine, (testing::HeaderList{{"X-B", "second-name-first"}, {"X-A", "1"}, {"X-A", "2"}}));
}

TEST_F(HttpClientTest, BodiesArriveWithTheirContentTypes) {
  // A reply without `repeat` answers one request, hence one for each of the three sends below.
  for (int i = 0; i < 3; ++i) server.enqueue("/b", ScriptedReply::text(200, "ok"));

  send(post_json(server.url("/b"), json::Value::object({{"z", 1}, {"a", "x"}})));
  Request bytes;
  bytes.method = "PUT";
  bytes.url = server.url("/b");
  // The explicit length of 5 matters: the literal begins with a zero byte, and without the length
  // the string would be empty.
  bytes.body = BytesBody{std::string("\x00\x01raw", 5), "application/octet-stream"};
  send(bytes);
  Request form;
  form.method = "POST";
  form.url = server.url("/b");
  // The first part has neither file name nor content type, the second has both, so the two forms
  // of part header are covered.
  form.body = MultipartBody{{{"model", "whisper", std::nullopt, std::nullopt},
                             {"file", "RIFF....", "a.wav", "audio/wav"}}};
  send(form);

  auto got = server.requests_for("/b");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  // The keys were given as z, a and arrive as a, z: the JSON text is ordered by key, not by
  // insertion.
  EXPECT_EQ(got[0].body, R"({"a":"x","z":1})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].body, std::string("\x00\x01raw", 5));
  EXPECT_EQ(got[1].header("content-type"), "application/octet-stream");
  // The boundary is not known in advance, so the header is checked by its prefix and the body by
  // fragments that do not contain the boundary.
  EXPECT_TRUE(got[2].header("content-type")->starts_with("multipart/form-data; boundary="));
  EXPECT_NE(got[2].body.find("name=\"model\"\r\n\r\nwhisper"), std::string::npos);
  EXPECT_NE(got[2].body.find("filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF...."), std::string::npos);
}

TEST_F(HttpClientTest, KeepsConnectionsAlive) {
  auto r = ScriptedReply::text(200, "x");
  r.repeat = true;
  server.enqueue("/k", r);
  // The requests run one after another, each finished before the next starts, so a single accepted
  // connection means that it was reused nine times.
  for (int i = 0; i < 10; ++i) send(get(server.url("/k")));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, StatusAndJsonHelpers) {
  server.enqueue("/s", ScriptedReply::text(404, "nope"));
  server.enqueue("/j", ScriptedReply::json(200, R"({"a":[1,2]})"));
  server.enqueue("/j2", ScriptedReply::text(200, "not json"));

  Response missing = send(get(server.url("/s")));
  EXPECT_FALSE(missing.is_success());
  try {
    missing.error_for_status();
    // FAIL returns from the test body instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::status);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "HTTP status client error (404 Not Found) for url (" + server.url("/s") + ")");
  }
  EXPECT_EQ(send(get(server.url("/j"))).json()["a"][1], json::Value(2));
  try {
    // The answer has status 200 and arrives whole; the failure wanted here comes from parsing its
    // text.
    send(get(server.url("/j2"))).json();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::decode);
  }
}

// ---- failures ----

TEST_F(HttpClientTest, FailuresCarryTheirKinds) {
  std::uint16_t closed_port;
  {
    // Borrows a port from a server that is destroyed at the end of this block, so that a later
    // connection to that port is refused.
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  auto drop = ScriptedReply::text(200, "");
  // Two ways of losing the connection: without an answer, which must count as a send error, and
  // part way through a 1000-byte body, which must count as a body error.
  drop.drop = true;
  server.enqueue("/drop", drop);
  auto half = ScriptedReply::text(200, std::string(1000, 'x'));
  half.drop_mid_body = true;
  server.enqueue("/half", half);

  struct Case {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", ErrorKind::connect},
      {"not a url", ErrorKind::build},
      {"ftp://127.0.0.1/x", ErrorKind::build},
      {server.url("/drop"), ErrorKind::send},
      {server.url("/half"), ErrorKind::body},
  };
  for (const auto& c : cases) {
    Error e = send_error(get(c.url));
    EXPECT_EQ(e.kind(), c.kind) << c.url << ": " << e.what();
    // Whatever the kind, the error must also name at least one underlying cause.
    EXPECT_FALSE(e.causes().empty()) << c.url;
  }
  Error refused = send_error(get(cases[0].url));
  EXPECT_EQ(std::string(refused.what()), "error sending request for url (" + cases[0].url + ")");
}

// A long address, method or header name is quoted by its start and its length; the
// error keeps the whole address.
TEST_F(HttpClientTest, LongInputIsQuotedByAnExcerpt) {
  // The prefix has 16 characters, so the address is 2000016 bytes long and its 200-byte excerpt
  // shows 184 of the p's.
  const std::string long_url = "ftp://127.0.0.1/" + std::string(2'000'000, 'p');
  Request bad_method = get("http://127.0.0.1/");
  // "GET " takes 4 of the 200 quoted bytes and leaves 196 letters. They are expected as capital M,
  // since the method is upper-cased before it is quoted.
  bad_method.method = "GET " + std::string(2'000'000, 'm');
  Request bad_header = get("http://127.0.0.1/");
  // The colon makes the name invalid, yet it is byte 2000001 and so lies outside the quoted
  // excerpt.
  bad_header.headers.add(std::string(2'000'000, 'h') + ":", "v");
  const std::string url_of_bad_requests = "builder error for url (http://127.0.0.1/)";
  const struct {
    Request request;
    std::string what;
    std::string cause;
  } cases[] = {
      {get(long_url),
       "builder error for url (ftp://127.0.0.1/" + std::string(184, 'p') + " (first 200 of 2000016 bytes))",
       "URL scheme is not allowed: ftp"},
      {bad_method, url_of_bad_requests,
       "invalid HTTP method: \"GET " + std::string(196, 'M') + "\" (first 200 of 2000004 bytes)"},
      {bad_header, url_of_bad_requests, "invalid header: " + std::string(200, 'h') + " (first 200 of 2000001 bytes)"},
  };
  for (const auto& c : cases) {
    Error e = send_error(c.request);
    EXPECT_EQ(std::string(e.what()), c.what);
    // Comparing the whole vector also requires that there is exactly one cause.
    EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    EXPECT_EQ(e.url(), c.request.url);
  }
}

// The two halves pin the boundary: 100 bytes fail under a cap of 99 and pass under a cap of 100,
// so the cap itself is still allowed.
TEST_F(HttpClientTest, BodyCapFailsInsteadOfTruncating) {
  server.enqueue("/big", ScriptedReply::text(200, std::string(100, 'x')));
  server.enqueue("/fits", ScriptedReply::text(200, std::string(100, 'x')));
  Request over = get(server.url("/big"));
  over.max_body_bytes = 99;
  Error e = send_error(over);
  EXPECT_EQ(e.kind(), ErrorKind::body);
  EXPECT_EQ(e.causes().at(0), "response body exceeds the limit of 99 bytes");
  Request fits = get(server.url("/fits"));
  fits.max_body_bytes = 100;
  EXPECT_EQ(send(fits).body.size(), 100u);
}

TEST_F(HttpClientTest, HeadBodyAndTotalLimits) {
  auto slow_head = ScriptedReply::text(200, "late");
  slow_head.head_delay = 600ms;
  auto slow_body = ScriptedReply::sse({"a", "b"}, false, 400ms);
  server.enqueue("/head", slow_head);
  server.enqueue("/body", slow_body);
  server.enqueue("/total", slow_body);
  server.enqueue("/ok", slow_head);

  // The generous body limit leaves the head limit as the one that can fire. Ending within 500 ms
  // shows that the call did not wait for the head, which is due after 600 ms.
  Request head = get(server.url("/head"));
  head.head_timeout = 150ms;
  head.body_timeout = 5s;
  auto start = std::chrono::steady_clock::now();
  Error e1 = send_error(head);
  EXPECT_TRUE(e1.is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // The limits are swapped: the head has plenty of time and the 400 ms pace of the events breaks
  // the 150 ms body limit. The message tells the two phases apart, as both errors are timeouts.
  Request body = get(server.url("/body"));
  body.head_timeout = 5s;
  body.body_timeout = 150ms;
  Error e2 = send_error(body);
  EXPECT_TRUE(e2.is_timeout());
  EXPECT_NE(std::string(e2.what()).find("error reading response body"), std::string::npos);

  // Only the limit on the whole call is set here, so neither phase has a limit of its own from
  // this request.
  Request total = get(server.url("/total"));
  total.total_timeout = 600ms;
  EXPECT_TRUE(send_error(total).is_timeout());

  // The same 600 ms delay as in the first case is harmless under a 3 s limit, so the delay alone
  // is not an error.
  Request ok = get(server.url("/ok"));
  ok.head_timeout = 3s;
  EXPECT_EQ(send(ok).body, "late");
}

TEST_F(HttpClientTest, StallLimitEndsADrippedAnswerButNotASteadyOne) {
  // One byte every 60 ms keeps a steady answer alive under a 400 ms stall limit; a pause of
  // 900 ms in the middle ends it, long before the whole-request limit.
  auto steady = ScriptedReply::text(200, "");
  auto paused = ScriptedReply::text(200, "");
  for (int i = 0; i < 8; ++i) {
    // Eight chunks at 60 ms take about 480 ms, more than the 400 ms stall limit. Success therefore
    // shows that arriving data restarts the limit.
    steady.chunks.push_back({60ms, "x"});
    paused.chunks.push_back({i == 4 ? 900ms : 10ms, "x"});
  }
  auto silent = ScriptedReply::text(200, "never");
  silent.head_delay = 900ms;
  server.enqueue("/steady", steady);
  server.enqueue("/paused", paused);
  server.enqueue("/silent", silent);

  Request a = get(server.url("/steady"));
  a.stall_timeout = 400ms;
  EXPECT_EQ(send(a).body, "xxxxxxxx");

  Request b = get(server.url("/paused"));
  b.stall_timeout = 400ms;
  // Both limits would give a timeout, so the elapsed time has to tell them apart: under 5 s rules
  // out the 30 s limit.
  b.total_timeout = 30s;
  auto start = std::chrono::steady_clock::now();
  Error e = send_error(b);
  EXPECT_TRUE(e.is_timeout());
  EXPECT_NE(std::string(e.what()).find("error reading response body"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Before the head: the same limit counts from the start of the hop.
  Client stalling(ClientOptions{.stall_timeout = 300ms});
  // The request sets no stall limit of its own, so the 300 ms from the client's options must
  // apply.
  Request c = get(server.url("/silent"));
  Error before_head = send_error(c, &stalling);
  EXPECT_TRUE(before_head.is_timeout());
  EXPECT_NE(std::string(before_head.what()).find("error sending request"), std::string::npos);
}

TEST_F(HttpClientTest, MinimumRateEndsADripThatTheStallLimitKeepsAlive) {
  // One byte every 20 ms never trips a 400 ms stall limit; a minimum of 50 bytes per 250 ms
  // ends it after the first window. An answer above the rate, as slowly spread, arrives whole.
  auto drip = ScriptedReply::text(200, "");
  auto brisk = ScriptedReply::text(200, "");
  // One byte per 20 ms makes about 12 bytes in a 250 ms window, well below the required 50.
  for (int i = 0; i < 100; ++i) drip.chunks.push_back({20ms, "x"});
  // 40 bytes per 50 ms make about 200 bytes in a window, four times the minimum; the 12 chunks add
  // up to the 480 bytes expected below.
  for (int i = 0; i < 12; ++i) brisk.chunks.push_back({50ms, std::string(40, 'y')});
  server.enqueue("/drip", drip);
  server.enqueue("/brisk", brisk);

  Request a = get(server.url("/drip"));
  a.stall_timeout = 400ms;
  a.min_rate = MinRate{.bytes = 50, .window = 250ms};
  const auto start = std::chrono::steady_clock::now();
  Error e = send_error(a);
  EXPECT_TRUE(e.is_timeout());
  EXPECT_NE(std::string(e.what()).find("error reading response body"), std::string::npos);
  ASSERT_FALSE(e.causes().empty());
  EXPECT_EQ(e.causes().front(), "the body arrived slower than 50 bytes per 250 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // the drip lasts 2 s

  Request b = get(server.url("/brisk"));
  b.min_rate = MinRate{.bytes = 50, .window = 250ms};
  EXPECT_EQ(send(b).body, std::string(480, 'y'));
}

// Writes all of `bytes`; false once the peer is gone.
bool send_all(int conn, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole test process.
    const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // The kernel may take only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to `limit` for the peer to close the connection (or send anything).
void await_peer(int conn, std::chrono::milliseconds limit) {
  // A close by the peer also makes the socket readable, so POLLIN is enough to wake up for it
  // before the limit.
  pollfd p{conn, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(limit.count()));
}

// A server that answers one connection: once the request has arrived, `serve` writes the answer;
// then the connection is closed.
class RawReplyServer {
 public:
  // Answers with the given raw bytes.
  explicit RawReplyServer(std::string reply)
      : RawReplyServer([reply = std::move(reply)](int conn) { send_all(conn, reply); }) {}

  // Listens before it returns, so a client can connect at once even if the thread has not reached
  // accept yet; the connection then waits in the backlog.
  explicit RawReplyServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still zero, so the kernel picks a free one, which is read back below.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses `fd_`. It also holds `this`, so the object has to stay
    // where it is until the thread is joined.
    thread_ = std::jthread([this, serve = std::move(serve)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // Taken when the destructor shuts the listener down before any client has connected.
      if (conn < 0) return;
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
      serve(conn);
      ::close(conn);
    });
  }
  // The order matters: the shutdown wakes a thread still blocked in accept, the join waits for
  // `serve` to return, and only then is the descriptor closed, so its number cannot be reused
  // while the thread needs it.
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// `size` zero bytes compressed with zlib: gzip framing when `gzip`, else zlib-wrapped deflate.
std::string compressed_zeros(std::size_t size, bool gzip) {
  z_stream z{};
  // zlib takes the framing from the window bits: 15 is the largest window with a zlib wrapper, and
  // adding 16, which gives 31, selects gzip.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One 1 MiB block is fed again and again, so the full uncompressed size is never held in memory.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = size;;) {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    // The finish flag goes with the last block; for a size of zero, that is the first and empty
    // one.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A completely filled output buffer means that more output may be pending, so deflate is
    // called again until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

TEST_F(HttpClientTest, ACompressedAnswerIsCappedByItsDecodedSize) {
  // 64 MiB of zeros is some 64 KiB on the wire. The server sends it, then holds the connection
  // open: the call must fail with the size error as the decoded bytes pass the cap, not wait
  // for the end of the answer, and a streaming reader never sees more than the cap.
  constexpr std::uint64_t kCap = 1 << 20;
  for (const bool gzip : {true, false}) {
    const std::string packed = compressed_zeros(64u << 20, gzip);
    // The packed bytes alone stay below the cap, so a cap that counted bytes on the wire would not
    // fire.
    ASSERT_LT(packed.size(), kCap);
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (gzip ? "gzip" : "deflate") << (streamed ? ", streamed" : ", buffered"));
      RawReplyServer raw([&packed, gzip](int conn) {
        // The announced length is 1000 bytes more than is sent, so the answer never looks complete
        // to the client.
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Encoding: {}\r\nContent-Length: {}\r\n\r\n", gzip ? "gzip" : "deflate",
            packed.size() + 1000);
        // Returns as soon as the client hangs up; the 20 s only bound the wait if it does not.
        if (send_all(conn, head) && send_all(conn, packed)) await_peer(conn, 20s);
      });
      // Stays zero in the buffered runs, so the final comparison matters for the streamed ones.
      std::uint64_t seen = 0;
      Request r = get(raw.url());
      r.max_body_bytes = kCap;
      r.total_timeout = 60s;
      if (streamed) {
        r.on_chunk = [&seen](std::string_view chunk) {
          seen += chunk.size();
          return true;
        };
      }
      const auto start = std::chrono::steady_clock::now();
      Error e = send_error(r);
      // Well under the 20 s for which the server holds the connection and the 60 s call limit, so
      // neither of them can have ended the call.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_EQ(e.kind(), ErrorKind::body) << e.what();
      ASSERT_FALSE(e.causes().empty());
      EXPECT_EQ(e.causes().front(), "response body exceeds the limit of 1048576 bytes");
      EXPECT_LE(seen, kCap);
    }
  }
}

// An endless gzip stream of zeros: `start` once, then `again` as often as wanted. Each part
// ends with a full flush, so no part refers to the bytes of an earlier one; every 16 MiB of
// zeros is some 16 KiB on the wire.
struct EndlessZeros {
  std::string start, again;
};
EndlessZeros endless_gzip_zeros() {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(16 << 20, '\0');
  // Each call continues the same deflate stream, which is why the first part differs from the
  // later ones: it carries the gzip header.
  auto part = [&] {
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      // zlib wants the same flush value repeated until output space is left over; only then is the
      // flush complete.
      EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  EndlessZeros out;
  out.start = part();
  out.again = part();
  // A third part equal to the second is the evidence that `again` can be repeated without end.
  EXPECT_EQ(part(), out.again);
  // The stream is never finished, so the parts contain no gzip trailer, as suits an answer without
  // an end.
  deflateEnd(&z);
  return out;
}

TEST_F(HttpClientTest, AFastStreamEndsAtTheCallsDeadline) {
  // The server writes without a pause for 15 s (or until the client goes); the 300 ms limit of
  // the whole call ends it, although bytes never stop arriving. Compressed, each read from the
  // socket expands a thousandfold, so one round of the transfer loop decodes gigabytes unless
  // the limit is checked as the decoded bytes arrive.
  const EndlessZeros packed = endless_gzip_zeros();
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    RawReplyServer raw([&packed, gzip](int conn) {
      const std::string plain(64 * 1024, 'x');
      // With no Content-Length, the body lasts until the connection closes, so the client cannot
      // know an end in advance.
      const std::string head = fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n{}\r\n",
                                           gzip ? "Content-Encoding: gzip\r\n" : "");
      // The gzip header may appear only once, so `start` goes out before the loop and the loop
      // repeats `again`.
      if (!send_all(conn, head) || (gzip && !send_all(conn, packed.start))) return;
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < until && send_all(conn, gzip ? packed.again : plain)) {
      }
    });
    std::uint64_t seen = 0;
    Request r = get(raw.url());
    r.total_timeout = 300ms;
    r.on_chunk = [&seen](std::string_view chunk) {
      seen += chunk.size();
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    Error e = send_error(r);
    // Loose against the 300 ms limit, yet well short of the seconds one unchecked round of
    // decoding takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(e.is_timeout()) << e.what();
    EXPECT_NE(std::string(e.what()).find("error reading response body"), std::string::npos) << e.what();
    // Some body bytes must have reached the callback, so the deadline struck during the transfer
    // and not before it.
    EXPECT_GT(seen, 0u);
  }
}

TEST_F(HttpClientTest, AMalformedAnswerIsAnInvalidResponseNotABuildOrMemoryError) {
  // The first status number does not fit a 32-bit integer; the second answer has a header line of
  // 300 KiB.
  const std::string cases[] = {
      "HTTP/1.1 99999999999 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300 * 1024, 'a') + "\r\n\r\n",
  };
  for (const std::string& reply : cases) {
    RawReplyServer raw(reply);
    Error e = send_error(get(raw.url()));
    EXPECT_EQ(e.kind(), ErrorKind::send) << e.what();
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes().front(), "invalid response from the server") << e.what();
    EXPECT_EQ(std::string(e.what()).find("builder error"), std::string::npos) << e.what();
  }
}

// ---- redirects ----

TEST_F(HttpClientTest, RedirectsFollowHopByHopAndChangeMethodAsHttpSays) {
  // One redirect gives a path, to be resolved against the current address, the other a full
  // address.
  server.enqueue("/r302", ScriptedReply::redirect(302, "/final?x=1"));
  server.enqueue("/r307", ScriptedReply::redirect(307, server.url("/final")));
  server.enqueue("/final", ScriptedReply::text(200, "one"));
  server.enqueue("/final", ScriptedReply::text(200, "two"));

  // After a 302 the POST becomes a GET without a body; after the 307 below, method and body are
  // sent again unchanged.
  Response a = send(post_json(server.url("/r302"), json::Value::object({{"k", 1}})));
  EXPECT_EQ(a.body, "one");
  EXPECT_EQ(a.url, server.url("/final?x=1"));
  Response b = send(post_json(server.url("/r307"), json::Value::object({{"k", 2}})));
  EXPECT_EQ(b.body, "two");

  auto finals = server.requests_for("/final");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].method, "GET");
  EXPECT_EQ(finals[0].body, "");
  EXPECT_EQ(finals[1].method, "POST");
  EXPECT_EQ(finals[1].body, R"({"k":2})");
}

TEST_F(HttpClientTest, CrossPortRedirectDropsCredentialHeaders) {
  FakeHttpServer other;
  other.enqueue("/land", ScriptedReply::text(200, "landed"));
  server.enqueue("/same", ScriptedReply::redirect(302, "/here"));
  server.enqueue("/here", ScriptedReply::redirect(308, other.url("/land")));

  Request r = get(server.url("/same"));
  // Four names that carry credentials, plus X-Trace as a control that must survive the whole
  // chain.
  for (const char* name : {"Authorization", "x-api-key", "Api-Key", "xi-api-key", "X-Trace"}) {
    r.headers.add(name, "secret");
  }
  Response resp = send(r);
  EXPECT_EQ(resp.body, "landed");
  // The list holds the answers that redirected, each with its own address; the final answer is not
  // in it.
  ASSERT_EQ(resp.redirects.size(), 2u);
  EXPECT_EQ(resp.redirects[0].status, 302);
  EXPECT_EQ(resp.redirects[1].url, server.url("/here"));
  EXPECT_EQ(resp.redirects[1].headers.get("location"), other.url("/land"));

  // The first hop stays on the same host and port, so the credentials are still there; they go
  // only when the port changes.
  auto same_origin = server.requests_for("/here").at(0);
  EXPECT_EQ(same_origin.header("authorization"), "secret");
  auto landed = other.requests_for("/land").at(0);
  for (const char* name : {"Authorization", "x-api-key", "Api-Key", "xi-api-key"}) {
    EXPECT_FALSE(landed.header(name).has_value()) << name;
  }
  EXPECT_EQ(landed.header("x-trace"), "secret");
}

TEST_F(HttpClientTest, RedirectLimitsAndAddressChecks) {
  auto loop = ScriptedReply::redirect(302, "/loop");
  loop.repeat = true;
  server.enqueue("/loop", loop);
  Request looping = get(server.url("/loop"));
  looping.max_redirects = 3;
  Error e = send_error(looping);
  EXPECT_EQ(e.kind(), ErrorKind::redirect);
  // The first request plus three followed redirects make four; the fourth redirect answer exceeds
  // the limit.
  EXPECT_EQ(server.requests_for("/loop").size(), 4u);

  FakeHttpServer other;
  other.enqueue("/x", ScriptedReply::text(200, "never"));
  server.enqueue("/away", ScriptedReply::redirect(302, other.url("/x")));
  // The check can run on a runtime thread, so access to `seen` is locked there; the test reads it
  // after the call has ended.
  std::mutex mu;
  std::vector<ConnectTarget> seen;
  Request checked = get(server.url("/away"));
  std::uint16_t allowed_port = server.port();
  checked.address_check = [&](const ConnectTarget& t) {
    std::lock_guard lock(mu);
    seen.push_back(t);
    return t.port == allowed_port;
  };
  Error refused = send_error(checked);
  EXPECT_EQ(refused.kind(), ErrorKind::connect);
  EXPECT_NE(refused.causes().at(0).find("address not allowed"), std::string::npos);
  // The check runs for the redirect target too, not just for the first address: one call is
  // allowed, the next is refused.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_EQ(seen[1].port, other.port());
  // The refusal comes before anything is sent, so the second server has recorded no request.
  EXPECT_TRUE(other.requests().empty());
}

// ---- streaming, TLS, cancellation ----

TEST_F(HttpClientTest, StreamsChunksInOrder) {
  server.enqueue("/sse", ScriptedReply::sse({"one", "two", "three"}, true, 20ms));
  server.enqueue("/stop", ScriptedReply::sse({"one", "two", "three"}, false, 20ms));
  std::string seen;
  Request r = get(server.url("/sse"));
  r.on_chunk = [&](std::string_view c) {
    seen.append(c);
    return true;
  };
  Response resp = send(r);
  EXPECT_EQ(seen, "data: one\r\n\r\ndata: two\r\n\r\ndata: three\r\n\r\n");
  // Chunks handed to the callback are not also collected in the response.
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.headers.get("content-type"), "text/event-stream");

  int calls = 0;
  Request stop = get(server.url("/stop"));
  // Returns true for the first chunk and false for the second. The refusal ends the call as a body
  // error, and no third chunk is delivered.
  stop.on_chunk = [&](std::string_view) { return ++calls < 2; };
  Error e = send_error(stop);
  EXPECT_EQ(e.kind(), ErrorKind::body);
  EXPECT_EQ(calls, 2);
}

TEST(HttpClientTls, VerifiesAgainstTheConfiguredCaFile) {
  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 1}};
  FakeHttpServer server(testing::FakeServerOptions{.tls = true});
  server.enqueue("/t", ScriptedReply::text(200, "secure"));
  Client trusting(ClientOptions{.ca_file = server.ca_file()});
  EXPECT_EQ(rt.block_on(trusting.send(get(server.url("/t")))).body, "secure");

  // Without a CA file the test server's certificate is not trusted, so the handshake fails and
  // counts as a connect error.
  Client system_store;
  try {
    rt.block_on(system_store.send(get(server.url("/t"))));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connect);
  }
  // A CA file that cannot be read is reported on construction, before any request.
  EXPECT_THROW(Client(ClientOptions{.ca_file = "/nonexistent/ca.pem"}), Error);
}

TEST_F(HttpClientTest, AbandoningTheCallStopsTheTransfer) {
  auto slow = ScriptedReply::text(200, "late");
  slow.head_delay = 3s;
  server.enqueue("/slow", slow);
  server.enqueue("/after", ScriptedReply::text(200, "fine"));
  auto start = std::chrono::steady_clock::now();
  // The answer would take 3 s; giving up after 100 ms must return control promptly and leave the
  // client usable for the next request.
  EXPECT_THROW(rt.block_on(base::with_timeout(client.send(get(server.url("/slow"))), 100ms)),
               base::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(send(get(server.url("/after"))).body, "fine");
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareTheClient) {
  auto r = ScriptedReply::text(200, "x");
  r.repeat = true;
  server.enqueue("/c", r);
  std::atomic<int> done{0};
  // The lambda captures nothing, and client and address are passed by value, so each coroutine
  // frame owns what it needs while it is suspended. The counter is a reference to the test's local
  // variable.
  auto one = [](Client c, std::string url, std::atomic<int>& n) -> boost::asio::awaitable<void> {
    auto op = c.send(get(url));
    auto resp = co_await std::move(op);
    if (resp.body == "x") ++n;
  };
  auto all = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) rt.spawn(one(client, server.url("/c"), done));
    co_return;
  };
  rt.block_on(all());
  // `all` returns once the 50 coroutines are spawned, not when they are done, so the test polls
  // for up to about 2 s.
  for (int i = 0; i < 200 && done.load() < 50; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 50);
}

TEST_F(HttpClientTest, LargeBodiesArriveWholeAndTheClientOutlivesARuntime) {
  std::string big(1 << 20, '\0');
  // A repeating alphabet instead of a constant byte, so that most lost or swapped pieces would
  // show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto r = ScriptedReply::text(200, big);
  r.repeat = true;
  server.enqueue("/big", r);
  EXPECT_EQ(send(get(server.url("/big"))).body, big);  // many reads of one answer
  {
    // The client is awaited on a second runtime that then goes away; the first one still works.
    base::AsyncRuntime other{base::AsyncRuntimeOptions{.worker_threads = 1}};
    EXPECT_EQ(other.block_on(client.send(get(server.url("/big")))).body, big);
  }
  EXPECT_EQ(send(get(server.url("/big"))).body, big);
}

TEST_F(HttpClientTest, APrivateEventLoopRunsOutOfWorkOnceItsExchangeHasEnded) {
  // A caller may await the client on a loop of its own that it runs until the loop has nothing
  // left to do; the call's limits and pooled connections must not keep that loop waiting.
  auto r = ScriptedReply::text(200, "here");
  r.repeat = true;
  server.enqueue("/p", r);
  // The second round uses a fresh loop after the first one is gone, so nothing the client kept may
  // still depend on the old loop.
  for (int round = 0; round < 2; ++round) {
    boost::asio::io_context loop;
    Request req = get(server.url("/p"));
    // Both limits are far above the 5 s bound below: a timer left pending would hold up run() and
    // fail the test.
    req.total_timeout = 60s;
    req.stall_timeout = 60s;
    auto op = client.send(std::move(req));
    auto done = boost::asio::co_spawn(loop, std::move(op), boost::asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Must be ready already: nobody runs the loop any more, so get() on an unfinished future would
    // block forever.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get().body, "here");
  }
  EXPECT_EQ(send(get(server.url("/p"))).body, "here");
}

}  // namespace
}  // namespace kiv::http
