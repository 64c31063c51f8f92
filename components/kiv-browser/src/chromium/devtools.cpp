#include "chromium/devtools.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "kiv/base/run_on.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::browser::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Accessibility trees and screenshots make large messages.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
// How many finished navigations a page remembers.
constexpr std::size_t kLoadedKept = 32;
// How long a page has to answer a trivial evaluation (Page::answers).
constexpr std::chrono::milliseconds kProbeLimit{5'000};

struct Reply {
  bool ok = false;
  json::Value result;
  CommandError::Kind kind = CommandError::Kind::remote;
  std::string error;
};

std::string remote_error_text(const json::Value& error) {
  std::string text;
  if (const auto* message = error["message"].get_string()) text = *message;
  if (const auto* data = error["data"].get_string(); data != nullptr && !data->empty()) {
    text += text.empty() ? *data : ": " + *data;
  }
  if (text.empty()) text = json::to_string(error);
  return text;
}

// What an error reply's text is made of.
const Members& error_members() {
  static const Members members{"message", "data", "code"};
  return members;
}

std::string malformed_reply(std::string_view text) { return "Malformed reply: " + base::utf8::excerpt(text); }

// The commands of one `send_batch`: each answer or failure lands in its own slot, and `done`
// fires once every command has one.
struct Batch {
  std::mutex mu;
  std::string session;  // every command's page session
  DevToolsConnection::BatchTaker take;
  std::vector<std::optional<CommandError>> failures;
  std::vector<bool> settled;
  std::size_t left = 0;
  bool abandoned = false;  // the caller stopped waiting: later answers are dropped
  std::optional<base::OneshotSender<bool>> done;

  // Hands command i's result, where `result` stands, to `take`; skips it once the command has
  // its outcome or the caller stopped waiting.
  void read(std::size_t i, json::Reader& result) {
    std::lock_guard lock(mu);
    if (abandoned || settled[i]) {
      result.skip_value();
      return;
    }
    take(i, result);
  }

  // Records command i's outcome once: answered (its result read) when `failure` is empty.
  void settle(std::size_t i, std::optional<CommandError> failure) {
    std::lock_guard lock(mu);
    if (abandoned || settled[i]) return;
    settled[i] = true;
    failures[i] = std::move(failure);
    if (--left == 0 && done) {
      done->send(true);
      done.reset();
    }
  }
};

struct BatchSlot {
  std::shared_ptr<Batch> batch;
  std::size_t index;
};

// A command sent with `send`: its reply goes to `sender`, with the members `kept` names.
struct ReplySlot {
  base::OneshotSender<Reply> sender;
  Members kept;
  std::string session;  // the page session it was sent on (empty: the browser's own)
};

using Waiter = std::variant<ReplySlot, BatchSlot>;

// The page session a waiting command was sent on.
const std::string& session_of(const Waiter& waiter) {
  if (const auto* slot = std::get_if<BatchSlot>(&waiter)) return slot->batch->session;
  return std::get<ReplySlot>(waiter).session;
}

asio::any_io_executor io_executor(const asio::any_io_executor& fallback) {
  if (auto* runtime = base::AsyncRuntime::current()) return runtime->executor();
  return fallback;
}

}  // namespace

struct DevToolsConnection::Impl {
  explicit Impl(Strand s) : strand(s), ws(s) {}

  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  base::AsyncMutex write_lock;

  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, Waiter> pending;
  std::vector<std::weak_ptr<EventSink>> sinks;
  bool ended = false;
  // Page sessions that are gone (end_session), with the failure of their commands.
  std::unordered_map<std::string, std::string> gone;

  // The payload of the latest ping not answered yet, and whether a pong writer runs (under mu).
  std::optional<std::string> pong_payload;
  bool pong_writing = false;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> frames_sent{0};

  // The masking keys of the frames written, under the write lock.
  std::mt19937 mask_source{std::random_device{}()};
  std::uint32_t mask_keys() { return static_cast<std::uint32_t>(mask_source()); }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  // Marks the connection ended and releases every waiting command (their replies never come).
  void end() {
    std::unordered_map<std::uint64_t, Waiter> dropped;
    std::vector<std::shared_ptr<EventSink>> live;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      dropped.swap(pending);
      for (auto& weak : sinks) {
        if (auto sink = weak.lock()) live.push_back(std::move(sink));
      }
    }
    for (auto& [id, waiter] : dropped) {
      if (auto* slot = std::get_if<BatchSlot>(&waiter)) {
        slot->batch->settle(slot->index, CommandError(CommandError::Kind::closed, std::string(kConnectionClosed)));
      }
    }
    dropped.clear();
    for (auto& sink : live) sink->on_closed();
  }

  // Takes the command `id` out of the waiting ones and fails it with `failure`; nothing when it
  // no longer waits.
  void fail(std::uint64_t id, const CommandError& failure) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      waiter.emplace(std::move(it->second));
      pending.erase(it);
    }
    if (auto* slot = std::get_if<BatchSlot>(&*waiter)) {
      slot->batch->settle(slot->index, failure);
    } else {
      Reply reply;
      reply.kind = failure.kind();
      reply.error = failure.what();
      std::get<ReplySlot>(*waiter).sender.send(std::move(reply));
    }
  }

  // A reply to a command of a batch, read where it lies: its id, then the result handed to the
  // batch's taker, then the rest of the frame, and only then is the command answered. Returns
  // false, before anything was answered, for every other frame and for a reply this way cannot
  // read (an error reply, members in another order, text that is not JSON): `dispatch` then
  // reads it.
  bool dispatch_batch_reply(std::string_view text);

  // Every other frame, read twice where it lies: first its head (its id, method and session, and
  // whether the text is JSON at all), then, for a reply that a command waits for or an event of a
  // method some sink follows, only the members their readers keep. Whatever else comes (late
  // replies, the many events nobody follows) is dropped after the first reading, so that a frame
  // costs little more than its text.
  void dispatch(std::string_view text);
};

