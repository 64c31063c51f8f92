// The DevTools client's WebSocket frames against a peer that writes its frames byte by byte:
// fragmented replies, replies cut anywhere, pings, a batch answered in one write, and the frames
// after which the connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "chromium/devtools.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::browser {
namespace devtools_frames_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using devtools::CommandError;
using devtools::DevToolsConnection;
using namespace std::chrono_literals;

// One server frame (never masked): `first` byte as given (FIN, reserved bits, opcode), then the
// length and the payload; `masked` sets the mask bit with a zero key.
std::string frame(unsigned char first, std::string_view payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  if (masked) out.append(4, '\0');
  out.append(payload);
  return out;
}
std::string text(std::string_view payload) { return frame(0x81, payload); }

// The header of a final text frame claiming a payload of `length` bytes (a 64-bit length).
std::string header_claiming(std::uint64_t length) {
  std::string out = "\x81\x7F";
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

constexpr std::uint64_t kLargestMessage = 256u << 20;

// A WebSocket peer on 127.0.0.1 that accepts one client and runs `script` on it (on its own
// thread): the script reads the client's commands through the WebSocket and writes raw bytes.
class Peer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;

  explicit Peer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::jthread([this, script = std::move(script)] {
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
          if (kind != websocket::frame_type::pong) return;
          std::lock_guard lock(mu_);
          pongs_.emplace_back(payload);
        });
        script(ws);
        // Keeps the connection open until the client closes it.
        beast::flat_buffer rest;
        beast::error_code ec;
        while (!ec) ws.read(rest, ec);
      } catch (const std::exception&) {
        // The client went away.
      }
    });
  }
  ~Peer() { thread_.join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> pongs() {
    std::lock_guard lock(mu_);
    return pongs_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<std::string> pongs_;
};

// The next command the client wrote.
json::Value read_command(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return json::parse(beast::buffers_to_string(buffer.data()));
}

// The next frame the client wrote, read off the socket byte by byte as it stands (nothing past
// it is taken): its opcode and its unmasked payload.
std::pair<int, std::string> read_client_frame(tcp::socket& socket) {
  unsigned char head[2];
  asio::read(socket, asio::buffer(head, 2));
  std::uint64_t length = head[1] & 0x7F;
  if (length >= 126) {
    unsigned char extended[8];
    const std::size_t n = length == 126 ? 2 : 8;
    asio::read(socket, asio::buffer(extended, n));
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | extended[i];
  }
  unsigned char mask[4];
  asio::read(socket, asio::buffer(mask, 4));
  std::string payload(static_cast<std::size_t>(length), '\0');
  asio::read(socket, asio::buffer(payload.data(), payload.size()));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  return {head[0] & 0x0F, std::move(payload)};
}

void write_raw(websocket::stream<tcp::socket>& ws, std::string_view bytes) {
  asio::write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()));
}

std::uint64_t id_of(const json::Value& command) { return command["id"].get_u64().value_or(0); }

struct Connected {
  std::shared_ptr<DevToolsConnection> connection;
  std::future<void> reader;
};

Connected connect_to(const Peer& peer) {
  auto connection = kiv::testing::run(DevToolsConnection::connect("127.0.0.1", peer.port(), "/devtools/browser/x", 5s));
  auto reader = kiv::testing::start(connection->read_loop());
  return {connection, std::move(reader)};
}

json::Value send(DevToolsConnection& connection, std::string method, std::chrono::milliseconds limit = 5s) {
  return kiv::testing::run(connection.send(std::move(method), json::Value::object(), "s", limit, {"value"}));
}

