// The daemon client against the fake daemon (testing/fake_daemon.py): exact frames of
// authentication, handshake and calls, connect failures, deadlines, out-of-order replies, served
// requests and notifications, reconnection and interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "env_support.hpp"
#include "fake_daemon_process.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::daemon_client {
namespace client_test {

using json::Value;
using kiv::testing::eventually;
using testing::FakeDaemon;
using testing::ScopedEnv;
using testing::TempHome;
using Clock = std::chrono::steady_clock;

// The id is 2 even when no authentication was sent, because 0 and 1 belong to the two possible
// session.auth attempts. Ordinary calls therefore start at 3. The keys are in sorted order, as the
// client's JSON writer puts them, so frames can be compared as plain text.
const std::string kHandshakeFrame =
    R"({"id":2,"jsonrpc":"2.0","method":"server.handshake","params":{"client_version":"0.46.0","protocol_version":2}})";


// A scripted reply for the fake daemon: it answers the request with this JSON-RPC error instead of
// a result.
Value error_rule(int code, const char* message) {
  return Value::object({{"error", Value::object({{"code", code}, {"message", message}})}});
}

// Gives a test its own environment, home directory, runtime and fake daemon. Tests script the
// daemon with on(), make calls through call() or call_error(), and then compare the frames that
// the daemon recorded.
class DaemonClientTest : public ::testing::Test {
 protected:
  // Keeps the version notice off standard error by default. The version skew test sets and unsets
  // this variable itself.
  DaemonClientTest() { env.set("KIV_NO_VERSION_WARNING", "1"); }

  // The URL is read from the current daemon at this moment. A test that replaces `daemon` has to
  // ask for a new client afterwards, or the old one goes on dialling the former address.
  DaemonClient client() {
    env.set("KIV_DAEMON_URL", daemon->url());
    return DaemonClient::from_env();
  }
  // Blocks the test's thread while the call runs on the fixture's runtime, so it must not be used
  // from a coroutine on that runtime; WaitingCallerCanBeInterrupted shows the logic_error this
  // gives.
  Value call(const DaemonClient& c, const std::string& method, Value params = Value()) {
    return call_blocking(runtime, c, method, std::move(params));
  }
  // The error text of a call that must fail.
  std::string call_error(const DaemonClient& c, const std::string& method, Value params = Value()) {
    // An unexpected success is returned as text, so a failed comparison shows what the daemon
    // answered. Exceptions other than DaemonError pass through to the test.
    try {
      Value v = call(c, method, std::move(params));
      return "(succeeded with " + json::to_string(v) + ")";
    } catch (const DaemonError& e) {
      return e.what();
    }
  }

  // The order of these members matters. They are destroyed from the bottom up: the daemon goes
  // first, then the runtime, then the home directory, which was built on `env`, and the
  // environment last.
  ScopedEnv env;
  TempHome home{env};
  base::AsyncRuntime runtime{base::AsyncRuntimeOptions{.worker_threads = 4}};
  std::unique_ptr<FakeDaemon> daemon = std::make_unique<FakeDaemon>();
};

// ---- Authentication and handshake frames ----------------------------------------------------

TEST_F(DaemonClientTest, NoCredentialSkipsAuthAndCallsCountFromThree) {
  // With no token in the environment or the home directory, choose_credential returns an empty
  // credential, so the first frame is the handshake with id 2. The two calls then take ids 3 and
  // 4.
  DaemonClient c = client();
  EXPECT_EQ(call(c, "echo", Value::object({{"b", 1}, {"a", "x"}})),
            Value::object({{"method", "echo"}, {"params", Value::object({{"a", "x"}, {"b", 1}})}}));
  // Params that are left out are sent as an explicit null, not dropped from the frame.
  EXPECT_EQ(call(c, "echo"), Value::object({{"method", "echo"}, {"params", Value()}}));
  ASSERT_TRUE(daemon->wait_frames(3));
  EXPECT_EQ(daemon->frames(), (std::vector<std::string>{
                                  kHandshakeFrame,
                                  R"({"id":3,"jsonrpc":"2.0","method":"echo","params":{"a":"x","b":1}})",
                                  R"({"id":4,"jsonrpc":"2.0","method":"echo","params":null})",
                              }));
  daemon->settle();
  EXPECT_EQ(daemon->connections(), 1);
}

// Runs one connection per credential source and compares its first frame. An explicit token, the
// agent pair, the environment token and the token file are covered, together with the trimming of
// the latter two.
TEST_F(DaemonClientTest, AuthFramesPerCredential) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> explicit_token;
    // The trailing line break of the token file is trimmed, so "tok-1\n" is sent as "tok-1". An
    // empty file still counts as a found token: session.auth is sent with an empty string, unlike
    // the case with no file, where it is skipped.
    std::string auth_frame;
  } cases[] = {
      {"token file, trailing line break", [&] { home.write_token("tok-1\n"); }, std::nullopt,
       R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":"tok-1"}})"},
      {"empty token file", [&] { home.write_token(""); }, std::nullopt,
       R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":""}})"},
      {"environment token and namespace",
       [&] {
         // Spaces around both values are trimmed. The namespace travels in the same session.auth
         // frame as the token.
         env.set("KIV_AUTH_TOKEN", " env-tok ");
         env.set("KIV_MEMORY_NAMESPACE", " team ");
       },
       std::nullopt,
       R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"memory_namespace":"team","token":"env-tok"}})"},
      {"agent attach",
       [&] {
         env.set("KIV_AGENT_ID", "agent-9");
         env.set("KIV_AGENT_TOKEN", "agent-secret");
       },
       std::nullopt,
       R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"agent_id":"agent-9","token":"agent-secret"}})"},
      {"explicit token wins over everything",
       [&] {
         // Sets up two lower-ranked sources as well, so the frame shows that the explicit token is
         // preferred to both the agent pair and the file.
         env.set("KIV_AGENT_ID", "agent-9");
         env.set("KIV_AGENT_TOKEN", "agent-secret");
         home.write_token("file");
       },
       std::string("given"), R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":"given"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scoped;
    c.setup();
    daemon = std::make_unique<FakeDaemon>();
    // Built directly instead of through client(), because the explicit token is a constructor
    // argument. Without one, the client falls back to the sources set up above.
    DaemonClient dc(daemon->url(), c.explicit_token);
    call(dc, "ping");
    // The daemon may record a frame after it has answered it, so the test waits for the
    // authentication, handshake and ping frames before reading the list.
    ASSERT_TRUE(daemon->wait_frames(3));
    std::vector<std::string> frames = daemon->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], c.auth_frame);
    EXPECT_EQ(frames[1], kHandshakeFrame);
    // The token file lives under Library in the home directory (see auth_token_dir). Removing it
    // keeps one case's token from being discovered by the next.
    std::filesystem::remove_all(home.path() / "Library");
  }
}