namespace {

// Thrown inside the in-place reading of a frame that it leaves to the whole-frame reading.
struct ReadWhole {};

// The in-place reading of one frame (DevToolsConnection::Impl::dispatch_batch_reply).
struct BatchReplyRead {
  DevToolsConnection::Impl* impl;
  std::uint64_t id = 0;
  std::optional<BatchSlot> slot;  // nothing: the frame answers no waiting command and is dropped
};

void kiv_json_read(json::Reader& r, BatchReplyRead& frame) {
  if (r.peek() != json::Reader::Kind::object) throw ReadWhole{};
  r.begin_object("a frame");
  std::string key;
  if (!r.next_key(key) || key != "id" || r.peek() != json::Reader::Kind::number) throw ReadWhole{};
  frame.id = r.read_u64(std::numeric_limits<std::uint64_t>::max(), "u64");
  {
    std::lock_guard lock(frame.impl->mu);
    auto it = frame.impl->pending.find(frame.id);
    if (it == frame.impl->pending.end()) throw ReadWhole{};
    const auto* slot = std::get_if<BatchSlot>(&it->second);
    if (slot == nullptr) throw ReadWhole{};
    frame.slot = *slot;
  }
  bool answered = false;
  while (r.next_key(key)) {
    if (key == "result" && r.peek() == json::Reader::Kind::object) {
      frame.slot->batch->read(frame.slot->index, r);
      answered = true;
    } else if (key == "result" || key == "error") {
      throw ReadWhole{};
    } else {
      r.skip_value();
    }
  }
  if (!answered) throw ReadWhole{};
}

}  // namespace

namespace {

// The head of a frame (DevToolsConnection::Impl::dispatch): for a reply, its id and its waiting
// command (the reading stops at an id that no command waits for); for an event, its method and
// session. Repeated members count as the last of them, the id as the first; the members the
// second reading takes are counted, so that it takes the last of each.
struct FrameHead {
  DevToolsConnection::Impl* impl;
  bool reply = false;
  std::uint64_t id = 0;
  std::optional<std::string> method;
  std::string session;
  std::size_t results = 0;
  std::size_t errors = 0;
  std::size_t params = 0;
};

struct Unwanted {};  // thrown at the id of a reply that no command waits for

void kiv_json_read(json::Reader& r, FrameHead& head) {
  using Kind = json::Reader::Kind;
  if (r.peek() != Kind::object) throw Unwanted{};
  r.begin_object("a frame");
  std::string key;
  while (r.next_key(key)) {
    if (key == "id" && !head.reply) {
      head.reply = true;
      std::optional<std::uint64_t> id;
      if (r.peek() == Kind::number) {
        json::Value number;
        r.read_value(number);
        id = number.get_u64();
      }
      {
        std::lock_guard lock(head.impl->mu);
        if (!id || !head.impl->pending.contains(*id)) throw Unwanted{};
      }
      head.id = *id;
    } else if (key == "method" && r.peek() == Kind::string) {
      head.method = r.read_string();
    } else if (key == "sessionId" && r.peek() == Kind::string) {
      head.session = r.read_string();
    } else {
      if (key == "method") head.method.reset();
      if (key == "sessionId") head.session.clear();
      if (key == "result") ++head.results;
      if (key == "error") ++head.errors;
      if (key == "params") ++head.params;
      r.skip_value();
    }
  }
}

// The second reading of a frame: the last of its members "result", "error" and "params" each
// handed to its taker (when it has one), every other member skipped.
struct FrameMembers {
  const FrameHead& head;
  std::function<void(json::Reader&)> result;
  std::function<void(json::Reader&)> error;
  std::function<void(json::Reader&)> params;
};

void kiv_json_read(json::Reader& r, FrameMembers& frame) {
  r.begin_object("a frame");
  std::size_t results = 0;
  std::size_t errors = 0;
  std::size_t params = 0;
  std::string key;
  while (r.next_key(key)) {
    if (key == "result" && ++results == frame.head.results && frame.result) {
      frame.result(r);
    } else if (key == "error" && ++errors == frame.head.errors && frame.error) {
      frame.error(r);
    } else if (key == "params" && ++params == frame.head.params && frame.params) {
      frame.params(r);
    } else {
      r.skip_value();
    }
  }
}

// An error reply's text, from the error where `r` stands.
std::string read_remote_error(json::Reader& r) {
  json::Value error;
  error_members().read(r, error);
  return remote_error_text(error);
}

}  // namespace

Members::Members(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    std::vector<Node>* level = &top_;
    for (;;) {
      const std::size_t dot = path.find('.');
      const std::string_view name = path.substr(0, dot);
      auto it = std::find_if(level->begin(), level->end(), [&](const Node& node) { return node.name == name; });
      if (it == level->end()) {
        level->push_back(Node{std::string(name)});
        it = level->end() - 1;
      }
      if (dot == std::string_view::npos) {
        it->whole = true;
        break;
      }
      path.remove_prefix(dot + 1);
      level = &it->under;
    }
  }
}

const Members& Members::whole() {
  static const Members members = [] {
    Members all;
    all.whole_ = true;
    return all;
  }();
  return members;
}

void Members::read(json::Reader& r, json::Value& out) const {
  if (whole_) {
    r.read_value(out);
  } else {
    read_under(r, top_, out);
  }
}

void Members::read_under(json::Reader& r, const std::vector<Node>& names, json::Value& out) {
  using Kind = json::Reader::Kind;
  const Kind kind = r.peek();
  if (kind == Kind::array) {
    r.skip_value();
    out = json::Value();
    return;
  }
  if (kind != Kind::object) {
    r.read_value(out);
    return;
  }
  out = json::Value::object();
  r.begin_object("an object");
  std::string key;
  while (r.next_key(key)) {
    const auto it = std::find_if(names.begin(), names.end(), [&](const Node& node) { return node.name == key; });
    if (it == names.end()) {
      r.skip_value();
      continue;
    }
    json::Value member;
    if (it->whole) {
      r.read_value(member);
    } else {
      read_under(r, it->under, member);
    }
    out.set(key, std::move(member));
  }
}