TEST(DevToolsFramesTest, FragmentedRepliesCutAnywhereAndPingsBetweenThem) {
  const std::string big(70'000, 'x');  // a 64-bit length
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    // A reply in three fragments with a ping among them, written a few bytes at a time.
    auto command = read_command(ws);
    const std::string reply = R"({"id":)" + std::to_string(id_of(command)) + R"(,"result":{"value":")" + big + R"("}})";
    const std::string bytes = frame(0x01, reply.substr(0, 10)) + frame(0x89, "are you there") +
                              frame(0x00, reply.substr(10, 200)) + frame(0x80, reply.substr(210));
    for (std::size_t at = 0; at < bytes.size(); at += 7) write_raw(ws, std::string_view(bytes).substr(at, 7));
    // Then two replies in one write, the second one first, and a pong nobody asked for.
    auto a = read_command(ws);
    auto b = read_command(ws);
    write_raw(ws, frame(0x8A, "") + text(R"({"id":)" + std::to_string(id_of(b)) + R"(,"result":{"value":"b"}})") +
                      text(R"({"id":)" + std::to_string(id_of(a)) + R"(,"result":{"value":"a"}})"));
  });
  auto [connection, reader] = connect_to(peer);

  EXPECT_EQ(send(*connection, "Custom.big")["value"], json::Value(big));
  auto first = kiv::testing::start(connection->send("Custom.a", json::Value::object(), "s", 5s, {"value"}));
  ASSERT_TRUE(kiv::testing::eventually([&] { return connection->frames_sent() == 2; }));  // "a" is written before "b"
  EXPECT_EQ(send(*connection, "Custom.b")["value"], json::Value("b"));
  EXPECT_EQ(first.get()["value"], json::Value("a"));
  EXPECT_EQ(peer.pongs(), std::vector<std::string>{"are you there"});
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsFramesTest, AFrameTheProtocolForbidsEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"close", frame(0x88, "")},
      {"masked", frame(0x81, "{}", true)},
      {"reserved bit", frame(0xC1, "{}")},
      {"unknown opcode", frame(0x83, "{}")},
      {"continuation without a start", frame(0x80, "{}")},
      {"a new message inside a fragmented one", frame(0x01, "{") + frame(0x81, "{}")},
      {"fragmented ping", frame(0x09, "")},
      {"long ping", frame(0x89, std::string(126, 'p'))},
      {"text that is not UTF-8", text("{\"\xFF\":1}")},
      {"longer than a message may be", header_claiming(kLargestMessage + 1) + "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](websocket::stream<tcp::socket>& ws) {
      read_command(ws);
      write_raw(ws, c.bytes);
    });
    auto [connection, reader] = connect_to(peer);
    try {
      send(*connection, "Custom.any", 20s);
      ADD_FAILURE() << "answered";
    } catch (const CommandError& e) {
      EXPECT_EQ(e.kind(), CommandError::Kind::closed);
      EXPECT_STREQ(e.what(), "Connection closed.");
    }
    EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
    EXPECT_TRUE(connection->ended());
  }
}

// The value "v" of each result, or the command's failure text.
struct BatchOutcome {
  std::vector<std::string> values;
  std::vector<std::string> failures;
};

BatchOutcome run_batch(DevToolsConnection& connection, std::size_t count, std::chrono::milliseconds limit = 5s) {
  auto values = std::make_shared<std::vector<std::string>>(count);
  DevToolsConnection::BatchTaker take = [values](std::size_t i, json::Reader& result) {
    std::string value = "?";
    std::string key;
    result.begin_object("an object");
    while (result.next_key(key)) {
      if (key == "v" && result.peek() == json::Reader::Kind::string) {
        value = result.read_string();
      } else {
        result.skip_value();
      }
    }
    (*values)[i] = value;
  };
  std::vector<json::Value> params(count, json::Value::object());
  auto failures = kiv::testing::run(connection.send_batch("Custom.each", std::move(params), "s", limit, std::move(take)));
  BatchOutcome out;
  for (std::size_t i = 0; i < count; ++i) {
    out.failures.push_back(failures[i] ? failures[i]->what() : "");
    out.values.push_back(failures[i] ? "" : (*values)[i]);
  }
  return out;
}

