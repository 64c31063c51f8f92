// The DevTools-protocol client under the browser session: one WebSocket connection per browser,
// page targets reached as flattened sessions on it, commands with a reply deadline, and the
// events the session follows (the page URL and the end of a navigation). Replies and events are
// read where they lie in the received text, keeping only the members their readers name.
//
// `DevToolsConnection` is shared (std::shared_ptr). All reads and writes of its WebSocket run on
// one strand of the connection; `read_loop` is the only reader and must run for replies and
// events to arrive (the session's handler task runs it). When the loop ends (the peer closed,
// a read failed, `shutdown`), every waiting command fails with "Connection closed." and later
// commands fail at once; so do those of a page session that is gone (`end_session`).
//
// `Browser` owns the browser process (its own process group), the connection and the stderr
// drain; `Page` is one attached page target with its URL and load trackers. A page answers the
// JavaScript dialogs its document opens as they open (alerts and leave-page questions accepted,
// confirm and prompt dismissed), so that no dialog holds the page; a page whose renderer crashed,
// whose session was detached, or that left a command unanswered past its deadline is `broken`:
// the session replaces it before its next operation. The commands of a page whose renderer
// crashed or whose session was detached fail as the browser tells of it (the browser answers
// none of them), and the page is broken by the time any of them fails.
//
// Thread safety: every member may be called from any thread and any task, concurrently.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/process.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser::devtools {

// The client's own failure texts.
inline constexpr std::string_view kRequestTimedOut = "Request timed out.";
inline constexpr std::string_view kConnectionClosed = "Connection closed.";
inline constexpr std::string_view kTargetCrashed = "Target crashed.";
inline constexpr std::string_view kTargetDetached = "Target detached.";

// A failed command: its reply deadline passed, the connection ended, the browser answered with an
// error, or the reply could not be read. what() is the text callers embed in their messages.
class CommandError : public std::runtime_error {
 public:
  enum class Kind { timed_out, closed, remote, malformed };
  CommandError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The members of a message that its reader keeps (a reply's result, an event's params); the others
// are skipped where they lie in the received text, so that a large message costs little more than
// its text. Each path names members from the top down, joined by '.' ("frameTree.frame.url"): the
// member it ends at is kept whole, each one on the way only with the members named under it (one
// that is no object is kept when it is a scalar, as null when it is an array). Repeated members
// count as the last of them. No path keeps nothing: the value is read as an empty object.
class Members {
 public:
  Members() = default;
  Members(std::initializer_list<std::string_view> paths);
  // Every member, the value read whole.
  static const Members& whole();

  // Reads the value where `r` stands into `out`, with only these members.
  void read(json::Reader& r, json::Value& out) const;

 private:
  struct Node {
    std::string name;
    bool whole = false;
    std::vector<Node> under;
  };
  static void read_under(json::Reader& r, const std::vector<Node>& names, json::Value& out);

  std::vector<Node> top_;
  bool whole_ = false;
};

// Receives the protocol events of every session: `session` is empty for the browser's own.
// Called on the connection's strand, one at a time; it must only record and return.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Whether the sink reads events of `method`: an event that no sink follows is dropped unread.
  // Called on the connection's strand, at times with the connection's lock held: it must only
  // answer.
  virtual bool follows(std::string_view method) const {
    (void)method;
    return true;
  }
  // The members of the params of `method` that `on_event` reads (every one unless told).
  virtual const Members& members(std::string_view method) const {
    (void)method;
    return Members::whole();
  }
  // Every event of a followed method (of any session), with the members of its params that
  // `members` names (null when the event has none).
  virtual void on_event(const std::string& session, const std::string& method, const json::Value& params) = 0;
  // The connection has ended; no event follows.
  virtual void on_closed() {}
};

class DevToolsConnection : public std::enable_shared_from_this<DevToolsConnection> {
 public:
  struct Impl;
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  ~DevToolsConnection();

  // Connects to ws://`host`:`port``target`, bounded by `limit`. Throws std::runtime_error
  // naming the cause.
  static boost::asio::awaitable<std::shared_ptr<DevToolsConnection>> connect(
      std::string host, std::uint16_t port, std::string target, std::chrono::milliseconds limit);

  // Sends one command (on the page session `session`, or the browser's own when empty) and
  // returns its reply's "result" object with the members `kept` names (none unless told). Throws
  // CommandError; a command whose text would not be UTF-8 is not sent (malformed). `limit` bounds
  // the whole command from the call: the wait for the connection's writer, the frame's write and
  // the reply. A frame not yet written when the limit passes is never written; one being written
  // is written whole, and its reply dropped.
  boost::asio::awaitable<json::Value> send(std::string method, json::Value params, std::string session,
                                           std::chrono::milliseconds limit, Members kept = {});

  // Hands each answered command of a batch its reply's "result" object: the command's position
  // in the batch and a reader standing at the result, which the taker reads whole (on the
  // connection's strand, in any order). The reader may stand in the reply's text, which is read
  // on only after the taker returns: a reply found broken after its result, or with an error
  // besides it, is reported as the command's failure, so a taker's answer counts only for a
  // command without one. Any shape of result must be read without failing.
  using BatchTaker = std::function<void(std::size_t, json::Reader&)>;