void DevToolsConnection::Impl::dispatch(std::string_view text) {
  if (dispatch_batch_reply(text)) return;
  FrameHead head{this};
  try {
    json::read(text, head);
  } catch (const Unwanted&) {
    return;
  } catch (const json::Error&) {
    return;  // not JSON: nothing in it can be routed
  }
  if (head.reply) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(head.id);
      if (it == pending.end()) return;  // the command gave up meanwhile
      waiter.emplace(std::move(it->second));
      pending.erase(it);
    }
    FrameMembers frame{head};
    std::optional<std::string> error;
    bool answered = false;
    if (head.errors > 0) {
      frame.error = [&](json::Reader& r) { error = read_remote_error(r); };
    }
    if (auto* slot = std::get_if<BatchSlot>(&*waiter)) {
      if (head.errors == 0) {
        frame.result = [&](json::Reader& r) {
          if (r.peek() != json::Reader::Kind::object) return r.skip_value();
          slot->batch->read(slot->index, r);
          answered = true;
        };
      }
      std::optional<CommandError> failure;
      try {
        json::read(text, frame);
        if (error) {
          failure = CommandError(CommandError::Kind::remote, std::move(*error));
        } else if (!answered) {
          failure = CommandError(CommandError::Kind::malformed, malformed_reply(text));
        }
      } catch (const json::Error& e) {
        failure = CommandError(CommandError::Kind::malformed, "Malformed reply: " + std::string(e.what()));
      }
      slot->batch->settle(slot->index, std::move(failure));
      return;
    }
    auto& command = std::get<ReplySlot>(*waiter);
    Reply reply;
    if (head.errors == 0) {
      frame.result = [&](json::Reader& r) {
        if (r.peek() != json::Reader::Kind::object) return r.skip_value();
        command.kept.read(r, reply.result);
        answered = true;
      };
    }
    try {
      json::read(text, frame);
      if (error) {
        reply.error = std::move(*error);
      } else if (answered) {
        reply.ok = true;
      } else {
        reply.kind = CommandError::Kind::malformed;
        reply.error = malformed_reply(text);
      }
    } catch (const json::Error& e) {
      reply = Reply{};
      reply.kind = CommandError::Kind::malformed;
      reply.error = "Malformed reply: " + std::string(e.what());
    }
    command.sender.send(std::move(reply));
    return;
  }
  if (!head.method) return;
  std::vector<std::shared_ptr<EventSink>> live;
  {
    std::lock_guard lock(mu);
    std::erase_if(sinks, [](const std::weak_ptr<EventSink>& weak) { return weak.expired(); });
    for (auto& weak : sinks) {
      auto sink = weak.lock();
      if (sink && sink->follows(*head.method)) live.push_back(std::move(sink));
    }
  }
  // Each sink reads the members it keeps (there are few sinks: the pages of the connection).
  for (auto& sink : live) {
    json::Value params;
    FrameMembers frame{head};
    const Members& kept = sink->members(*head.method);
    frame.params = [&](json::Reader& r) { kept.read(r, params); };
    try {
      json::read(text, frame);
    } catch (const json::Error&) {
      continue;  // a member it keeps nests too deep to be read
    }
    sink->on_event(head.session, *head.method, params);
  }
}

bool DevToolsConnection::Impl::dispatch_batch_reply(std::string_view text) {
  BatchReplyRead frame{this};
  try {
    json::read(text, frame);
  } catch (const ReadWhole&) {
    return false;
  } catch (const json::Error&) {
    return false;
  }
  {
    std::lock_guard lock(mu);
    auto it = pending.find(frame.id);
    if (it == pending.end()) return true;  // the command gave up meanwhile
    pending.erase(it);
  }
  frame.slot->batch->settle(frame.slot->index, std::nullopt);
  return true;
}

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsConnection::~DevToolsConnection() = default;

namespace {

asio::awaitable<void> open_socket(DevToolsConnection::Impl& impl, std::string host, std::uint16_t port,
                                  std::string target, std::chrono::milliseconds limit) {
  tcp::resolver resolver(impl.strand);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  auto& socket = beast::get_lowest_layer(impl.ws);
  socket.expires_after(limit);
  co_await socket.async_connect(endpoints, asio::use_awaitable);
  // The browser says nothing on its own before its first command, so nothing the handshake's
  // reader might have taken past the upgrade reply is lost when the frames are read here after.
  co_await impl.ws.async_handshake(fmt::format("{}:{}", host, port), target, asio::use_awaitable);
  socket.expires_never();
}

// ---- Frames ---------------------------------------------------------------------------------
//
// After the handshake the connection reads and writes the WebSocket frames itself, on the
// transport: a transport read hands over every message it brought at once (no wait between two
// messages already received), and the frames of a batch go out in one transport write. The
// client's frames are masked, the browser's are not; text and binary messages may come in
// fragments, pings are answered, a close or anything the protocol forbids ends the connection.

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Appends one final, masked frame of `opcode` carrying `payload`.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
  }
  const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                 static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i & 3]);
}

// What is left of a limit that ends at `deadline` (nothing once it has passed).
base::Clock::Duration left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                 std::chrono::steady_clock::duration::zero());
  return std::chrono::duration_cast<base::Clock::Duration>(left);
}