TEST(DevToolsFramesTest, ABatchIsReadInPlaceAndEveryOtherReplyShapeAsAWhole) {
  // Replies for the commands of one batch, in one write, last first; %ID% is the command's id.
  const std::vector<std::string> replies = {
      R"({"id":%ID%,"result":{"v":"plain"},"sessionId":"s"})",
      R"({"sessionId":"s","result":{"v":"id last"},"id":%ID%})",
      R"({"id":%ID%,"result":{"v":"first"},"error":{"message":"and an error"}})",
      R"({"id":%ID%,"error":{"message":"refused"}})",
      R"({"id":%ID%,"result":"not an object"})",
      R"({"id":%ID%,"result":{"v":"twice"},"result":{"v":"last of two"}})",
      R"({"id":%ID%,"result":{"w":[1,{"v":"deep"}],"v":"among others"}})",
      R"({"id":%ID%,"result":{"v":"cut"})",
  };
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < replies.size(); ++i) ids.push_back(id_of(read_command(ws)));
    std::string bytes;
    for (std::size_t i = replies.size(); i-- > 0;) {
      std::string reply = replies[i];
      reply.replace(reply.find("%ID%"), 4, std::to_string(ids[i]));
      bytes += text(reply);
    }
    write_raw(ws, bytes);
  });
  auto [connection, reader] = connect_to(peer);

  // The limit is the cut reply's wait; the others must come within it on a loaded machine too.
  const auto outcome = run_batch(*connection, replies.size(), 3s);
  EXPECT_EQ(outcome.values,
            (std::vector<std::string>{"plain", "id last", "", "", "", "last of two", "among others", ""}));
  EXPECT_EQ(outcome.failures[0], "");
  EXPECT_EQ(outcome.failures[2], "and an error");
  EXPECT_EQ(outcome.failures[3], "refused");
  EXPECT_TRUE(outcome.failures[4].starts_with("Malformed reply: ")) << outcome.failures[4];
  EXPECT_EQ(outcome.failures[7], "Request timed out.");  // a frame that is not JSON is dropped
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsFramesTest, PingsFasterThanThePeerReadsGetPongsForTheLatestOnly) {
  constexpr int kPings = 20'000;
  const std::string latest = "p" + std::to_string(kPings);
  std::promise<std::vector<std::string>> answered;
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    // After the client's first command (a browser says nothing before it: the client's handshake
    // may take what follows its reply), every ping in one write, with nothing read meanwhile; then
    // what the client wrote, up to the pong of the latest ping.
    const auto first = read_command(ws);
    std::string pings;
    for (int i = 1; i <= kPings; ++i) pings += frame(0x89, "p" + std::to_string(i));
    write_raw(ws, pings);
    std::vector<std::string> pongs;
    for (;;) {
      auto [opcode, payload] = read_client_frame(ws.next_layer());
      pongs.push_back(opcode == 0x0A ? payload : "opcode " + std::to_string(opcode));
      if (opcode != 0x0A || payload == latest) break;
    }
    answered.set_value(pongs);
    write_raw(ws, text(R"({"id":)" + std::to_string(id_of(first)) + R"(,"result":{"value":"first"}})"));
    auto command = read_command(ws);
    write_raw(ws, text(R"({"id":)" + std::to_string(id_of(command)) + R"(,"result":{"value":"after"}})"));
  });
  auto [connection, reader] = connect_to(peer);
  auto first = kiv::testing::start(connection->send("Custom.first", json::Value::object(), "s", 20s, {"value"}));
  auto pongs_future = answered.get_future();
  const bool ready = pongs_future.wait_for(kiv::testing::kSoon) == std::future_status::ready;
  if (!ready) connection->shutdown();
  ASSERT_TRUE(ready);
  const std::vector<std::string> pongs = pongs_future.get();

  // A pong answers the latest ping the client has read: fewer pongs than pings, each for a later
  // ping than the one before, the last for the last.
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.back(), latest);
  EXPECT_LT(pongs.size(), static_cast<std::size_t>(kPings));
  for (std::size_t i = 1; i < pongs.size(); ++i) {
    EXPECT_LT(std::stoi(pongs[i - 1].substr(1)), std::stoi(pongs[i].substr(1))) << pongs[i - 1] << " " << pongs[i];
  }
  EXPECT_EQ(first.get()["value"], json::Value("first"));
  EXPECT_EQ(send(*connection, "Custom.after")["value"], json::Value("after"));
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsFramesTest, AFrameInPiecesIsReadWholeAndAHeaderWithoutItsPayloadHoldsOnlyItsCommand) {
  // 3 MB, several times the first room for it, in pieces of growing sizes with a pause after each.
  std::string big;
  while (big.size() < (3u << 20)) big += "0123456789abcdef\u00e9\u20ac";
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    auto command = read_command(ws);
    const std::string bytes = text(R"({"id":)" + std::to_string(id_of(command)) + R"(,"result":{"value":")" + big + R"("}})");
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
      write_raw(ws, std::string_view(bytes).substr(at, piece));
      std::this_thread::sleep_for(2ms);
    }
    // Then the header of the largest message there may be and the start of its payload, and
    // nothing more.
    auto second = read_command(ws);
    write_raw(ws, header_claiming(kLargestMessage) + R"({"id":)" + std::to_string(id_of(second)) + R"(,"result":{")");
  });
  auto [connection, reader] = connect_to(peer);

  EXPECT_EQ(send(*connection, "Custom.big", 20s)["value"], json::Value(big));
  try {
    send(*connection, "Custom.claimed", 300ms);
    ADD_FAILURE() << "answered";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.kind(), CommandError::Kind::timed_out);
  }
  EXPECT_FALSE(connection->ended());
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsFramesTest, ACommandEndsWithinItsLimitFromTheCallWhenThePeerNeverReads) {
  // The peer reads nothing until told to, then the frames the client wrote (their methods); it
  // tells when the client's first bytes have come.
  std::promise<void> writing;
  std::promise<void> release;
  std::promise<std::vector<std::string>> received;
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    while (ws.next_layer().available() == 0) std::this_thread::sleep_for(1ms);
    writing.set_value();
    release.get_future().wait();
    std::vector<std::string> methods;
    try {
      for (;;) {
        auto [opcode, payload] = read_client_frame(ws.next_layer());
        methods.push_back(opcode == 1 ? json::parse(payload)["method"].as_string() : "opcode " + std::to_string(opcode));
      }
    } catch (const std::exception&) {
      // The client closed the connection.
    }
    received.set_value(methods);
  });
  auto [connection, reader] = connect_to(peer);

  // A frame larger than the socket's buffers: its write never ends while the peer does not read.
  // Encoding and writing it, or reading it, takes seconds under a sanitizer, and a minute or more
  // on a loaded machine.
  const std::string big(32u << 20, 'x');
  constexpr auto kBigFrame = 6 * kiv::testing::kSoon;
  auto blocked = kiv::testing::start(connection->send("Custom.big", json::Value::object({{"text", big}}), "s", 2s));
  // The big frame is being written before the others wait.
  EXPECT_EQ(writing.get_future().wait_for(kBigFrame), std::future_status::ready);
  struct Case {
    const char* name;
    std::function<void()> run;  // one command bounded by 300 ms, which must time out
  };
  const std::vector<Case> cases = {
      {"a command behind the write",
       [&] {
         try {
           send(*connection, "Custom.behind", 300ms);
           ADD_FAILURE() << "answered";
         } catch (const CommandError& e) {
           EXPECT_EQ(e.kind(), CommandError::Kind::timed_out);
         }
       }},
      {"a batch behind the write",
       [&] {
         const auto outcome = run_batch(*connection, 3, 300ms);
         EXPECT_EQ(outcome.failures, std::vector<std::string>(3, "Request timed out."));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = std::chrono::steady_clock::now();
    c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - called, 3s);
  }
  try {
    blocked.get();
    ADD_FAILURE() << "answered";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.kind(), CommandError::Kind::timed_out);
  }
  EXPECT_FALSE(connection->ended());

  // Once the peer reads, the frame being written goes out whole and those that waited behind it
  // past their limits never do.
  release.set_value();
  EXPECT_TRUE(kiv::testing::eventually([&] { return connection->frames_sent() == 1; }, kBigFrame));
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
  auto methods = received.get_future();
  ASSERT_EQ(methods.wait_for(kBigFrame), std::future_status::ready);
  EXPECT_EQ(methods.get(), std::vector<std::string>{"Custom.big"});
}