// Plays a token rotation: the client reads "old", and the daemon replaces the file before it
// rejects that token. The client must read the file again and retry with the new token on the same
// connect.
TEST_F(DaemonClientTest, TokenRotationIsReadOnce) {
  home.write_token("old");
  // The "before" step runs ahead of the error reply, so the new token is on disk by the time the
  // client sees the rejection. The second rule accepts the retry.
  daemon->on("session.auth",
             Value::array({Value::object({{"before", Value::array({Value::object(
                                                         {{"write_file", home.token_path().string()}, {"content", "new\n"}})})},
                                          {"error", Value::object({{"code", -32001}, {"message", "token mismatch"}})}}),
                           Value::object({{"result", Value::object()}})}));
  DaemonClient c = client();
  EXPECT_NO_THROW(call(c, "ping"));
  // Four frames are due: session.auth with ids 0 and 1, the handshake with id 2 and the ping with
  // id 3.
  ASSERT_TRUE(daemon->wait_frames(4));
  auto auths = daemon->requests("session.auth");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(json::to_string(auths[0]), R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":"old"}})");
  EXPECT_EQ(json::to_string(auths[1]), R"({"id":1,"jsonrpc":"2.0","method":"session.auth","params":{"token":"new"}})");
}

// Covers the ways authentication can end in an error. A re-read of the token source is triggered
// by the text "token mismatch" in the message, not by the code: code 1 with "token mismatch here"
// leads to one, while "TOKEN MISMATCH" with -32001 does not.
TEST_F(DaemonClientTest, AuthRejections) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> explicit_token;
    Value rules;
    std::string error;
  } cases[] = {
      {"explicit token", [] {}, std::string("t"), Value::array({error_rule(-32001, "token mismatch")}),
       "session.auth rejected by daemon for the explicitly supplied token: token mismatch"},
      {"agent attach",
       [&] {
         // A rejected agent pair or explicit token is reported at once. There is no re-read, since
         // neither came from token discovery.
         env.set("KIV_AGENT_ID", "a1");
         env.set("KIV_AGENT_TOKEN", "t");
       },
       std::nullopt, Value::array({error_rule(-32001, "token mismatch")}),
       "session.auth agent attach rejected for agent_id `a1`: token mismatch"},
      {"not a rotation (case-sensitive)", [&] { home.write_token("t"); }, std::nullopt,
       Value::array({error_rule(-32001, "TOKEN MISMATCH")}), "session.auth rejected by daemon: TOKEN MISMATCH"},
      {"same token on re-read", [&] { home.write_token("t"); }, std::nullopt,
       Value::array({error_rule(-32001, "token mismatch")}),
       "session.auth rejected by daemon: token mismatch (re-read returned same token — true auth failure, not a "
       "rotation race. If using $KIV_AUTH_TOKEN, refresh it from the daemon's current value; if using the local "
       "token file, the daemon's in-memory token has diverged from disk — restart the daemon)"},
      {"token gone on re-read", [&] { home.write_token("t"); }, std::nullopt,
       Value::array({Value::object({{"before", Value::array({Value::object({{"remove_file", home.token_path().string()}})})},
                                    {"error", Value::object({{"code", 1}, {"message", "token mismatch here"}})}})}),
       "session.auth rejected (token mismatch); token source vanished on re-read"},
      {"second attempt rejected",
       [&] { home.write_token("old"); }, std::nullopt,
       Value::array({Value::object({{"before", Value::array({Value::object({{"write_file", home.token_path().string()},
                                                                            {"content", "new"}})})},
                                    {"error", Value::object({{"code", 1}, {"message", "token mismatch"}})}}),
                     error_rule(1, "still wrong")}),
       "session.auth rejected by daemon after rotation re-read: still wrong"},
  };
  // The daemon's rules are used in order, so the case with two of them rejects the first attempt
  // and then the retry, which gives the error its own wording.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scoped;
    c.setup();
    daemon = std::make_unique<FakeDaemon>();
    daemon->on("session.auth", c.rules);
    DaemonClient dc(daemon->url(), c.explicit_token);
    EXPECT_EQ(call_error(dc, "ping"), c.error);
    // After a rejected session.auth the client must stop there: no handshake may reach the daemon
    // on that connection.
    EXPECT_TRUE(daemon->requests("server.handshake").empty());
    std::filesystem::remove_all(home.path() / "Library");
  }
}

// The client has to pick the reply to its session.auth out of other traffic. It may neither take a
// foreign frame for the answer nor give up because of one.
TEST_F(DaemonClientTest, AuthWaitsForTheTextReplyToItsOwnId) {
  env.set("KIV_AUTH_TOKEN", "t");
  // Shortens the wait for the reply to three seconds, the figure quoted in the timeout error of
  // the last case.
  env.set("KIV_DAEMON_TIMEOUT", "3");
  // None of these frames answers the request with the numeric id 0. The last one comes closest:
  // its id is the string "0", which must not be accepted in place of the number.
  const Value noise = Value::array({
      Value::object({{"ping", "p"}}),
      Value::object({{"pong", "q"}}),
      Value::object({{"binary", "bytes"}}),
      Value::object({{"text", "not json"}}),
      Value::object({{"json", Value::object({{"jsonrpc", "2.0"}, {"method", "daemon.note"}})}}),
      Value::object({{"json", Value::object({{"id", 9}, {"jsonrpc", "2.0"}, {"result", Value::object()}})}}),
      Value::object({{"text", R"({"id":"0","jsonrpc":"2.0","result":{}})"}}),
  });
  struct Case {
    const char* name;
    Value rule;
    std::string error;  // empty: accepted
  } cases[] = {
      {"control, binary and foreign frames are passed over before the rejection",
       Value::object({{"before", noise}, {"error", Value::object({{"code", 1}, {"message", "nope"}})}}),
       "session.auth rejected by daemon: nope"},
      {"the reply to id 0 accepts", Value::object({{"before", noise}, {"result", Value::object()}}), ""},
      {"a close frame is a failure", Value::object({{"before", Value::array({Value::object({{"ping", "p"}})})}, {"close", 1000}}),
       "daemon closed during session.auth"},
      {"the end of the stream is a failure", Value::object({{"drop", true}}), "daemon closed during session.auth"},
      {"silence times out", Value::object({{"before", noise}, {"silence", true}}), "session.auth timed out after 3s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon = std::make_unique<FakeDaemon>();
    daemon->on("session.auth", Value::array({c.rule}));
    // Made inside the loop because client() takes the URL from the daemon created for this case.
    DaemonClient dc = client();
    if (c.error.empty()) {
      EXPECT_NO_THROW(call(dc, "ping"));
    } else {
      EXPECT_EQ(call_error(dc, "ping"), c.error);
    }
  }
}

// A token sent over plain ws could be read on the network, so for a host that is not loopback the
// call fails before a connect. The rule covers discovered and explicit tokens alike.
TEST_F(DaemonClientTest, TokenGoesOnlyToLoopbackHosts) {
  env.set("KIV_AUTH_TOKEN", "secret");
  // 192.0.2.0/24 is reserved for documentation: nothing is contacted, the check comes first.
  for (const std::string url : {"ws://192.0.2.7:9100", "ws://daemon.example:9100/rpc"}) {
    DaemonClient dc(url);
    EXPECT_EQ(call_error(dc, "ping"),
              "refusing to send the daemon token to " + url + ": a token is sent only over wss or to a loopback host");
  }
  // An explicit token does not lift the restriction.
  DaemonClient explicit_client("ws://192.0.2.7:9100", std::string("given"));
  EXPECT_NE(call_error(explicit_client, "ping").find("refusing to send the daemon token"), std::string::npos);

  // Loopback spellings authenticate normally.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    DaemonClient dc("ws://" + host + ":" + std::to_string(daemon->port()));
    EXPECT_NO_THROW(call(dc, "ping")) << host;
  }
  // Two clients with three frames each (session.auth, handshake, ping) make six, two of which are
  // session.auth.
  ASSERT_TRUE(daemon->wait_frames(6));
  EXPECT_EQ(daemon->requests("session.auth").size(), 2u);
}