// Writes the frames of commands `ids` (their texts `texts`) as text messages in one transport
// write, once the write lock is taken; a command that stopped waiting meanwhile (its limit
// passed) is left out, and the writer gives up waiting for the lock at the commands' `deadline`.
// A command whose frame did not go out whole fails "Connection closed.".
asio::awaitable<void> write_commands(std::shared_ptr<DevToolsConnection> keep, DevToolsConnection::Impl& impl,
                                     std::vector<std::uint64_t> ids, std::vector<std::string> texts,
                                     std::chrono::steady_clock::time_point deadline) {
  (void)keep;  // holds the connection while the writer runs
  base::AsyncMutex::Guard guard;
  try {
    guard = co_await base::with_timeout(impl.write_lock.lock(), left_until(deadline));
  } catch (const base::TimeoutError&) {
    co_return;  // the commands have ended meanwhile
  }
  std::vector<std::size_t> taken;  // positions in `ids` of the commands still waiting
  {
    std::lock_guard lock(impl.mu);
    if (impl.ended) co_return;  // the end released every waiting command
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (impl.pending.contains(ids[k])) taken.push_back(k);
    }
  }
  if (taken.empty()) co_return;
  std::string bytes;
  std::vector<std::size_t> ends;  // where each frame ends in `bytes`
  std::size_t total = 0;
  for (const std::size_t k : taken) total += texts[k].size() + 14;
  bytes.reserve(total);
  ends.reserve(taken.size());
  for (const std::size_t k : taken) {
    append_frame(bytes, kText, texts[k], impl.mask_keys());
    std::string().swap(texts[k]);  // the text's room is given back while the write runs
    ends.push_back(bytes.size());
  }
  auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(impl.ws), asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  (void)ec;
  const auto written = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), n) - ends.begin());
  impl.frames_sent.fetch_add(written);
  for (std::size_t j = written; j < taken.size(); ++j) {
    impl.fail(ids[taken[j]], CommandError(CommandError::Kind::closed, std::string(kConnectionClosed)));
  }
}

// Answers the latest ping until none is left unanswered (its payload is at most 125 bytes). A
// ping that comes while a pong waits for the write lock or is being written replaces the one
// waiting: answering the latest ping is enough, and a peer that sends pings and never reads holds
// one pong, not one per ping.
asio::awaitable<void> write_pongs(std::shared_ptr<DevToolsConnection> keep, DevToolsConnection::Impl& impl) {
  (void)keep;  // holds the connection while the writer runs
  for (;;) {
    auto guard = co_await impl.write_lock.lock();
    std::string payload;
    {
      std::lock_guard lock(impl.mu);
      if (impl.ended || !impl.pong_payload) {
        impl.pong_payload.reset();
        impl.pong_writing = false;
        co_return;
      }
      payload = std::move(*impl.pong_payload);
      impl.pong_payload.reset();
    }
    std::string bytes;
    append_frame(bytes, kPong, payload, impl.mask_keys());
    auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(impl.ws), asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      std::lock_guard lock(impl.mu);
      impl.pong_payload.reset();
      impl.pong_writing = false;
      co_return;
    }
  }
}

// Reads frames until the connection ends, handing each whole message to `dispatch`.
asio::awaitable<void> read_frames(std::shared_ptr<DevToolsConnection> keep, DevToolsConnection::Impl& impl) {
  constexpr std::size_t kReadChunk = 256u << 10;
  std::vector<char> in(kReadChunk);
  std::size_t begin = 0;  // the bytes received and not yet taken are in[begin, end)
  std::size_t end = 0;
  std::size_t wanted = 0;  // the size of the last frame found incomplete, header included
  std::string pieces;  // the fragments of a message so far
  bool fragmented = false;
  bool fragmented_text = false;
  // A text message must be UTF-8 (the peer is failed otherwise); binary ones are taken as they are.
  const auto deliver = [&impl](std::string_view message, bool text) {
    if (text && !base::utf8::is_valid(message)) return false;
    impl.dispatch(message);
    return true;
  };
  auto& stream = beast::get_lowest_layer(impl.ws);
  bool failed = false;
  while (!failed) {
    // Every whole frame received so far.
    for (;;) {
      const std::size_t available = end - begin;
      if (available < 2) break;
      const auto* head = reinterpret_cast<const unsigned char*>(in.data() + begin);
      const bool fin = (head[0] & 0x80) != 0;
      const std::uint8_t opcode = head[0] & 0x0F;
      // No extension was agreed on (reserved bits), and a server's frames are never masked.
      if ((head[0] & 0x70) != 0 || (head[1] & 0x80) != 0) {
        failed = true;
        break;
      }
      std::size_t header = 2;
      std::uint64_t length = head[1] & 0x7F;
      if (length == 126) {
        header = 4;
        if (available < header) break;
        length = (std::uint64_t{head[2]} << 8) | head[3];
      } else if (length == 127) {
        header = 10;
        if (available < header) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
      }
      const bool control = opcode >= 8;
      if ((control && (!fin || length > 125)) || length > kMaxMessageBytes ||
          (opcode == kContinuation && pieces.size() + length > kMaxMessageBytes)) {
        failed = true;
        break;
      }
      const std::size_t frame = header + static_cast<std::size_t>(length);
      if (available < frame) {
        // The rest of this frame is still to come. The buffer grows toward it only as its bytes
        // arrive (below): a header alone, whatever length it claims, costs nothing.
        wanted = frame;
        if (begin + frame > in.size()) {
          std::copy(in.begin() + static_cast<std::ptrdiff_t>(begin), in.begin() + static_cast<std::ptrdiff_t>(end),
                    in.begin());
          end -= begin;
          begin = 0;
        }
        break;
      }
      const std::string_view payload(in.data() + begin + header, static_cast<std::size_t>(length));
      begin += frame;
      if (opcode == kText || opcode == kBinary) {
        if (fragmented) {
          failed = true;
        } else if (fin) {
          failed = !deliver(payload, opcode == kText);
        } else {
          pieces.assign(payload);
          fragmented = true;
          fragmented_text = opcode == kText;
        }
      } else if (opcode == kContinuation) {
        if (!fragmented) {
          failed = true;
        } else {
          pieces.append(payload);
          if (fin) {
            fragmented = false;
            failed = !deliver(pieces, fragmented_text);
            std::string().swap(pieces);  // a large message's room is given back
          }
        }
      } else if (opcode == kPing) {
        bool start = false;
        {
          std::lock_guard lock(impl.mu);
          impl.pong_payload.emplace(payload);
          start = !std::exchange(impl.pong_writing, true);
        }
        if (start) asio::co_spawn(impl.strand, write_pongs(keep, impl), asio::detached);
      } else if (opcode != kPong) {
        failed = true;  // a close, or an opcode the protocol does not know
      }
      if (failed) break;
    }
    if (failed) break;
    if (begin == end) {
      begin = end = 0;
      if (in.size() > kReadChunk) std::vector<char>(kReadChunk).swap(in);  // a large frame's room is given back
    }
    if (end == in.size()) {
      std::copy(in.begin() + static_cast<std::ptrdiff_t>(begin), in.begin() + static_cast<std::ptrdiff_t>(end),
                in.begin());
      end -= begin;
      begin = 0;
      // Still full: the frame being received is larger than the buffer. It doubles, up to that
      // frame's size, so that a frame costs at most twice the bytes received of it.
      if (end == in.size()) in.resize(std::min(2 * in.size(), std::max(wanted, in.size() + kReadChunk)));
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(in.data() + end, in.size() - end),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    end += n;
  }
  impl.end();
  beast::error_code ignored;
  stream.socket().close(ignored);
  (void)keep;
}

}  // namespace

