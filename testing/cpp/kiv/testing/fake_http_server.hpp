// FakeHttpServer: a scripted HTTP/1.1 server for tests, on 127.0.0.1 and an ephemeral port only.
//
// Each path has a queue of scripted replies, served in order (a reply marked `repeat` stays at the
// head of its queue). A request whose path has no reply left goes to the fallback handler when one
// is set (the fake model hub uses it), else gets 404 "no scripted reply for {path}". Every request
// is recorded (method, target, ordered headers, body, connection number) before it is answered.
//
// A reply can wait before its head, send its body whole or as timed chunks (chunked encoding;
// server-sent events with LF or CRLF line ends are built by `sse`), close the connection instead
// of answering, or close it halfway through the body. With `tls` the server speaks HTTPS with a
// self-signed certificate for 127.0.0.1 generated at start; `ca_file()` names its PEM file.
//
// The control path GET /__kiv/requests answers with the recorded requests as a JSON array (for
// tests that drive the server from another process); it is not recorded itself.
//
// Threads: the server runs on threads of its own; every member may be called from any thread.
// Destruction stops the server and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedChunk {
  std::chrono::milliseconds delay{0};  // waited before this chunk is written
  std::string data;
};

struct ScriptedReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HeaderList headers;
  std::string body;
  // When not empty, the body is sent as these chunks (chunked encoding) instead of `body`.
  std::vector<ScriptedChunk> chunks;
  std::chrono::milliseconds head_delay{0};
  bool drop = false;           // close the connection without answering
  bool drop_mid_body = false;  // send the head and part of the body, then close
  bool close_delimited = false;  // no length: the body ends where the connection closes
  bool repeat = false;         // serve this reply for every later request of its path too

  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedReply json(int status, std::string json_text);
  // A server-sent event stream: each event text is sent as one chunk "data: {}" followed by a
  // blank line, with "\r\n" line ends when `crlf`, after `gap` each.
  static ScriptedReply sse(const std::vector<std::string>& events, bool crlf = false,
                           std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static ScriptedReply redirect(int status, std::string location);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  HeaderList headers;
  std::string body;
  std::uint64_t connection = 0;  // 1 for the first accepted connection, and so on

  std::optional<std::string> header(std::string_view name) const;  // ignores ASCII case
};

struct FakeServerOptions {
  bool tls = false;
  unsigned threads = 2;
};

class FakeHttpServer {
 public:
  using Handler = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

  explicit FakeHttpServer(FakeServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with tls).
  std::string base_url() const;
  std::string url(std::string_view path) const;
  // PEM file of the server certificate (tls only; empty otherwise).
  const std::string& ca_file() const;

  void enqueue(std::string path, ScriptedReply reply);
  void set_fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  std::uint64_t connections_accepted() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The recorded requests as a JSON array text.
std::string requests_to_json(const std::vector<RecordedRequest>& requests);

}  // namespace kiv::testing
