// FakeDevTools: a scripted DevTools endpoint for tests: a WebSocket server on 127.0.0.1 and an
// ephemeral port that answers commands like a browser with one page would.
//
// Each method has a queue of scripted answers, served in order (an answer marked `repeat` stays at
// the head); a method with none left goes to its responder when one is set (an answer made from
// the command's params, for commands sent many at a time), else gets the built-in answer: a page
// target "target-1" attached as "session-1" with main frame "frame-1" at "about:blank";
// Page.navigate answers loader "loader-{n}" and then reports the new URL and the load of that
// loader; Browser.close answers and then closes the connection; everything else answers an empty
// result. A scripted answer can be a result (a value or its JSON text), a protocol error, a result
// with "errorText", silence (no reply ever), or a dropped connection; it may send events (whole
// frames) before and after its reply. A connection can also be left stuck with the connection
// open: `stall` writes some bytes (the start of a frame) and nothing after them, `trickle` starts
// a fragmented message and then writes empty continuation frames without end; either way that
// connection answers nothing more (its commands are still recorded, and scripted answers are kept
// for the next connection). `deaf` reads nothing more on the connection at all (nor writes): what
// the client writes fills the connection's buffers, and then its writes wait.
//
// Every frame received is recorded. `write_active_port(dir)` writes the DevToolsActivePort file a
// browser would write into its profile, so a browser stand-in can hand the endpoint on.
//
// Threads: the server runs on a thread of its own; every member may be called from any thread.
// Destruction closes every connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"

namespace kiv::testing {

struct DevToolsAnswer {
  enum class Kind { result, error, silence, drop, stall, trickle, deaf };
  Kind kind = Kind::result;
  json::Value result = json::Value::object();
  // When set, the result as JSON text, sent as it is instead of `result` (a large result is then
  // neither built nor copied).
  std::shared_ptr<const std::string> result_text;
  std::string error_message;
  std::vector<json::Value> events_before;  // whole frames, sent before the reply
  std::vector<json::Value> events_after;   // sent after it
  std::string raw;                         // stall: the bytes written before nothing more
  bool repeat = false;

  static DevToolsAnswer with_result(json::Value result);
  static DevToolsAnswer with_result_text(std::string text);
  static DevToolsAnswer error(std::string message);
  static DevToolsAnswer silence();
  static DevToolsAnswer drop();
  static DevToolsAnswer stall(std::string raw);
  static DevToolsAnswer trickle();
  static DevToolsAnswer deaf();
};

struct DevToolsFrame {
  std::string text;
  std::string method;
  std::string session;  // empty for the browser's own
  json::Value params;
};

class FakeDevTools {
 public:
  FakeDevTools();
  ~FakeDevTools();
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  std::uint16_t port() const;
  // "/devtools/browser/{id}".
  const std::string& path() const;
  // Writes `dir`/DevToolsActivePort naming this endpoint.
  void write_active_port(const std::filesystem::path& dir) const;

  void script(std::string method, DevToolsAnswer answer);
  // Answers every command of `method` that finds no scripted answer; called on the server's
  // thread, one command at a time.
  using Responder = std::function<DevToolsAnswer(const json::Value& params)>;
  void respond(std::string method, Responder responder);

  std::vector<DevToolsFrame> frames() const;
  std::vector<DevToolsFrame> frames_for(const std::string& method) const;
  std::uint64_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::testing