asio::awaitable<std::shared_ptr<DevToolsConnection>> DevToolsConnection::connect(std::string host, std::uint16_t port,
                                                                               std::string target,
                                                                               std::chrono::milliseconds limit) {
  auto ex = io_executor(co_await asio::this_coro::executor);
  auto impl = std::make_unique<Impl>(asio::make_strand(ex));
  Impl& ref = *impl;
  try {
    auto opening = open_socket(ref, host, port, target, limit);
    co_await base::run_on(ref.strand, std::move(opening));
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(fmt::format("cannot connect to the DevTools endpoint ws://{}:{}{}: {}", host, port,
                                         target, e.code().message()));
  }
  co_return std::make_shared<DevToolsConnection>(std::move(impl));
}

asio::awaitable<json::Value> DevToolsConnection::send(std::string method, json::Value params, std::string session,
                                                      std::chrono::milliseconds limit, Members kept) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uint64_t id = impl_->next_id.fetch_add(1);
  auto [sender, receiver] = base::make_oneshot<Reply>();
  json::Value frame = json::Value::object();
  frame.set("id", json::Value::from_u64(id));
  frame.set("method", std::move(method));
  frame.set("params", params.is_null() ? json::Value::object() : std::move(params));
  if (!session.empty()) frame.set("sessionId", session);
  std::string text = json::to_string(frame);
  if (!base::utf8::is_valid(text)) {
    // The browser ends the whole connection on a text frame that is not UTF-8.
    throw CommandError(CommandError::Kind::malformed, "Command text is not valid UTF-8");
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) throw CommandError(CommandError::Kind::closed, std::string(kConnectionClosed));
    if (auto it = impl_->gone.find(session); it != impl_->gone.end()) {
      throw CommandError(CommandError::Kind::closed, it->second);
    }
    impl_->pending.emplace(id, ReplySlot{std::move(sender), std::move(kept), session});
  }
  // The frame is written on its own: the limit runs meanwhile, and a command whose frame waits
  // behind others that the peer does not take ends at its limit all the same.
  std::vector<std::uint64_t> ids{id};
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  asio::co_spawn(impl_->strand,
                 write_commands(shared_from_this(), *impl_, std::move(ids), std::move(texts), deadline),
                 asio::detached);
  std::optional<Reply> reply;
  try {
    reply = co_await base::with_timeout(receiver.recv(), left_until(deadline));
  } catch (const base::TimeoutError&) {
    impl_->forget(id);
    throw CommandError(CommandError::Kind::timed_out, std::string(kRequestTimedOut));
  }
  if (!reply) throw CommandError(CommandError::Kind::closed, std::string(kConnectionClosed));
  if (!reply->ok) throw CommandError(reply->kind, std::move(reply->error));
  co_return std::move(reply->result);
}

asio::awaitable<std::vector<std::optional<CommandError>>> DevToolsConnection::send_batch(
    std::string method, std::vector<json::Value> params, std::string session, std::chrono::milliseconds limit,
    BatchTaker take) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::size_t count = params.size();
  auto batch = std::make_shared<Batch>();
  batch->session = session;
  batch->take = std::move(take);
  batch->failures.resize(count);
  batch->settled.assign(count, false);
  batch->left = count;
  if (count == 0) co_return std::move(batch->failures);
  auto [sender, receiver] = base::make_oneshot<bool>();
  batch->done.emplace(std::move(sender));

  const std::uint64_t first = impl_->next_id.fetch_add(count);
  std::vector<std::string> texts;
  std::vector<std::uint64_t> ids;  // of the commands to send, in order
  texts.reserve(count);
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    json::Value frame = json::Value::object();
    frame.set("id", json::Value::from_u64(first + i));
    frame.set("method", method);
    frame.set("params", params[i].is_null() ? json::Value::object() : std::move(params[i]));
    if (!session.empty()) frame.set("sessionId", session);
    std::string text = json::to_string(frame);
    if (!base::utf8::is_valid(text)) {
      // The browser ends the whole connection on a text frame that is not UTF-8.
      batch->settle(i, CommandError(CommandError::Kind::malformed, "Command text is not valid UTF-8"));
      continue;
    }
    texts.push_back(std::move(text));
    ids.push_back(first + i);
  }
  std::optional<std::string> refused;  // why none of the commands is sent
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) {
      refused = kConnectionClosed;
    } else if (auto it = impl_->gone.find(session); it != impl_->gone.end()) {
      refused = it->second;
    } else {
      for (const std::uint64_t id : ids) impl_->pending.emplace(id, BatchSlot{batch, static_cast<std::size_t>(id - first)});
    }
  }
  if (refused) {
    for (const std::uint64_t id : ids) {
      batch->settle(static_cast<std::size_t>(id - first), CommandError(CommandError::Kind::closed, *refused));
    }
    co_return std::move(batch->failures);
  }

  asio::co_spawn(impl_->strand, write_commands(shared_from_this(), *impl_, ids, std::move(texts), deadline),
                 asio::detached);
  try {
    co_await base::with_timeout(receiver.recv(), left_until(deadline));
  } catch (const base::TimeoutError&) {
  }
  // Whatever has no answer now has none in time.
  for (const std::uint64_t id : ids) impl_->forget(id);
  std::lock_guard lock(batch->mu);
  for (std::size_t i = 0; i < count; ++i) {
    if (!batch->settled[i]) batch->failures[i] = CommandError(CommandError::Kind::timed_out, std::string(kRequestTimedOut));
  }
  batch->abandoned = true;
  co_return std::move(batch->failures);
}