// A self-signed certificate for 127.0.0.1 and localhost; returns {certificate, key}.
std::pair<std::string, std::string> make_certificate(const std::filesystem::path& dir, const std::string& name) {
  // Needs the openssl command-line program to be available.
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / (name + ".pem")).string();
  const std::string key = (dir / (name + ".key")).string();
  base::ProcessSpec spec;
  spec.program = "openssl";
  spec.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  base::ProcessResult made = base::run_process(spec);
  EXPECT_TRUE(made.success()) << made.stderr_data;
  return {cert, key};
}

// Over wss the token may be sent, but only after the certificate has been verified. Two unrelated
// self-signed certificates are made, and the client is told to trust just one of them.
TEST_F(DaemonClientTest, WssVerifiesTheDaemonAndMayCarryTheToken) {
  const auto trusted = make_certificate(home.path() / "tls", "trusted");
  const auto other = make_certificate(home.path() / "tls", "other");
  // The client's TLS context reads the trust store once, at its first wss connect.
  env.set("SSL_CERT_FILE", trusted.first);
  env.set("KIV_AUTH_TOKEN", "secret");

  // Given a certificate and key, the fake daemon serves TLS. The call's success shows that the
  // chain check and the host name check both accept the trusted certificate.
  daemon = std::make_unique<FakeDaemon>(std::nullopt, trusted);
  DaemonClient secure(daemon->url());
  EXPECT_EQ(call(secure, "echo", Value::object({{"n", 1}})),
            Value::object({{"method", "echo"}, {"params", Value::object({{"n", 1}})}}));
  ASSERT_TRUE(daemon->wait_frames(3));
  EXPECT_EQ(daemon->frames()[0], R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"token":"secret"}})");

  // A daemon whose certificate is not trusted is refused before anything is sent.
  auto impostor = std::make_unique<FakeDaemon>(std::nullopt, other);
  DaemonClient fooled(impostor->url());
  const std::string error = call_error(fooled, "ping");
  // Compares only the start of the text, because the rest comes from the TLS library. The next
  // check looks for the reason inside it.
  EXPECT_EQ(error.rfind("connect daemon at " + impostor->url() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  impostor->settle();
  // An empty list shows that the token did not reach the impostor: verification failed before
  // session.auth.
  EXPECT_TRUE(impostor->frames().empty());
}

// Goes through the stages at which a connect can fail: a refused TCP connection, a URL that does
// not parse, and an upgrade that is not answered in time.
TEST_F(DaemonClientTest, ConnectFailures) {
  // Taking the port of a running daemon and then stopping it gives an address where nobody
  // listens, so the connect is refused quickly.
  const int closed_port = daemon->port();
  daemon.reset();
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port);
  DaemonClient dc(url);  // creating it never fails
  EXPECT_EQ(call_error(dc, "ping"), "connect daemon at " + url + ": Connection refused");
  DaemonClient empty("");
  EXPECT_EQ(call_error(empty, "ping").rfind("connect daemon at : ", 0), 0u);
  DaemonClient bad_scheme("http://127.0.0.1:1");
  EXPECT_EQ(call_error(bad_scheme, "ping").rfind("connect daemon at http://127.0.0.1:1: ", 0), 0u);
  // A long address is quoted by its start and length, and so is its scheme.
  DaemonClient long_scheme(std::string(2'000'000, 'h') + "://127.0.0.1:1");
  const std::string note = " (first 200 of ";
  EXPECT_EQ(call_error(long_scheme, "ping"), "connect daemon at " + std::string(200, 'h') + note +
                                                 "2000014 bytes): URL scheme not supported: " +
                                                 std::string(200, 'h') + note + "2000000 bytes)");

  // A listener that accepts the TCP connection but never answers the upgrade.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. accept() is not called, yet the TCP connect succeeds
  // because the kernel completes connections for a listening socket, so the client is left waiting
  // in the upgrade.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string mute_url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  DaemonClient stalled(mute_url);
  const auto start = Clock::now();
  EXPECT_EQ(call_error(stalled, "ping"), "connect daemon at " + mute_url + " timed out after 5s");
  // Slightly below the five seconds in the message, to leave room for timer granularity.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
}

// ---- Handshake verdicts on the wire ---------------------------------------------------------

