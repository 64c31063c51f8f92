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

// A WebSocket peer on 127.0.0.1 that accepts one client and runs `script` on it (on its own
// thread): the script reads the client's commands through the WebSocket and writes raw bytes.
class Peer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;

  explicit Peer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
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
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> pongs_;
};

// The next command the client wrote.
json::Value read_command(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return json::parse(beast::buffers_to_string(buffer.data()));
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
  return kiv::testing::run(connection.send(std::move(method), json::Value::object(), "s", limit));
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
  auto first = kiv::testing::start(connection->send("Custom.a", json::Value::object(), "s", 5s));
  std::this_thread::sleep_for(50ms);  // "a" is written before "b"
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

  const auto outcome = run_batch(*connection, replies.size(), 500ms);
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

}  // namespace devtools_frames_test
}  // namespace kiv::browser