  // Sends one command `method` for each of `params` on the session `session`, all at once,
  // pipelined on the connection, and passes each reply's result to `take` as it arrives. Returns
  // for each command its failure (CommandError's kinds, as `send` would throw them) or nothing
  // when `take` had its result. The whole batch is bounded by `limit`, from the call as for `send`.
  boost::asio::awaitable<std::vector<std::optional<CommandError>>> send_batch(std::string method,
                                                                              std::vector<json::Value> params,
                                                                              std::string session,
                                                                              std::chrono::milliseconds limit,
                                                                              BatchTaker take);

  // Sends one command whose reply nobody waits for (failures are dropped); returns at once, and
  // calls `done` (when given) once the command has its reply or failure. Safe to call from an
  // event sink.
  void send_detached(std::string method, json::Value params, std::string session, std::chrono::milliseconds limit,
                     std::function<void()> done = {});

  // Reads until the connection ends, delivering replies and events. Never throws.
  boost::asio::awaitable<void> read_loop();

  // Adds a sink for events; it is kept as a weak reference.
  void add_sink(const std::shared_ptr<EventSink>& sink);

  // The page session `session` is gone (its renderer crashed, or it was detached): the browser
  // answers none of the commands waiting on it, which fail at once with `failure` (closed), as
  // do later ones. The first call counts, until `session_attached` names the session again.
  void end_session(const std::string& session, std::string_view failure);
  // Whether `end_session` ended `session` (and no `session_attached` named it since).
  bool session_gone(const std::string& session) const;
  // The browser has just attached a page session under the id `session`: it is live, whatever a
  // session of that id did before (a browser names each session once; a scripted peer may not).
  void session_attached(const std::string& session);

  // Closes the socket: the read loop ends and waiting commands fail. Idempotent.
  void shutdown();
  bool ended() const;

  // Frames written so far.
  std::uint64_t frames_sent() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits for a change of some state guarded by `mu`: `wait` returns once `ready()` holds
// (checked under the lock) or `limit` passes (false).
class ChangeSignal {
 public:
  void notify();
  boost::asio::awaitable<bool> wait(std::mutex& mu, const std::function<bool()>& ready,
                                    std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::vector<base::OneshotSender<bool>> waiters_;
};

// One page target attached in flattened mode; always held by a std::shared_ptr.
class Page : public EventSink, public std::enable_shared_from_this<Page> {
 public:
  Page(std::shared_ptr<DevToolsConnection> connection, std::string target_id, std::string session_id,
       std::chrono::milliseconds command_timeout);

  const std::string& target_id() const noexcept { return target_id_; }
  const std::string& session_id() const noexcept { return session_id_; }
  const std::shared_ptr<DevToolsConnection>& connection() const noexcept { return connection_; }

  // A command on this page's session, bounded by the command time-out (or `limit`); its result
  // with the members `kept` names (DevToolsConnection::send). A command left unanswered, or
  // failed because the page's session is gone, marks the page broken before it throws.
  boost::asio::awaitable<json::Value> execute(std::string method, json::Value params = json::Value::object(),
                                              Members kept = {});
  boost::asio::awaitable<json::Value> execute(std::string method, json::Value params, std::chrono::milliseconds limit,
                                              Members kept = {});

  // The commands `method` with each of `params` on this page's session, pipelined, bounded by
  // the command time-out (DevToolsConnection::send_batch). A command left unanswered, or failed
  // because the page's session is gone, marks the page broken before the batch returns.
  boost::asio::awaitable<std::vector<std::optional<CommandError>>> execute_batch(
      std::string method, std::vector<json::Value> params, DevToolsConnection::BatchTaker take);

  // Enables the page events, applies the viewport emulation and reads the main frame, each command
  // bounded by `limit`.
  boost::asio::awaitable<void> prepare(std::uint32_t viewport_width, std::uint32_t viewport_height,
                                       std::chrono::milliseconds limit);

  // Evaluates `expression` and returns its value (returned by value). Throws CommandError; an
  // exception in the page is a remote failure with its description. A result without a value
  // (undefined) is nullopt.
  boost::asio::awaitable<std::optional<json::Value>> evaluate(std::string expression);

  // Asks the page a trivial question, bounded by a few seconds (at most the command time-out):
  // true when it answers. A page whose renderer is gone fails the question once the browser tells
  // of it; one that leaves it unanswered is marked broken.
  boost::asio::awaitable<bool> answers();

  // The main frame's URL as the page's events report it; nothing before the first report.
  std::optional<std::string> url() const;

  // Waits until the document of navigation `loader_id` has fired its load event, bounded by the
  // command time-out. Throws CommandError (timed out, the page broke or the connection ended).
  // When the load does not come in time, the page is asked a trivial question: a page that does
  // not answer it either (a script that never yields) is marked broken.
  boost::asio::awaitable<void> wait_for_load(std::string loader_id);