TEST_F(DaemonClientTest, HandshakeVerdictsReachTheCaller) {
  // Replies that must make the client refuse the connection: a different protocol version, a
  // version given as a string instead of a number, an error reply, and a close frame. The
  // resulting text has to reach the caller of the ordinary call that caused the connect.
  struct Case {
    Value rule;
    std::string error;
  } cases[] = {
      {Value::object({{"result", Value::object({{"protocol_version", 3}, {"server_version", "0.50.1"}})}}),
       "kiv daemon protocol mismatch: this client (kiv-runtime 0.46.0) speaks wire protocol v2, but kiv-server 0.50.1 "
       "speaks v3. They are incompatible — upgrade whichever is behind so both match."},
      {Value::object({{"result", Value::object({{"protocol_version", "2"}})}}),
       "server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v2 — "
       "update/restart the daemon"},
      {error_rule(-32601, "method not found"),
       "server.handshake rejected by daemon: -32601 method not found; this client requires wire protocol v2 — "
       "update/restart the daemon"},
      {Value::object({{"close", 1000}}), "daemon closed during server.handshake"},
  };
  for (auto& c : cases) {
    // The second rule is a good handshake. It serves the connection made by the second ping below,
    // after the first one was refused.
    daemon->on("server.handshake", Value::array({c.rule, Value::object({{"result", Value::object({{"protocol_version", 2}})}})}));
    DaemonClient dc = client();
    EXPECT_EQ(call_error(dc, "ping"), c.error);
    // The failed connection was discarded: the next call negotiates afresh and works.
    EXPECT_NO_THROW(call(dc, "ping"));
  }
}

TEST_F(DaemonClientTest, VersionSkewNoticeIsSaidForEachDaemonVersionUnlessSuppressed) {
  // One connection per client, each to a daemon that gives its version in turn. A version is the
  // notice's cause and chooses its advice: the first connection to it writes the notice to
  // standard error before the call returns and warns, marked as on standard error already; a
  // version told of already writes nothing and comes at debug. KIV_NO_VERSION_WARNING keeps the
  // notice off standard error (it is a debug event then) without making it told.
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  // A null pointer leaves server_version out of the reply altogether, which is different from an
  // empty version.
  const auto version = [](const char* v) {
    Value reply = Value::object({{"protocol_version", 2}});
    if (v != nullptr) reply.set("server_version", Value(v));
    return Value::object({{"result", std::move(reply)}});
  };
  const char* const client_older = "Your KIV client/CLI is OLDER than the daemon — update the client.";
  const char* const daemon_older = "Your KIV daemon is OLDER than the client — update/restart the daemon.";
  const char* const differ = "The versions differ — update whichever is behind.";
  struct Case {
    const char* server_version;  // null: the reply names none
    bool suppressed;
    std::optional<base::diag::Level> level;  // the notice's, none when there is no notice
    const char* advice;
    bool written;  // the notice is written to standard error
  };
  // The order of the rows matters, because whether a version was already told of carries over from
  // row to row. "0.47.0" warns at first and is at debug level the second time. "0.46.0-rc1" is
  // suppressed first and still warns in the next row, since suppression does not count as telling.
  const std::vector<Case> cases = {
      {"0.47.0", false, base::diag::Level::warn, client_older, true},
      {"0.45.9", false, base::diag::Level::warn, daemon_older, true},
      {"0.47.0", false, base::diag::Level::debug, client_older, false},
      {"0.46.0-rc1", true, base::diag::Level::debug, differ, false},
      {"0.46.0-rc1", false, base::diag::Level::warn, differ, true},
      {"nightly", false, base::diag::Level::warn, differ, true},
      {"0.45.9", true, base::diag::Level::debug, daemon_older, false},
      {nullptr, false, std::nullopt, "", false},
      {"0.46.0", false, std::nullopt, "", false},
  };
  Value rules = Value::array();
  // One handshake rule per row and in the same order, because a new client connects for each row
  // and uses up one rule.
  for (const Case& c : cases) rules.push_back(version(c.server_version));
  daemon->on("server.handshake", std::move(rules));
  std::size_t told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server_version ? c.server_version : "(none)") + (c.suppressed ? ", suppressed" : ""));
    if (c.suppressed) {
      // The empty value is deliberate: version_warning_suppressed looks at whether the variable
      // exists, not at what it holds.
      env.set("KIV_NO_VERSION_WARNING", "");
    } else {
      env.unset("KIV_NO_VERSION_WARNING");
    }
    ::testing::internal::CaptureStderr();
    DaemonClient dc = client();
    EXPECT_NO_THROW(call(dc, "ping"));
    const std::string written = ::testing::internal::GetCapturedStderr();
    auto notices = collector->events_of("kiv_daemon_client::proxy");
    std::erase_if(notices, [](const auto& e) { return e.message.rfind("⚠ KIV version skew", 0) != 0; });
    // The collector keeps events from earlier rows, so the count is compared with the notices told
    // so far plus the one expected now. The newest is then the last in the list.
    ASSERT_EQ(notices.size(), told + (c.level ? 1 : 0));
    if (!c.level) {
      EXPECT_EQ(written, "");
      continue;
    }
    const auto& said = notices.back();
    ++told;
    EXPECT_EQ(written, c.written ? said.message + "\n" : "");
    EXPECT_EQ(said.level, *c.level);
    // The mark follows suppression and not writing: a repeated notice that writes nothing still
    // carries it, as the third row shows.
    EXPECT_EQ(said.marks.on_standard_error, !c.suppressed);
    EXPECT_EQ(said.message.rfind(fmt::format("⚠ KIV version skew: client is kiv-runtime 0.46.0, daemon is kiv-server {}. ",
                                             c.server_version),
                                 0),
              0u)
        << said.message;
    EXPECT_NE(said.message.find(c.advice), std::string::npos) << said.message;
  }
}

TEST_F(DaemonClientTest, ADaemonsUnreadableFramesAreSaidOncePerDaemon) {
  // Two daemons, each of which writes what this client does not read: each is a cause of its own.
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  // Before the real result the daemon sends text that is not JSON and a response whose id is a
  // string. The call must still return 1, so both frames are logged and skipped.
  const Value unreadable = Value::object(
      {{"before", Value::array({Value::object({{"text", "{not json"}}),
                                Value::object({{"json", Value::object({{"jsonrpc", "2.0"}, {"id", "x"}, {"result", 1}})}})})},
       {"result", 1}});
  auto other = std::make_unique<FakeDaemon>();
  for (FakeDaemon* d : {daemon.get(), other.get()}) d->on("m", Value::array({unreadable}));
  DaemonClient first = client();
  EXPECT_EQ(call(first, "m"), Value(1));
  EXPECT_EQ(call(first, "m"), Value(1));
  env.set("KIV_DAEMON_URL", other->url());
  DaemonClient second = DaemonClient::from_env();
  EXPECT_EQ(call(second, "m"), Value(1));
  for (const char* message : {"parse incoming frame failed", "response with non-numeric id; ignoring"}) {
    SCOPED_TRACE(message);
    std::vector<base::diag::Level> levels;
    for (const auto& e : collector->events_with_message(message)) levels.push_back(e.level);
    // The three levels belong to the three calls in order: the first daemon's first occurrence
    // warns, its second is lowered to debug, and the other daemon warns again because it is a
    // separate cause.
    EXPECT_EQ(levels, (std::vector{base::diag::Level::warn, base::diag::Level::debug, base::diag::Level::warn}));
  }
}