TEST(DevToolsFramesTest, RepliesKeepOnlyTheMembersTheirCommandsName) {
  // Each reply's result (%R%) or error (%E%) and what the command keeps of it.
  struct Case {
    const char* name;
    std::string reply;
    devtools::Members kept;
    std::string result;  // the result kept, as JSON; empty: the command fails with `failure`
    std::string failure = {};
  };
  const std::string padding = R"("pad":[0,1,{"x":[2,3]},"four"])";
  const std::vector<Case> cases = {
      {"members named and others skipped", R"({"id":%ID%,"result":{"a":{"b":1,"c":2},"d":"e",)" + padding + "}}",
       {"a.b", "d"}, R"({"a":{"b":1},"d":"e"})"},
      {"a member kept whole", R"({"id":%ID%,"result":{"a":{"b":[1,{"c":2}]},)" + padding + "}}", {"a"},
       R"({"a":{"b":[1,{"c":2}]}})"},
      {"nothing named", R"({"id":%ID%,"result":{"a":1,)" + padding + "}}", {}, "{}"},
      {"a scalar and an array on the way", R"({"id":%ID%,"result":{"a":"text","b":[1,2]}})", {"a.x", "b.y"},
       R"({"a":"text","b":null})"},
      {"the last of repeated members", R"({"id":%ID%,"result":{"a":{"b":1}},"result":{"a":{"b":2},"a":{"c":3}}})",
       {"a.b", "a.c"}, R"({"a":{"c":3}})"},
      {"the result before the id", R"({"result":{"a":1,)" + padding + R"(},"sessionId":"s","id":%ID%})", {"a"},
       R"({"a":1})"},
      {"an error with padding", R"({"id":%ID%,"error":{"code":-32000,"message":"No node","data":"here",)" + padding + "}}",
       {"a"}, "", "No node: here"},
      {"an error without a message", R"({"id":%ID%,"error":{"code":-32601,)" + padding + "}}", {"a"}, "",
       R"({"code":-32601})"},
      {"a result that is no object", R"({"id":%ID%,"result":[1,2]})", {"a"}, "", "Malformed reply: "},
  };
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    for (const Case& c : cases) {
      std::string reply = c.reply;
      reply.replace(reply.find("%ID%"), 4, std::to_string(id_of(read_command(ws))));
      write_raw(ws, text(reply));
    }
  });
  auto [connection, reader] = connect_to(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const json::Value result =
          kiv::testing::run(connection->send("Custom.any", json::Value::object(), "s", 5s, c.kept));
      EXPECT_EQ(json::to_string(result), c.result);
    } catch (const CommandError& e) {
      EXPECT_TRUE(c.result.empty()) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.failure)) << e.what();
    }
  }
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