void DevToolsConnection::send_detached(std::string method, json::Value params, std::string session,
                                       std::chrono::milliseconds limit, std::function<void()> done) {
  auto self = shared_from_this();
  auto sending = [](std::shared_ptr<DevToolsConnection> connection, std::string method, json::Value params,
                    std::string session, std::chrono::milliseconds limit,
                    std::function<void()> done) -> asio::awaitable<void> {
    try {
      co_await connection->send(std::move(method), std::move(params), std::move(session), limit);
    } catch (const std::exception&) {
      // Nobody waits for the answer.
    }
    if (done) done();
  };
  // Posted, so that a caller on the connection's strand (an event sink) returns first.
  asio::post(impl_->strand.get_inner_executor(), [self, sending, method = std::move(method), params = std::move(params),
                                                  session = std::move(session), limit, done = std::move(done)]() mutable {
    asio::co_spawn(self->impl_->strand.get_inner_executor(),
                   sending(self, std::move(method), std::move(params), std::move(session), limit, std::move(done)),
                   asio::detached);
  });
}

asio::awaitable<void> DevToolsConnection::read_loop() {
  auto reading = read_frames(shared_from_this(), *impl_);
  co_await base::run_on(impl_->strand, std::move(reading));
}

void DevToolsConnection::add_sink(const std::shared_ptr<EventSink>& sink) {
  bool ended_now = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->sinks.push_back(sink);
    ended_now = impl_->ended;
  }
  if (ended_now) sink->on_closed();
}

void DevToolsConnection::end_session(const std::string& session, std::string_view failure) {
  if (session.empty()) return;
  std::vector<std::uint64_t> waiting;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->gone.emplace(session, std::string(failure)).second) return;
    for (const auto& [id, waiter] : impl_->pending) {
      if (session_of(waiter) == session) waiting.push_back(id);
    }
  }
  const CommandError error(CommandError::Kind::closed, std::string(failure));
  for (const std::uint64_t id : waiting) impl_->fail(id, error);
}

bool DevToolsConnection::session_gone(const std::string& session) const {
  std::lock_guard lock(impl_->mu);
  return impl_->gone.contains(session);
}

void DevToolsConnection::session_attached(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  impl_->gone.erase(session);
}

void DevToolsConnection::shutdown() {
  asio::post(impl_->strand, [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->impl_->ws).socket().close(ignored);
    self->impl_->end();
  });
}

bool DevToolsConnection::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::uint64_t DevToolsConnection::frames_sent() const { return impl_->frames_sent.load(); }

// ---- ChangeSignal ---------------------------------------------------------------------------

void ChangeSignal::notify() {
  std::vector<base::OneshotSender<bool>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) waiter.send(true);
}

asio::awaitable<bool> ChangeSignal::wait(std::mutex& mu, const std::function<bool()>& ready,
                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto [sender, receiver] = base::make_oneshot<bool>();
    {
      std::lock_guard lock(mu_);
      std::erase_if(waiters_, [](const base::OneshotSender<bool>& w) { return w.is_closed(); });
      waiters_.push_back(std::move(sender));
    }
    // Looked at after registering, so a change made in between still wakes this wait.
    {
      std::lock_guard lock(mu);
      if (ready()) co_return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    try {
      co_await base::with_timeout(receiver.recv(), std::chrono::duration_cast<base::Clock::Duration>(left));
    } catch (const base::TimeoutError&) {
      std::lock_guard lock(mu);
      co_return ready();
    }
  }
}

// ---- Page -----------------------------------------------------------------------------------

Page::Page(std::shared_ptr<DevToolsConnection> connection, std::string target_id, std::string session_id,
           std::chrono::milliseconds command_timeout)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      command_timeout_(command_timeout) {}

asio::awaitable<json::Value> Page::execute(std::string method, json::Value params, Members kept) {
  co_return co_await execute(std::move(method), std::move(params), command_timeout_, std::move(kept));
}

asio::awaitable<json::Value> Page::execute(std::string method, json::Value params, std::chrono::milliseconds limit,
                                           Members kept) {
  std::optional<CommandError> failure;
  try {
    co_return co_await connection_->send(std::move(method), std::move(params), session_id_, limit, std::move(kept));
  } catch (const CommandError& e) {
    failure = e;
  }
  take_failure(*failure);
  throw *failure;
}

void Page::take_failure(const CommandError& failure) {
  if (failure.kind() == CommandError::Kind::timed_out) {
    // A renderer that leaves a command unanswered (a script that never yields, a dialog nobody
    // can answer) holds every later one too.
    mark_broken(failure.what());
  } else if (failure.kind() == CommandError::Kind::closed && connection_->session_gone(session_id_)) {
    // The page's end, told to whichever sink of the connection heard it first: the page is
    // broken before its caller hears of the failure and decides on it.
    mark_broken(failure.what());
  }
}