TEST_F(DaemonClientTest, SilentHandshakeTimesOutAndNextCallReconnects) {
  // The first connection gets no answer to its handshake. The second rule answers the reconnect
  // made by the later ping.
  daemon->on("server.handshake", Value::array({Value::object({{"silence", true}}),
                                               Value::object({{"result", Value::object({{"protocol_version", 2}})}})}));
  DaemonClient dc = client();
  const auto start = Clock::now();
  EXPECT_EQ(call_error(dc, "ping"),
            "server.handshake timed out after 10s; refusing to use an unnegotiated daemon connection");
  // The handshake has a limit of ten seconds, so this test takes at least that long to run.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NO_THROW(call(dc, "ping"));
  daemon->settle();
  // The second connection shows that the one without a finished handshake was discarded instead of
  // being used for the next call.
  EXPECT_EQ(daemon->connections(), 2);
}

// ---- Replies, deadlines and progress --------------------------------------------------------

TEST_F(DaemonClientTest, ReplyShapes) {
  // Cases whose reply cannot be used end in the silence deadline, so one second keeps the test
  // short.
  env.set("KIV_DAEMON_TIMEOUT", "1");
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  // In a raw rule the fake daemon puts the request's id in place of $ID. Written inside quotes it
  // becomes a string, and the client does not match it to the waiting call. An error object
  // without a message fails to parse as a frame, so that call times out as well.
  struct Case {
    const char* name;
    Value rule;
    std::optional<Value> result;
    std::string error;
  } cases[] = {
      {"error reply", error_rule(-32000, "boom"), std::nullopt, "rpc m: -32000 boom"},
      {"error wins over result", Value::object({{"raw", R"({"error":{"code":7,"message":"bad"},"id":$ID,"result":1})"}}),
       std::nullopt, "rpc m: 7 bad"},
      {"neither gives null", Value::object({{"raw", R"({"id":$ID,"jsonrpc":"2.0"})"}}), Value(), ""},
      {"string id is not an answer", Value::object({{"raw", R"({"id":"$ID","result":1})"}}), std::nullopt,
       "daemon read timeout on m after 1s of silence"},
      {"error without message does not parse",
       Value::object({{"raw", R"({"error":{"code":1},"id":$ID})"}}), std::nullopt,
       "daemon read timeout on m after 1s of silence"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the script for "m" anew in each round, so a case starts with its own rule.
    daemon->on("m", Value::array({c.rule}));
    DaemonClient dc = client();
    if (c.result) {
      EXPECT_EQ(call(dc, "m"), *c.result);
    } else {
      EXPECT_EQ(call_error(dc, "m"), c.error);
    }
  }
  EXPECT_TRUE(collector->find_event("response with non-numeric id; ignoring"));
  EXPECT_TRUE(collector->find_event("parse incoming frame failed"));
}

// The timeout measures silence, not the total length of a call. Progress messages for the call's
// own id restart it, so a long call can outlive the limit as long as the daemon keeps reporting.
TEST_F(DaemonClientTest, SilenceDeadlineAndProgress) {
  env.set("KIV_DAEMON_TIMEOUT", "1");
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  // The four calls below use one rule each. With a limit of 1 s, 0.6 s is in time and 1.6 s is too
  // late. Seven progress messages 0.4 s apart take about 2.8 s in total, but no gap reaches the
  // limit. The last rule reports progress for id 999, which is nobody's call, so its 1.6 s delay
  // still times out.
  daemon->on("slow", Value::array({
                         Value::object({{"delay", 0.6}, {"result", "in time"}}),
                         Value::object({{"delay", 1.6}, {"result", "too late"}}),
                         Value::object({{"progress", Value::object({{"every", 0.4}, {"count", 7}})}, {"result", "kept alive"}}),
                         Value::object({{"before", Value::array({Value::object({{"json", Value::object({
                                            {"jsonrpc", "2.0"}, {"method", "infer.progress"},
                                            {"params", Value::object({{"id", 999}})}})}})})},
                                        {"delay", 1.6}, {"result", "unknown id keeps nobody alive"}}),
                     }));
  DaemonClient dc = client();
  EXPECT_EQ(call(dc, "slow"), Value("in time"));

  auto start = Clock::now();
  EXPECT_EQ(call_error(dc, "slow"), "daemon read timeout on slow after 1s of silence");
  // The reply is due at 1.6 s, so an error within 1.5 s must come from the deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

  // The late reply is dropped; the connection is kept.
  EXPECT_TRUE(eventually([&] { return collector->find_event("no pending request for response (likely timed out)").has_value(); }));
  start = Clock::now();
  EXPECT_EQ(call(dc, "slow"), Value("kept alive"));
  // Well past the limit of one second, which shows that progress extended the wait and that the
  // result did not simply arrive early.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500));

  EXPECT_EQ(call_error(dc, "slow"), "daemon read timeout on slow after 1s of silence");
  daemon->settle();
  // A timeout ends the call and not the connection: both late calls and the successful ones shared
  // this one.
  EXPECT_EQ(daemon->connections(), 1);
}

TEST_F(DaemonClientTest, ZeroTimeoutFailsAtOnceButGenerationMethodsKeepTheirFloor) {
  env.set("KIV_DAEMON_TIMEOUT", "0");
  // The answer comes late, so no scheduling can let it arrive before the zero deadline is checked.
  daemon->on("memory.search", Value::array({Value::object({{"delay", 1.0}, {"result", "late"}})}));
  DaemonClient dc = client();
  EXPECT_EQ(call_error(dc, "memory.search"), "daemon read timeout on memory.search after 0s of silence");
  // The same zero setting does not apply to this method, which has a minimum of its own. No rule
  // was set for it, so the fake daemon answers with the method and params it received.
  EXPECT_EQ(call(dc, "image.generate"), Value::object({{"method", "image.generate"}, {"params", Value()}}));
}

TEST_F(DaemonClientTest, OutOfOrderRepliesReachTheirOwnCallersFromEightThreads) {
  // The daemon holds its answers until eight requests are in, so the calls have to be in flight
  // together. Calls made one after another would wait for the held replies until the deadline.
  daemon->on("work", Value::array({Value::object({{"hold", 8}, {"echo", true}})}));
  DaemonClient dc = client();  // fresh: the eight first calls share one connect
  std::vector<std::jthread> threads;
  // Sized in advance so that the threads write to separate elements and need no lock. The results
  // are read after the joins.
  std::vector<Value> results(8);
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = call(dc, "work", Value::object({{"n", i}}));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Nine frames: one handshake and eight calls.
  ASSERT_TRUE(daemon->wait_frames(9));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[i], "");
    // The reply echoes the params, so a reply handed to the wrong caller would show up as another
    // thread's number.
    EXPECT_EQ(results[i], Value::object({{"n", i}}));
  }
  std::set<std::uint64_t> ids;
  for (const Value& r : daemon->requests("work")) ids.insert(r["id"].raw_u64());
  // Eight distinct ids without gaps, starting at 3, show that concurrent callers do not share or
  // skip an id.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
  daemon->settle();
  EXPECT_EQ(daemon->connections(), 1);
  EXPECT_EQ(daemon->requests("server.handshake").size(), 1u);
}