// Records the events of the methods it follows: those beginning with `prefix`.
class RecordingSink : public devtools::EventSink {
 public:
  struct Event {
    std::string session;
    std::string method;
    json::Value params;
  };
  explicit RecordingSink(std::string prefix, devtools::Members kept = devtools::Members::whole())
      : prefix_(std::move(prefix)), kept_(std::move(kept)) {}
  bool follows(std::string_view method) const override { return method.starts_with(prefix_); }
  const devtools::Members& members(std::string_view) const override { return kept_; }
  void on_event(const std::string& session, const std::string& method, const json::Value& params) override {
    std::lock_guard lock(mu_);
    events_.push_back({session, method, params});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const std::string prefix_;
  const devtools::Members kept_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST(DevToolsFramesTest, ALargeEventIsReadWholeAndOnlyBySinksThatFollowIt) {
  // 1.5 MB of params: a long text with escapes and characters of every width, many small numbers.
  json::Value params = json::Value::object();
  std::string long_text;
  while (long_text.size() < (1u << 20)) long_text += "line \"q\" \\ \u00e9\u20ac\U0001F600\n\t";
  json::Value numbers = json::Value::array();
  for (int i = 0; i < 30'000; ++i) numbers.push_back(i % 7);
  params.set("text", long_text);
  params.set("numbers", std::move(numbers));
  params.set("frame", json::Value::object({{"id", "f"}, {"url", "https://example.test/"}}));
  const std::string params_text = json::to_string(params);
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    auto command = read_command(ws);
    // The same params in an event nobody follows and in a followed one, whose method comes last
    // and which arrives in three fragments; then the reply.
    const std::string other = R"({"method":"Other.large","params":)" + params_text + "}";
    const std::string followed = R"({"params":)" + params_text + R"(,"sessionId":"s-1","method":"Followed.large"})";
    write_raw(ws, text(other) + frame(0x01, followed.substr(0, 1000)) + frame(0x00, followed.substr(1000, 500'000)) +
                      frame(0x80, followed.substr(501'000)) +
                      text(R"({"id":)" + std::to_string(id_of(command)) + R"(,"result":{"value":"done"}})"));
  });
  auto [connection, reader] = connect_to(peer);
  auto sink = std::make_shared<RecordingSink>("Followed.");
  auto elsewhere = std::make_shared<RecordingSink>("Elsewhere.");
  connection->add_sink(sink);
  connection->add_sink(elsewhere);

  EXPECT_EQ(send(*connection, "Custom.any", 20s)["value"], json::Value("done"));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "Followed.large");
  EXPECT_EQ(events[0].session, "s-1");
  EXPECT_TRUE(events[0].params == params);
  EXPECT_TRUE(elsewhere->events().empty());  // each sink has only what it follows
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsFramesTest, EventsKeepOnlyTheMembersTheirSinksName) {
  const std::string padding = R"("pad":[0,1,{"x":[2,3]},"four"])";
  const std::vector<std::string> events = {
      R"({"method":"Followed.a","sessionId":"s-1","params":{"name":"load","frame":{"url":"u","id":"f"},)" + padding + "}}",
      R"({"params":{"name":"first"},"params":{"name":"last",)" + padding + R"(},"method":"Followed.b"})",
      R"({"method":"Followed.c","sessionId":"s-1","sessionId":7})",
      R"({"method":"Followed.d","params":"text"})",
  };
  Peer peer([&](websocket::stream<tcp::socket>& ws) {
    auto command = read_command(ws);
    std::string bytes;
    for (const std::string& event : events) bytes += text(event);
    write_raw(ws, bytes + text(R"({"id":)" + std::to_string(id_of(command)) + R"(,"result":{"value":"done"}})"));
  });
  auto [connection, reader] = connect_to(peer);
  auto lean = std::make_shared<RecordingSink>("Followed.", devtools::Members{"name", "frame.url"});
  auto whole = std::make_shared<RecordingSink>("Followed.");
  connection->add_sink(lean);
  connection->add_sink(whole);

  EXPECT_EQ(send(*connection, "Custom.any")["value"], json::Value("done"));
  // Session, method and params of each event as the lean sink has them.
  const std::vector<std::vector<std::string>> expected_lean = {
      {"s-1", "Followed.a", R"({"frame":{"url":"u"},"name":"load"})"},
      {"", "Followed.b", R"({"name":"last"})"},
      {"", "Followed.c", "null"},
      {"", "Followed.d", R"("text")"},
  };
  const auto seen = lean->events();
  ASSERT_EQ(seen.size(), expected_lean.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].session, expected_lean[i][0]);
    EXPECT_EQ(seen[i].method, expected_lean[i][1]);
    EXPECT_EQ(json::to_string(seen[i].params), expected_lean[i][2]);
  }
  // A sink that names no members reads them all.
  const auto all = whole->events();
  ASSERT_EQ(all.size(), events.size());
  EXPECT_EQ(all[0].params, json::parse(events[0])["params"]);
  EXPECT_EQ(all[1].params, json::parse(events[1])["params"]);
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

}  // namespace devtools_frames_test
}  // namespace kiv::browser