asio::awaitable<std::vector<std::optional<CommandError>>> Page::execute_batch(std::string method,
                                                                              std::vector<json::Value> params,
                                                                              DevToolsConnection::BatchTaker take) {
  auto failures = co_await connection_->send_batch(std::move(method), std::move(params), session_id_, command_timeout_,
                                                   std::move(take));
  for (const auto& failure : failures) {
    if (failure) take_failure(*failure);
  }
  co_return failures;
}

void Page::mark_broken(std::string_view failure) {
  {
    std::lock_guard lock(mu_);
    if (broken_by_.empty()) broken_by_ = failure;
  }
  broken_.store(true, std::memory_order_release);
  changed_.notify();
}

std::string Page::broken_by() const {
  std::lock_guard lock(mu_);
  return broken_by_;
}

void Page::renderer_gone(std::string_view failure) {
  // Broken first: a command failed below may be taken up on another thread at once.
  mark_broken(failure);
  // The browser answers none of the commands on their way to the renderer any more.
  connection_->end_session(session_id_, failure);
}

asio::awaitable<bool> Page::answers() {
  json::Value probe = json::Value::object({{"expression", "0"}});
  try {
    co_await execute("Runtime.evaluate", std::move(probe), std::min(command_timeout_, kProbeLimit));
  } catch (const CommandError&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Page::prepare(std::uint32_t viewport_width, std::uint32_t viewport_height,
                                    std::chrono::milliseconds limit) {
  // (Parameters are built outside the awaits: g++ 12 cannot hold an initializer list across one.)
  json::Value none = json::Value::object();
  json::Value lifecycle = json::Value::object({{"enabled", true}});
  // One device pixel per CSS pixel whatever the display's own scale: screenshots are then the
  // viewport's size, the ratio page perception computes recognised boxes with.
  json::Value metrics = json::Value::object(
      {{"width", viewport_width}, {"height", viewport_height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  co_await execute("Page.enable", std::move(none), limit);
  co_await execute("Page.setLifecycleEventsEnabled", std::move(lifecycle), limit);
  co_await execute("Emulation.setDeviceMetricsOverride", std::move(metrics), limit);
  Members frame_members{"frameTree.frame.id", "frameTree.frame.url"};
  const json::Value tree =
      co_await execute("Page.getFrameTree", json::Value::object(), limit, std::move(frame_members));
  const json::Value& frame = tree["frameTree"]["frame"];
  {
    std::lock_guard lock(mu_);
    if (const auto* id = frame["id"].get_string(); id != nullptr && main_frame_.empty()) main_frame_ = *id;
    if (const auto* url = frame["url"].get_string(); url != nullptr && !url_) url_ = *url;
  }
}

asio::awaitable<std::optional<json::Value>> Page::evaluate(std::string expression) {
  json::Value params = json::Value::object({{"expression", std::move(expression)}, {"returnByValue", true}});
  Members evaluated{"result.value", "exceptionDetails.exception.description", "exceptionDetails.text"};
  const json::Value reply = co_await execute("Runtime.evaluate", std::move(params), std::move(evaluated));
  if (const json::Value* details = reply.find("exceptionDetails")) {
    std::string text;
    if (const auto* description = (*details)["exception"]["description"].get_string()) {
      text = *description;
    } else if (const auto* t = (*details)["text"].get_string()) {
      text = *t;
    } else {
      text = json::to_string(*details);
    }
    throw CommandError(CommandError::Kind::remote, std::move(text));
  }
  const json::Value* value = reply["result"].find("value");
  if (value == nullptr) co_return std::nullopt;
  co_return *value;
}

bool Page::committed(const std::string& loader_id) const {
  std::lock_guard lock(mu_);
  return committed_loader_ == loader_id;
}

std::optional<std::string> Page::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

asio::awaitable<void> Page::wait_for_load(std::string loader_id) {
  const bool done = co_await changed_.wait(
      mu_,
      [&] {
        return std::find(loaded_.begin(), loaded_.end(), loader_id) != loaded_.end() || connection_->ended() ||
               broken();
      },
      command_timeout_);
  {
    std::lock_guard lock(mu_);
    if (std::find(loaded_.begin(), loaded_.end(), loader_id) != loaded_.end()) co_return;
  }
  if (done && connection_->ended()) throw CommandError(CommandError::Kind::closed, std::string(kConnectionClosed));
  if (done) throw CommandError(CommandError::Kind::closed, broken_by());
  // A document still loading answers a trivial evaluation at once; one whose script never yields
  // does not, and the unanswered probe marks the page broken.
  co_await answers();
  throw CommandError(CommandError::Kind::timed_out, std::string(kRequestTimedOut));
}

const Members& Page::members(std::string_view method) const {
  (void)method;
  // Those of every event `on_event` reads.
  static const Members members{"targetId",  "sessionId", "type",         "frame.id",  "frame.parentId",
                               "frame.loaderId", "frame.url", "frame.urlFragment", "frameId", "url",
                               "name",      "loaderId"};
  return members;
}

bool Page::follows(std::string_view method) const {
  static constexpr std::array<std::string_view, 8> kRead = {
      "Target.targetCrashed",         "Target.detachedFromTarget", "Inspector.targetCrashed",
      "Inspector.detached",           "Page.javascriptDialogOpening", "Page.frameNavigated",
      "Page.navigatedWithinDocument", "Page.lifecycleEvent"};
  return std::find(kRead.begin(), kRead.end(), method) != kRead.end();
}

// (An event read here must be one that `follows` lists.)
void Page::on_event(const std::string& session, const std::string& method, const json::Value& params) {
  if (session.empty()) {
    // The browser's own events about this page's target or session.
    if (method == "Target.targetCrashed" && params["targetId"] == json::Value(target_id_)) {
      renderer_gone(kTargetCrashed);
    } else if (method == "Target.detachedFromTarget" && params["sessionId"] == json::Value(session_id_)) {
      renderer_gone(kTargetDetached);
    }
    return;
  }
  if (session != session_id_) return;
  if (method == "Inspector.targetCrashed" || method == "Inspector.detached") {
    renderer_gone(method == "Inspector.targetCrashed" ? kTargetCrashed : kTargetDetached);
    return;
  }
  if (method == "Page.javascriptDialogOpening") {
    // Answered at once: an open dialog holds the page's scripts and every command that runs one.
    // An alert has nothing to choose and a leave-page question follows the session's own
    // navigation, so both are accepted; a confirm or a prompt asks for a decision nobody made,
    // so it is dismissed.
    const auto* type = params["type"].get_string();
    answer_dialog(type != nullptr && (*type == "alert" || *type == "beforeunload"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (method == "Page.frameNavigated") {
      const json::Value& frame = params["frame"];
      if (frame.contains("parentId")) return;
      if (const auto* id = frame["id"].get_string()) main_frame_ = *id;
      if (const auto* loader = frame["loaderId"].get_string()) committed_loader_ = *loader;
      if (const auto* url = frame["url"].get_string()) {
        std::string full = *url;
        if (const auto* fragment = frame["urlFragment"].get_string()) full += *fragment;
        url_ = std::move(full);
      }
    } else if (method == "Page.navigatedWithinDocument") {
      const auto* frame = params["frameId"].get_string();
      const auto* url = params["url"].get_string();
      if (frame == nullptr || url == nullptr || *frame != main_frame_) return;
      url_ = *url;
    } else if (method == "Page.lifecycleEvent") {
      const auto* name = params["name"].get_string();
      const auto* loader = params["loaderId"].get_string();
      if (name == nullptr || loader == nullptr || *name != "load") return;
      loaded_.push_back(*loader);
      if (loaded_.size() > kLoadedKept) loaded_.pop_front();
    } else {
      return;
    }
  }
  changed_.notify();
}

void Page::on_closed() { changed_.notify(); }

void Page::answer_dialog(bool accept) {
  {
    std::lock_guard lock(mu_);
    dialog_answer_ = accept;
    if (std::exchange(dialog_answering_, true)) return;  // sent once the answer on its way has its reply
  }
  send_dialog_answer();
}

void Page::send_dialog_answer() {
  bool accept = false;
  {
    std::lock_guard lock(mu_);
    if (!dialog_answer_) {
      dialog_answering_ = false;
      return;
    }
    accept = *dialog_answer_;
    dialog_answer_.reset();
  }
  auto done = [weak = weak_from_this()] {
    if (auto page = weak.lock()) page->send_dialog_answer();
  };
  connection_->send_detached("Page.handleJavaScriptDialog", json::Value::object({{"accept", accept}}), session_id_,
                             command_timeout_, std::move(done));
}

namespace {

// The targets whose renderer the browser reported gone while a page was being made, before that
// page's own sink was there to hear it.
class CrashWatch : public EventSink {
 public:
  bool follows(std::string_view method) const override { return method == "Target.targetCrashed"; }
  const Members& members(std::string_view method) const override {
    (void)method;
    static const Members members{"targetId"};
    return members;
  }
  void on_event(const std::string& session, const std::string& method, const json::Value& params) override {
    (void)method;
    const auto* target = params["targetId"].get_string();
    if (!session.empty() || target == nullptr) return;
    std::lock_guard lock(mu_);
    crashed_.push_back(*target);
  }
  bool crashed(const std::string& target) const {
    std::lock_guard lock(mu_);
    return std::find(crashed_.begin(), crashed_.end(), target) != crashed_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> crashed_;
};

}  // namespace

asio::awaitable<std::shared_ptr<Page>> attach_new_page(std::shared_ptr<DevToolsConnection> connection,
                                                      std::chrono::milliseconds command_timeout) {
  json::Value discover = json::Value::object({{"discover", true}});
  co_await connection->send("Target.setDiscoverTargets", std::move(discover), {}, command_timeout);
  auto watch = std::make_shared<CrashWatch>();
  connection->add_sink(watch);
  json::Value create = json::Value::object({{"url", "about:blank"}});
  Members target_members{"targetId"};
  const json::Value created =
      co_await connection->send("Target.createTarget", std::move(create), {}, command_timeout, std::move(target_members));
  const auto* target = created["targetId"].get_string();
  if (target == nullptr) {
    throw CommandError(CommandError::Kind::malformed,
                       "Malformed reply: " + base::utf8::excerpt(json::to_string(created)));
  }
  json::Value attach = json::Value::object({{"targetId", *target}, {"flatten", true}});
  Members session_members{"sessionId"};
  const json::Value attached = co_await connection->send("Target.attachToTarget", std::move(attach), {},
                                                         command_timeout, std::move(session_members));
  const auto* session = attached["sessionId"].get_string();
  if (session == nullptr) {
    throw CommandError(CommandError::Kind::malformed,
                       "Malformed reply: " + base::utf8::excerpt(json::to_string(attached)));
  }
  connection->session_attached(*session);
  auto page = std::make_shared<Page>(connection, *target, *session, command_timeout);
  connection->add_sink(page);
  // From here on the page hears of its crash itself.
  if (watch->crashed(*target)) page->renderer_gone(kTargetCrashed);
  co_return page;
}

asio::awaitable<std::shared_ptr<Page>> open_page(std::shared_ptr<DevToolsConnection> connection,
                                                std::chrono::milliseconds command_timeout,
                                                std::uint32_t viewport_width, std::uint32_t viewport_height) {
  auto page = co_await attach_new_page(std::move(connection), command_timeout);
  co_await page->prepare(viewport_width, viewport_height, command_timeout);
  co_return page;
}

}  // namespace kiv::browser::devtools