TEST_F(DaemonClientTest, PongsAndBatchedCallFramesShareTheStreamWhole) {
  // The daemon pings while calls run from eight threads: the pongs the client sends on its own
  // go out between the batches of call frames its writer sends, and the daemon must read every
  // frame whole.
  daemon->on("work", Value::array({Value::object({{"echo", true}})}));
  DaemonClient dc = client();
  call(dc, "ping");  // connected before the daemon pings
  // Together these make 200 calls, which gives batches and pongs many chances to meet on the
  // stream.
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<std::jthread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread stops at its first error, so that error is kept and not overwritten by later
      // ones.
      for (int i = 0; i < kCalls && errors[t].empty(); ++i) {
        const Value params = Value::object({{"call", i}, {"thread", t}});
        try {
          if (call(dc, "work", params) != params) errors[t] = "wrong result";
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      }
    });
  }
  // Sends pings without a pause until told to stop. The stop request comes after the calling
  // threads have been joined, so pings are being sent throughout the calls.
  std::jthread pinger([&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); ++n) {
      daemon->send(Value::array({Value::object({{"ping", std::to_string(n)}})}));
    }
  });
  for (auto& t : threads) t.join();
  pinger.request_stop();
  pinger.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // 2 + 8 * 25 = 202 frames: the handshake, the first ping call and 200 work calls.
  ASSERT_TRUE(daemon->wait_frames(2 + kThreads * kCalls));
  std::set<std::uint64_t> ids;
  for (const Value& r : daemon->requests("work")) ids.insert(r["id"].raw_u64());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
  daemon->settle();
  EXPECT_EQ(daemon->connections(), 1);
}

// ---- Requests and notifications from the daemon ---------------------------------------------

TEST_F(DaemonClientTest, ServesDaemonRequestsAndNotifications) {
  DaemonClient dc = client();
  // Guards `seen`, which the notification handlers fill on the client's side while the test's
  // thread reads it.
  std::mutex mu;
  std::vector<std::string> seen;
  // A request handler returns a HandlerReply, which the client sends back under the id of the
  // daemon's request. The three handlers cover a result, a reported failure and a thrown
  // exception.
  dc.register_request_handler("tools.execute", [](Value params) -> boost::asio::awaitable<HandlerReply> {
    co_return HandlerReply::result(Value::object({{"ok", true}, {"tool", params["tool"]}}));
  });
  dc.register_request_handler("agent.fail", [](Value) -> boost::asio::awaitable<HandlerReply> {
    co_return HandlerReply::failure("Python tool callback raised: ValueError: bad");
  });
  dc.register_request_handler("agent.throw", [](Value) -> boost::asio::awaitable<HandlerReply> {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
    // exception then surfaces when the awaitable runs, as it would in a real handler.
    throw std::runtime_error("exploded");
    co_return HandlerReply::result(Value());
  });
  for (const char* method : {"voice.event", "tools.cancel"}) {
    // `method` is captured by value because the loop variable is gone by the time the handler
    // runs.
    dc.register_notification_handler(method, [&, method](Value params) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(method) + " " + json::to_string(params));
    });
  }
  call(dc, "ping");  // connects
  // The fake daemon records the ping's frame on its own schedule, possibly after answering it:
  // count the answers from after that frame.
  for (int i = 0; i < 2000 && daemon->requests("ping").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(daemon->requests("ping").size(), 1u);
  // The baseline for the checks below: frames after this index are the client's answers to the
  // daemon.
  const std::size_t before = daemon->frames().size();
  // The id is a Value because the daemon may use strings as well as numbers; the client has to
  // return it with its type intact.
  auto request = [](Value id, const char* method, Value params) {
    Value frame = Value::object({{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"method", method}});
    // Null params are left out of the frame. A handler then receives a null Value, which is why
    // "voice.event null" is expected below.
    if (!params.is_null()) frame.set("params", std::move(params));
    return Value::object({{"json", std::move(frame)}});
  };
  auto notification = [](const char* method, Value params) {
    Value frame = Value::object({{"jsonrpc", "2.0"}, {"method", method}});
    if (!params.is_null()) frame.set("params", std::move(params));
    return Value::object({{"json", std::move(frame)}});
  };
  daemon->send(Value::array({
      request("req-1", "tools.execute", Value::object({{"tool", "search"}})),
      request(41, "agent.chat", Value()),
      request(42, "agent.fail", Value()),
      request(43, "agent.throw", Value()),
      notification("voice.event", Value()),
      notification("tools.cancel", Value::object({{"action_id", "a1"}})),
      notification("nobody.listens", Value()),
  }));
  // Four requests give four answers. The three notifications have no id and get none, not even the
  // one without a handler.
  ASSERT_TRUE(daemon->wait_frames(before + 4));
  const std::vector<std::string> frames = daemon->frames();
  std::vector<std::string> answers(frames.begin() + static_cast<long>(before), frames.end());
  // The handlers run as separate tasks and may finish in a different order, so the answers are
  // sorted as text before comparing.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"error":{"code":-32000,"message":"Python tool callback raised: ValueError: bad"},"id":42,"jsonrpc":"2.0"})",
                         R"({"error":{"code":-32000,"message":"exploded"},"id":43,"jsonrpc":"2.0"})",
                         R"({"error":{"code":-32601,"message":"no handler registered on FFI client for `agent.chat`"},"id":41,"jsonrpc":"2.0"})",
                         R"({"id":"req-1","jsonrpc":"2.0","result":{"ok":true,"tool":"search"}})",
                     }));
  // The notifications follow the requests on the wire; their handlers run in the receive loop,
  // which may reach them after the request tasks have answered.
  ASSERT_TRUE(kiv::testing::eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  }));
  {
    std::lock_guard lock(mu);
    // The order is compared as it stands, since notifications are handed over in the order they
    // arrived.
    EXPECT_EQ(seen, (std::vector<std::string>{"voice.event null", R"(tools.cancel {"action_id":"a1"})"}));
  }

  // A second registration replaces the first for the next request read.
  dc.register_request_handler("tools.execute", [](Value) -> boost::asio::awaitable<HandlerReply> {
    co_return HandlerReply::result(Value("second"));
  });
  daemon->send(Value::array({request(50, "tools.execute", Value())}));
  ASSERT_TRUE(daemon->wait_frames(before + 5));
  EXPECT_EQ(daemon->frames().back(), R"({"id":50,"jsonrpc":"2.0","result":"second"})");
}