  // Whether the document of navigation `loader_id` replaced the page's main document.
  bool committed(const std::string& loader_id) const;

  // The renderer crashed, the session was detached or a command went unanswered: the page can no
  // longer be relied on. The connection's end is not counted here.
  bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }
  // Why the page broke, as its commands fail ("Target crashed.", "Target detached.", "Request
  // timed out.", ...); empty while it is not broken. The first cause counts.
  std::string broken_by() const;
  void mark_broken(std::string_view failure);
  // The renderer crashed or the session was detached (`failure` says which): broken, and then
  // every command on the page fails with `failure`, those waiting included
  // (DevToolsConnection::end_session).
  void renderer_gone(std::string_view failure);

  // The events `on_event` reads, and their members.
  bool follows(std::string_view method) const override;
  const Members& members(std::string_view method) const override;
  void on_event(const std::string& session, const std::string& method, const json::Value& params) override;
  void on_closed() override;

 private:
  // Dialogs are answered one at a time: while an answer waits for its reply, a dialog that
  // opens meanwhile only records its answer, and the latest one recorded is sent next. A page
  // shows one dialog at a time, so each dialog still gets its answer; a peer that reports dialogs
  // faster than it takes answers holds one answer, not one per dialog.
  void answer_dialog(bool accept);
  void send_dialog_answer();
  // Marks the page broken when `failure` of one of its commands says it can no longer be relied
  // on: the command went unanswered, or the page's session is gone.
  void take_failure(const CommandError& failure);

  std::shared_ptr<DevToolsConnection> connection_;
  const std::string target_id_;
  const std::string session_id_;
  const std::chrono::milliseconds command_timeout_;

  mutable std::mutex mu_;
  std::string main_frame_;
  std::optional<std::string> url_;
  std::string committed_loader_;  // of the main frame's latest document
  std::deque<std::string> loaded_;  // recent loader ids whose document fired "load"
  ChangeSignal changed_;
  std::optional<bool> dialog_answer_;  // the answer to the latest dialog, not sent yet
  bool dialog_answering_ = false;      // an answer waits for its reply
  std::string broken_by_;
  std::atomic<bool> broken_{false};
};

struct LaunchConfig {
  std::filesystem::path executable;
  std::vector<std::string> args;  // the full command line after the program
  // Set in the browser's environment, over this process's own.
  std::map<std::string, std::string> env;
  std::filesystem::path user_data_dir;
  std::chrono::milliseconds launch_timeout{20'000};
};

// The launched browser: its process (leader of its own group), its connection and the thread
// that keeps reading its standard error so that the browser never blocks on a full pipe.
class Browser {
 public:
  // Starts the browser and waits for `DevToolsActivePort` in the profile, then connects. Throws
  // std::runtime_error naming the cause, with what the browser wrote to its standard error when
  // it ended or stayed silent (its first and last 20 lines when it wrote more).
  static boost::asio::awaitable<std::unique_ptr<Browser>> launch(LaunchConfig config);

  ~Browser();  // kills the group if the browser still runs, reaps it, stops the drain
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::shared_ptr<DevToolsConnection>& connection() const noexcept { return connection_; }

  // Sends Browser.close, bounded by `limit`; false when it failed or the limit passed.
  boost::asio::awaitable<bool> request_close(std::chrono::milliseconds limit);
  // Waits for the process to exit, up to `limit`; true once it has been reaped.
  boost::asio::awaitable<bool> wait_exit(std::chrono::milliseconds limit);
  // SIGKILL to the browser's group, then reaps it (bounded by `limit`).
  boost::asio::awaitable<void> kill(std::chrono::milliseconds limit);

 private:
  Browser(std::shared_ptr<base::Process> process, std::shared_ptr<DevToolsConnection> connection,
          std::thread drain, std::shared_ptr<std::atomic<bool>> stop_drain);

  std::shared_ptr<base::Process> process_;
  pid_t pid_;
  std::shared_ptr<DevToolsConnection> connection_;
  std::thread drain_;
  std::shared_ptr<std::atomic<bool>> stop_drain_;
};

// Creates a new page target at "about:blank" and attaches to it, with the browser's own commands;
// the page is not prepared yet. The browser is asked to report its targets (Target.setDiscoverTargets),
// which is how it tells of a target whose renderer is gone before it was attached: a new page may be
// given a renderer that is just ending (the spare one the browser keeps, when every renderer is
// killed at once), and such a page is then broken from the start (renderer_gone), its commands
// failing at once, where otherwise they would never be answered.
boost::asio::awaitable<std::shared_ptr<Page>> attach_new_page(std::shared_ptr<DevToolsConnection> connection,
                                                              std::chrono::milliseconds command_timeout);

// attach_new_page, then Page::prepare bounded by the command time-out.
boost::asio::awaitable<std::shared_ptr<Page>> open_page(std::shared_ptr<DevToolsConnection> connection,
                                                      std::chrono::milliseconds command_timeout,
                                                      std::uint32_t viewport_width, std::uint32_t viewport_height);

}  // namespace kiv::browser::devtools