TEST_F(DaemonClientTest, NotifyAndCallJsonFrames) {
  DaemonClient dc = client();
  // call_json takes the params as JSON text and returns the result as JSON text. Both are
  // rewritten in compact form with sorted keys, so the spacing and the order of the input are
  // lost.
  EXPECT_EQ(runtime.block_on(dc.call_json("m", R"( {"z": [1, 2.5], "a": null} )")),
            R"({"method":"m","params":{"a":null,"z":[1,2.5]}})");
  // A notification has no id and expects no reply, so the test waits for the frame at the daemon.
  // It is the third one, after the handshake and the call.
  runtime.block_on(dc.notify("agent.chat.event", Value::object({{"kind", "delta"}})));
  ASSERT_TRUE(daemon->wait_frames(3));
  EXPECT_EQ(daemon->frames()[2], R"({"jsonrpc":"2.0","method":"agent.chat.event","params":{"kind":"delta"}})");

  // Bad params text: nothing is sent, not even a connect.
  DaemonClient fresh = client();
  // The text after the closing brace makes the params invalid. `fresh` has not connected yet, so
  // the single connection counted below belongs to `dc`.
  try {
    runtime.block_on(fresh.call_json("m", R"({"a":1} stray)"));
    ADD_FAILURE() << "bad params accepted";
  } catch (const DaemonError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("invalid m params JSON: ", 0), 0u) << e.what();
  }
  daemon->settle();
  EXPECT_EQ(daemon->connections(), 1);
}

// ---- Connection loss and reconnection -------------------------------------------------------

TEST_F(DaemonClientTest, ConnectionEndWhileCallsWaitReleasesThemAndTheNextCallReconnects) {
  // Ends the connection in two ways while three calls wait on it. The waiters must be released
  // with an error right away instead of sitting out their deadline.
  struct Case {
    const char* name;
    const char* cmd;
    const char* loop_event;  // how the receive loop saw the end
  } cases[] = {
      {"close frame", "close", "daemon closed connection"},
      {"stream cut without a close frame", "drop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so that the check for exactly one warning is not upset by
    // events of the previous case.
    auto collector = std::make_shared<base::diag::CaptureCollector>();
    base::diag::ScopedCollector scoped(collector);
    daemon = std::make_unique<FakeDaemon>();
    daemon->on("wait", Value::array({Value::object({{"silence", true}})}));
    DaemonClient dc = client();
    call(dc, "ping");
    std::vector<std::jthread> threads;
    std::vector<std::string> errors(3);
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { errors[i] = call_error(dc, "wait"); });
    // The connection may only be cut once the three requests have arrived; otherwise fewer calls
    // might be pending and the count in the warning would differ.
    ASSERT_TRUE(eventually([&] { return daemon->requests("wait").size() == 3; }));
    daemon->command(Value::object({{"cmd", c.cmd}}));
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "rpc channel closed for wait");
    // The loop's warning may follow the released waiters by a moment.
    const char* dropping = "recv loop ended with pending requests; dropping waiters";
    ASSERT_TRUE(eventually([&] { return !collector->events_with_message(dropping).empty(); }));
    auto warnings = collector->events_with_message(dropping);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_text("count"), "3");
    EXPECT_EQ(warnings[0].field_text("url"), daemon->url());
    if (c.loop_event) {
      EXPECT_TRUE(collector->find_event(c.loop_event));
    }

    // The ended connection is no longer in the slot: the next call reconnects at once.
    const auto start = Clock::now();
    EXPECT_NO_THROW(call(dc, "ping"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    daemon->settle();
    // One connection before the cut and one for the ping after it.
    EXPECT_EQ(daemon->connections(), 2);
  }
}

TEST_F(DaemonClientTest, EventsAndErrorsNameTheDaemonUrlWithoutItsCredentials) {
  // A password in the user info and a token in the query of KIV_DAEMON_URL: the events of the
  // connection's end and the error of a connect that fails show the URL with both redacted.
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  const std::string address = "127.0.0.1:" + std::to_string(daemon->port());
  const std::string shown = "ws://REDACTED@" + address + "/?token=REDACTED";
  // The address in the middle is that of the real fake daemon. parse_ws_url drops the user info
  // and keeps the query in the target, so the connect works although the URL carries credentials.
  env.set("KIV_DAEMON_URL", "ws://alice:s3cret@" + address + "/?token=t0k3n");
  daemon->on("wait", Value::array({Value::object({{"silence", true}})}));
  DaemonClient dc = DaemonClient::from_env();
  call(dc, "ping");
  std::string waited;
  std::jthread waiter([&] { waited = call_error(dc, "wait"); });
  ASSERT_TRUE(eventually([&] { return daemon->requests("wait").size() == 1; }));
  daemon->command(Value::object({{"cmd", "close"}}));
  // `waited` is written by the other thread, so it is read only after the join.
  waiter.join();
  EXPECT_EQ(waited, "rpc channel closed for wait");
  const char* dropping = "recv loop ended with pending requests; dropping waiters";
  ASSERT_TRUE(eventually([&] { return !collector->events_with_message(dropping).empty(); }));
  for (const char* message : {"daemon closed connection", dropping}) {
    const auto event = collector->find_event(message);
    ASSERT_TRUE(event) << message;
    EXPECT_EQ(event->field_text("url"), shown) << message;
    EXPECT_EQ(event->level, base::diag::Level::info) << message;  // the calls' own errors say it
  }

  daemon.reset();  // nobody listens on the port any more
  EXPECT_EQ(call_error(dc, "ping"), "connect daemon at " + shown + ": Connection refused");
  // Goes beyond the events checked by name: the fields of every captured event are searched for
  // both credentials.
  for (const auto& event : collector->events()) {
    for (const auto& field : event.fields) {
      const std::string text = *event.field_text(field.key);
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << event.message;
      EXPECT_EQ(text.find("t0k3n"), std::string::npos) << event.message;
    }
  }
}

TEST_F(DaemonClientTest, ReconnectsAfterTheDaemonRestartsOnTheSamePort) {
  DaemonClient dc = client();
  call(dc, "ping");
  daemon->restart(0.3);
  // Waits until the old connection has ended before calling again, so that the ping is not sent
  // into the dying connection.
  EXPECT_TRUE(eventually([&] { return daemon->disconnections() == 1; }));
  EXPECT_NO_THROW(call(dc, "ping"));
  daemon->settle();
  EXPECT_EQ(daemon->connections(), 2);
  // Two connections with a handshake and a ping each.
  ASSERT_TRUE(daemon->wait_frames(4));
  // Ids keep growing across reconnects.
  auto pings = daemon->requests("ping");
  ASSERT_EQ(pings.size(), 2u);
  // The first ping had id 3. The handshake repeats its fixed id 2 on the new connection and does
  // not use up a call id.
  EXPECT_EQ(pings[1]["id"], Value(4));
  EXPECT_EQ(daemon->requests("server.handshake").size(), 2u);
}

TEST_F(DaemonClientTest, ConnectionEndsWithTheRuntimeThatOpenedIt) {
  DaemonClient dc = client();
  {
    // This runtime exists only inside the block. Its destruction at the closing brace is what ends
    // the connection, while the client itself lives on.
    base::AsyncRuntime opener{base::AsyncRuntimeOptions{.worker_threads = 1}};
    call_blocking(opener, dc, "ping", Value());
  }
  // Its request handlers would have run on that runtime: the connection is closed with it, and
  // the next call connects again on the runtime it runs on.
  EXPECT_TRUE(eventually([&] { return daemon->disconnections() == 1; }));
  EXPECT_NO_THROW(call(dc, "ping"));
  daemon->settle();
  // The ping on the fixture's runtime could not reuse the first connection and opened a second.
  EXPECT_EQ(daemon->connections(), 2);
}

TEST_F(DaemonClientTest, DaemonClosingRightAfterHandshakeFailsFastNotAtTheDeadline) {
  // The long deadline makes the two outcomes easy to tell apart: a call that waited for it would
  // take 20 s and miss the limit of 5 s below.
  env.set("KIV_DAEMON_TIMEOUT", "20");
  // The daemon accepts the handshake and drops the connection straight after. The second rule
  // serves the reconnect.
  daemon->on("server.handshake",
             Value::array({Value::object({{"result", Value::object({{"protocol_version", 2}})},
                                          {"after", Value::array({Value::object({{"drop", true}})})}}),
                           Value::object({{"result", Value::object({{"protocol_version", 2}})}})}));
  DaemonClient dc = client();
  const auto start = Clock::now();
  const std::string first = call_error(dc, "ping");
  // The drop races with the sending of the ping. The connection may end while the call waits or
  // while it is being sent, or the call may succeed after all; what matters is that it ends
  // quickly.
  EXPECT_TRUE(first == "rpc channel closed for ping" || first.rfind("send ping request: ", 0) == 0 ||
              first.rfind("(succeeded", 0) == 0)
      << first;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NO_THROW(call(dc, "ping"));
}

// ---- Interruption ---------------------------------------------------------------------------

// A connect the caller's token interrupts, from a runtime task and straight from the runtime's
// multi-threaded executor (no strand): the call ends at once with CallInterrupted.
TEST_F(DaemonClientTest, ConnectingCallerCanBeInterrupted) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "on the bare executor" : "on a task");
    daemon = std::make_unique<FakeDaemon>();
    daemon->on("server.handshake", Value::array({Value::object({{"silence", true}})}));
    DaemonClient dc = client();
    base::CancellationToken token;
    // The client and the token are taken by value, so the coroutine owns copies that stay valid
    // while it is suspended.
    auto ping = [](DaemonClient c, base::CancellationToken t) -> boost::asio::awaitable<Value> {
      co_return co_await c.call("ping", Value(), t);
    };
    auto done = bare ? kiv::testing::start_on_bare_executor(ping(dc, token), runtime)
                     : kiv::testing::start(ping(dc, token), runtime);
    // Cancels only once the handshake has reached the daemon, so the caller is known to be in the
    // middle of connecting.
    ASSERT_TRUE(eventually([&] { return !daemon->requests("server.handshake").empty(); }));
    const auto start = Clock::now();
    token.cancel();
    // Waiting with a limit first makes a missed interruption fail the test instead of hanging in
    // get().
    ASSERT_EQ(done.wait_for(kiv::testing::kSoon), std::future_status::ready);
    try {
      done.get();
      ADD_FAILURE() << "not interrupted";
    } catch (const CallInterrupted& e) {
      EXPECT_STREQ(e.what(), "daemon call ping interrupted");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(DaemonClientTest, WaitingCallerCanBeInterrupted) {
  // Two silent rules keep the two interrupted calls waiting, one for the poll that returns true
  // and one for the poll that throws.
  daemon->on("wait", Value::array({Value::object({{"silence", true}}), Value::object({{"silence", true}}),
                                   Value::object({{"result", "answered"}})}));
  DaemonClient dc = client();
  std::atomic<int> polls{0};
  const auto start = Clock::now();
  // The poll is asked about every 20 ms and says yes from the tenth time on, so the call ends
  // after roughly 200 ms.
  InterruptPoll poll{std::chrono::milliseconds(20), [&] { return ++polls >= 10; }};
  try {
    call_blocking(runtime, dc, "wait", Value(), poll);
    ADD_FAILURE() << "not interrupted";
  } catch (const CallInterrupted& e) {
    EXPECT_STREQ(e.what(), "daemon call wait interrupted");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A poll that throws ends the wait with its own exception.
  InterruptPoll raising{std::chrono::milliseconds(20), []() -> bool { throw std::range_error("signal"); }};
  // The poll's exception type must come through unchanged and not be wrapped in a DaemonError.
  EXPECT_THROW(call_blocking(runtime, dc, "wait", Value(), raising), std::range_error);

  // Nothing is left behind: the client goes on working (under a poll that does not interrupt:
  // the first one has reached its count and would end this wait too).
  // Its own method, so that what the interrupted calls left of the "wait" script does not matter.
  InterruptPoll quiet{std::chrono::milliseconds(20), [] { return false; }};
  daemon->on("after", Value::array({Value::object({{"result", "answered"}})}));
  EXPECT_EQ(call_blocking(runtime, dc, "after", Value(), quiet), Value("answered"));
  // Calling call_blocking from a coroutine on the runtime would block a thread that the call
  // itself may need, so it is refused with a logic_error.
  EXPECT_THROW(runtime.block_on([&]() -> boost::asio::awaitable<void> {
                 call_blocking(runtime, dc, "wait", Value());
                 co_return;
               }()),
               std::logic_error);
}

}  // namespace
}  // namespace kiv::daemon_client
