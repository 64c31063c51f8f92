// Settings parsing, token discovery, handshake verdicts, version notices and reply deadlines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "env_support.hpp"
#include "frames.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/daemon_client/protocol.hpp"
#include "kiv/daemon_client/settings.hpp"

namespace kiv::daemon_client {
namespace protocol_test {

using json::Value;
using testing::ScopedEnv;
using testing::TempHome;

// Pins down the parts of the client that need no connection: how environment text becomes
// settings, which credential is picked, how a handshake reply is judged, how long a call may take,
// and how frames are read and written. The tests call these functions directly and compare exact
// values and message texts, so a change of wording fails here too. Those that depend on the
// environment set or unset variables step by step, and later steps rely on what earlier ones left
// in place.
TEST(Settings, UnsignedSettingParsing) {
  // Surrounding white space is trimmed, the no-break space U+00A0 included, and a leading plus is
  // accepted. 18446744073709551615 is the largest 64-bit value; the next number is refused, not
  // wrapped to 0.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"45", 45},       {"  45 ", 45},    {"+45", 45},         {"\t45\n", 45},
      {"\u00a045", 45}, {"0", 0},         {"-5", std::nullopt}, {"4.5", std::nullopt},
      {"45s", std::nullopt}, {"   ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"4 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_setting(c.text), c.want) << "'" << c.text << "'";
}

TEST(Settings, EnvironmentDefaults) {
  ScopedEnv env;
  env.unset("KIV_DAEMON_URL");
  env.unset("KIV_DAEMON_TIMEOUT");
  EXPECT_EQ(default_daemon_url(), "ws://127.0.0.1:9100");
  EXPECT_EQ(daemon_timeout_secs(), 30u);
  // A URL variable that is set counts even when empty, and its text is used untrimmed. Only the
  // unset case above and the invalid UTF-8 below (a lone 0xff byte) give the default.
  env.set("KIV_DAEMON_URL", "");
  EXPECT_EQ(default_daemon_url(), "");
  env.set("KIV_DAEMON_URL", " ws://10.1.2.3:1 ");
  EXPECT_EQ(default_daemon_url(), " ws://10.1.2.3:1 ");
  env.set("KIV_DAEMON_URL", "ws://\xff");
  EXPECT_EQ(default_daemon_url(), "ws://127.0.0.1:9100");
  // A timeout that does not parse as an unsigned number falls back to 30 instead of failing; " +45
  // " parses to 45.
  env.set("KIV_DAEMON_TIMEOUT", "-5");
  EXPECT_EQ(daemon_timeout_secs(), 30u);
  env.set("KIV_DAEMON_TIMEOUT", " +45 ");
  EXPECT_EQ(daemon_timeout_secs(), 45u);
  // Unlike the URL, the namespace is trimmed, and a blank one counts as not set.
  env.set("KIV_MEMORY_NAMESPACE", "  team-a \n");
  EXPECT_EQ(memory_namespace(), "team-a");
  env.set("KIV_MEMORY_NAMESPACE", "   ");
  EXPECT_EQ(memory_namespace(), std::nullopt);
  // Being set is enough to suppress the warning, even with an empty value.
  env.set("KIV_NO_VERSION_WARNING", "");
  EXPECT_TRUE(version_warning_suppressed());
}

TEST(TokenDiscovery, SourcesInOrder) {
  ScopedEnv env;
  TempHome home(env);
  env.unset("KIV_AUTH_TOKEN");
  env.unset("KIV_AGENT_ID");
  env.unset("KIV_AGENT_TOKEN");

  // No file, no variables: no token, and no credential.
  EXPECT_EQ(discover_auth_token().kind, TokenLookup::Kind::none);
  EXPECT_EQ(choose_credential(std::nullopt).kind, Credential::Kind::none);

  // The newline at the end of the file is not part of the token.
  home.write_token("secret-1\n");
  TokenLookup found = discover_auth_token();
  EXPECT_EQ(found.kind, TokenLookup::Kind::token);
  EXPECT_EQ(found.text, "secret-1");

  // An empty file still yields a token, with empty text. Kind::none stands for no file and no
  // variable, so callers must look at the kind and not at the text.
  home.write_token("");
  found = discover_auth_token();
  EXPECT_EQ(found.kind, TokenLookup::Kind::token);
  EXPECT_EQ(found.text, "");

  // A blank variable falls through to the file; a set one wins, trimmed.
  home.write_token("from-file");
  env.set("KIV_AUTH_TOKEN", "   ");
  EXPECT_EQ(discover_auth_token().text, "from-file");
  env.set("KIV_AUTH_TOKEN", " from-env ");
  EXPECT_EQ(discover_auth_token().text, "from-env");
  env.unset("KIV_AUTH_TOKEN");

  // These bytes are not valid UTF-8. The lookup reports an error, but choose_credential turns that
  // into no credential instead of failing.
  home.write_token("\xff\xfe");
  found = discover_auth_token();
  EXPECT_EQ(found.kind, TokenLookup::Kind::error);
  EXPECT_EQ(choose_credential(std::nullopt).kind, Credential::Kind::none);

  // A directory in place of the file makes the path exist but not readable as a token, which is an
  // error and not the "none" of a missing file. The file has to go first, as both use the same
  // path.
  std::filesystem::remove(home.token_path());
  std::filesystem::create_directory(home.token_path());
  EXPECT_EQ(discover_auth_token().kind, TokenLookup::Kind::error);

  // For an error, text holds the message and not a token.
  env.unset("HOME");
  found = discover_auth_token();
  EXPECT_EQ(found.kind, TokenLookup::Kind::error);
  EXPECT_EQ(found.text, "no HOME / XDG_RUNTIME_DIR / LOCALAPPDATA — can't resolve auth-token directory");
}

// Walks up the order of precedence: the token file, then the agent pair, then an explicit token.
// The file stays in place throughout, so each later choice shows that it beats the earlier ones.
TEST(TokenDiscovery, CredentialChoice) {
  ScopedEnv env;
  TempHome home(env);
  home.write_token("file-token");
  env.unset("KIV_AUTH_TOKEN");

  // Agent attach needs both variables non-empty; they are used untrimmed.
  env.set("KIV_AGENT_ID", "agent-7");
  env.set("KIV_AGENT_TOKEN", "");
  Credential c = choose_credential(std::nullopt);
  EXPECT_EQ(c.kind, Credential::Kind::discovered);
  EXPECT_EQ(c.token, "file-token");

  env.set("KIV_AGENT_TOKEN", " agent-secret ");
  c = choose_credential(std::nullopt);
  EXPECT_EQ(c.kind, Credential::Kind::agent_attach);
  EXPECT_EQ(c.agent_id, "agent-7");
  EXPECT_EQ(c.token, " agent-secret ");

  // An explicit token is the only credential, whatever the environment says.
  c = choose_credential(std::string("explicit"));
  EXPECT_EQ(c.kind, Credential::Kind::explicit_token);
  EXPECT_EQ(c.token, "explicit");
  // KIV_AGENT_ID is still "agent-7" here, so the empty id shows that the pair was not mixed into
  // the explicit credential.
  EXPECT_EQ(c.agent_id, "");
}

TEST(Handshake, Verdicts) {
  using Kind = HandshakeVerdict::Kind;
  // The client's own version is 0.46.0, so an equal server version gives a plain accept without a
  // notice.
  HandshakeVerdict v = check_handshake_reply(Value::object({{"protocol_version", 2}, {"server_version", "0.46.0"}}));
  EXPECT_EQ(v.kind, Kind::accept);
  // The protocol number alone decides acceptance: a missing server_version, or one that is not a
  // string, brings neither a rejection nor a notice.
  EXPECT_EQ(check_handshake_reply(Value::object({{"protocol_version", 2}})).kind, Kind::accept);
  EXPECT_EQ(check_handshake_reply(Value::object({{"protocol_version", 2}, {"server_version", 46}})).kind, Kind::accept);

  v = check_handshake_reply(Value::object({{"protocol_version", 3}, {"server_version", "0.50.1"}}));
  EXPECT_EQ(v.kind, Kind::reject);
  EXPECT_EQ(v.text,
            "kiv daemon protocol mismatch: this client (kiv-runtime 0.46.0) speaks wire protocol v2, but "
            "kiv-server 0.50.1 speaks v3. They are incompatible — upgrade whichever is behind so both match.");
  // Without a server_version the message says "unknown" in its place.
  v = check_handshake_reply(Value::object({{"protocol_version", 1}}));
  EXPECT_NE(v.text.find("but kiv-server unknown speaks v1."), std::string::npos) << v.text;

  const std::string lacked =
      "server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v2 — "
      "update/restart the daemon";
  // Only a non-negative integer counts as a protocol version. The string "2", -2 and even 2.0 are
  // refused with the same text as a missing field or a reply that is not an object.
  for (const Value& reply : {Value::object({{"protocol_version", "2"}}), Value::object({{"protocol_version", -2}}),
                             Value::object({{"protocol_version", 2.0}}), Value::object(), Value("text"), Value()}) {
    v = check_handshake_reply(reply);
    EXPECT_EQ(v.kind, Kind::reject);
    EXPECT_EQ(v.text, lacked) << json::to_string(reply);
  }

  v = check_handshake_error("-32601 method not found");
  EXPECT_EQ(v.text,
            "server.handshake rejected by daemon: -32601 method not found; this client requires wire protocol "
            "v2 — update/restart the daemon");
}

TEST(Handshake, VersionSkewNotice) {
  const std::string older = "Your KIV client/CLI is OLDER than the daemon — update the client.";
  const std::string daemon_older = "Your KIV daemon is OLDER than the client — update/restart the daemon.";
  const std::string differ = "The versions differ — update whichever is behind.";
  struct Case {
    const char* server;
    const std::string* advice;
  } cases[] = {{"0.47.0", &older},        {"1.0.0", &older},         {"0.45.9", &daemon_older},
               {"0.46.0-rc1", &differ},   {"0.46.0+build7", &differ}, {"nightly", &differ},
               {"0.46", &differ},         {"0.46.0.1", &differ}};
  for (const auto& c : cases) {
    HandshakeVerdict v = check_handshake_reply(Value::object({{"protocol_version", 2}, {"server_version", c.server}}));
    EXPECT_EQ(v.kind, HandshakeVerdict::Kind::accept_with_notice) << c.server;
    EXPECT_EQ(v.text, "⚠ KIV version skew: client is kiv-runtime 0.46.0, daemon is kiv-server " + std::string(c.server) +
                          ". They share wire protocol v2 so this connection works, but mismatched builds can behave "
                          "unexpectedly (auth/login quirks, missing methods, changed defaults). " +
                          *c.advice +
                          " Run `kiv update` to reconcile every local component, or update the kiv-runtime npm/pip "
                          "package. Suppress this notice with KIV_NO_VERSION_WARNING=1.")
        << c.server;
  }
}

TEST(Handshake, AVersionThatIsNotPlainIsEscapedAndCut) {
  // A short version of plain characters is shown bare; anything else is quoted, as the cases below
  // show.
  EXPECT_EQ(shown_version("0.47.0-rc1+build_7"), "0.47.0-rc1+build_7");
  // The escape character and the newline come out as visible text, so a daemon's version cannot
  // clear the terminal or start a new line in a message.
  EXPECT_EQ(shown_version("0.47\x1b[2J\nrm -rf"), R"("0.47\x1b[2J\nrm -rf")");
  EXPECT_EQ(shown_version(""), R"("")");
  // 1 << 20 is 1,048,576 nines. Each is a plain character, so it is the length alone that brings
  // the quotes and the cut to 64 characters.
  const std::string huge(1 << 20, '9');
  EXPECT_EQ(shown_version(huge), "\"" + std::string(64, '9') + "\"...");
  const HandshakeVerdict v =
      check_handshake_reply(Value::object({{"protocol_version", 2}, {"server_version", huge + "\n"}}));
  EXPECT_EQ(v.kind, HandshakeVerdict::Kind::accept_with_notice);
  EXPECT_LT(v.text.size(), 1000u);
  EXPECT_EQ(v.text.find('\n'), std::string::npos);
  // The rejection message quotes the server version too, so it needs the same escaping as the
  // notice.
  const HandshakeVerdict rejected =
      check_handshake_reply(Value::object({{"protocol_version", 9}, {"server_version", "\x1b]0;x\x07"}}));
  EXPECT_NE(rejected.text.find(R"(kiv-server "\x1b]0;x\x07" speaks v9)"), std::string::npos) << rejected.text;
}

TEST(Handshake, VersionTriples) {
  using Triple = std::array<std::uint64_t, 3>;
  EXPECT_EQ(parse_version_triple("0.46.0"), (Triple{0, 46, 0}));
  // What follows the third number is ignored when it starts with a dot, a minus or a plus; a
  // letter directly after it, as in "1.2.3a" below, makes the whole text invalid.
  EXPECT_EQ(parse_version_triple("1.2.3.4"), (Triple{1, 2, 3}));
  EXPECT_EQ(parse_version_triple("1.2.3-beta.1"), (Triple{1, 2, 3}));
  EXPECT_EQ(parse_version_triple("1.2.3+x"), (Triple{1, 2, 3}));
  // The last entry has a third part above the 64-bit maximum, which is refused and not cut down.
  for (const char* bad : {"1.2", "1..3", "1.2.x", "", "1.2.3a", " 1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_EQ(parse_version_triple(bad), std::nullopt) << bad;
  }
}

TEST(Deadlines, PerMethod) {
  ScopedEnv env;
  env.unset("KIV_DAEMON_TIMEOUT");
  env.unset("KIV_EXECUTE_TIMEOUT");
  EXPECT_EQ(rpc_deadline_for("memory.search", Value()), (Deadline{30, 0}));

  // A prompt of 300 * 1024 = 307,200 bytes gets 480 seconds instead of the 30 above. A configured
  // timeout of 600 is larger and wins over it.
  Value prompt = Value::object({{"prompt", std::string(300 * 1024, 'x')}, {"model", "m"}});
  EXPECT_EQ(rpc_deadline_for("infer", prompt), (Deadline{480, 0}));
  env.set("KIV_DAEMON_TIMEOUT", "600");
  EXPECT_EQ(rpc_deadline_for("infer", prompt), (Deadline{600, 0}));

  // With the setting at 0, image and video generation keep their own 300 and 1800 seconds, while a
  // method without such a value takes the 0 as it is.
  env.set("KIV_DAEMON_TIMEOUT", "0");
  EXPECT_EQ(rpc_deadline_for("image.generate", Value()), (Deadline{300, 0}));
  EXPECT_EQ(rpc_deadline_for("video.generate", Value()), (Deadline{1800, 0}));
  EXPECT_EQ(rpc_deadline_for("anything.else", Value()), (Deadline{0, 0}));

  // The deadline is the requested wait plus 15 seconds: 60 gives 75, 2.5 gives 17.5, and -10
  // counts as 0 and gives 15. A missing or non-numeric wait gives 45, as a wait of 30 would. 1e300
  // stops at the largest Deadline.
  struct Wait {
    Value params;
    Deadline want;
  } waits[] = {{Value::object({{"timeout_secs", 60}}), {75, 0}},
               {Value::object({{"timeout_secs", -10}}), {15, 0}},
               {Value::object({{"timeout_secs", 2.5}}), {17, 500'000'000}},
               {Value::object(), {45, 0}},
               {Value::object({{"timeout_secs", "60"}}), {45, 0}},
               {Value::array({60}), {45, 0}},
               {Value::object({{"timeout_secs", 1e300}}), {UINT64_MAX, 999'999'999}}};
  for (const auto& w : waits) EXPECT_EQ(rpc_deadline_for("agents.wait", w.params), w.want) << json::to_string(w.params);
  // So many seconds do not fit in a nanosecond count, so the conversion stops at the maximum
  // instead of overflowing.
  EXPECT_EQ((Deadline{UINT64_MAX, 0}).duration(), std::chrono::nanoseconds::max());
}

TEST(Deadlines, ProposalBudget) {
  ScopedEnv env;
  env.unset("KIV_EXECUTE_TIMEOUT");
  auto proposal = [](Value actions) { return Value::object({{"proposal", Value::object({{"actions", std::move(actions)}})}}); };

  EXPECT_EQ(proposal_budget_secs(Value::object()), 0u);
  EXPECT_EQ(proposal_budget_secs(proposal(Value::array())), 0u);
  EXPECT_EQ(proposal_budget_secs(proposal(Value::array({Value::object({{"failure_behavior", "RETRY"}})}))), 1230u);
  // 1500 ms rounds up to 2 seconds, and a fixed 30 is added. Below, two retries make three
  // attempts of 1000 ms, so 3 + 30 = 33.
  EXPECT_EQ(proposal_budget_secs(proposal(Value::array({Value::object({{"timeout_ms", 1500}})}))), 32u);
  EXPECT_EQ(proposal_budget_secs(proposal(Value::array({Value::object(
                {{"timeout_ms", 1000}, {"failure_behavior", "retry"}, {"max_retries", 2}})}))),
            33u);
  // Attempts times timeout stops at UINT64_MAX milliseconds instead of wrapping; that is then
  // rounded up to seconds before the 30 is added.
  EXPECT_EQ(proposal_budget_secs(proposal(Value::array({Value::object(
                {{"timeout_ms", UINT64_MAX}, {"failure_behavior", "Retry"}, {"max_retries", UINT64_MAX}})}))),
            UINT64_MAX / 1000 + 1 + 30);

  // A submit gets at least 900 seconds; the budget of 1230 below exceeds that and is used instead.
  EXPECT_EQ(rpc_deadline_for("proposal.submit", Value::object()), (Deadline{900, 0}));
  Value big = proposal(Value::array({Value::object({{"failure_behavior", "RETRY"}})}));
  EXPECT_EQ(rpc_deadline_for("proposal.submit", big), (Deadline{1230, 0}));

  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(collector);
  // The setting replaces the derived 1230 seconds even when it is lower, and then an event reports
  // both numbers.
  env.set("KIV_EXECUTE_TIMEOUT", "60");
  EXPECT_EQ(rpc_deadline_for("proposal.submit", big), (Deadline{60, 0}));
  EXPECT_EQ(rpc_deadline_for("proposal.submit", big), (Deadline{60, 0}));  // every submit meets the setting
  env.set("KIV_EXECUTE_TIMEOUT", "90");
  EXPECT_EQ(rpc_deadline_for("proposal.submit", big), (Deadline{90, 0}));
  env.set("KIV_EXECUTE_TIMEOUT", "5000");
  EXPECT_EQ(rpc_deadline_for("proposal.submit", big), (Deadline{5000, 0}));
  auto events = collector->events();
  // Four calls ran under a setting, but 5000 lies above the derived 1230 and adds no event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, kExecuteTimeoutBelowBudget);
  EXPECT_EQ(events[0].field_text("cap_secs"), "60");
  EXPECT_EQ(events[0].field_text("derived_secs"), "1230");
  // Said once for each value of the setting: the repeat is a debug event, another value warns.
  EXPECT_EQ(events[0].level, base::diag::Level::warn);
  EXPECT_EQ(events[1].level, base::diag::Level::debug);
  EXPECT_EQ(events[2].level, base::diag::Level::warn);
  EXPECT_EQ(events[2].field_text("cap_secs"), "90");
}

TEST(Deadlines, StringBytes) {
  // Counts UTF-8 bytes of string values: "abc" is 3 and "é" is 2, so 5. Keys, numbers, null and
  // booleans add nothing.
  EXPECT_EQ(json_string_bytes(Value::object({{"keyskeys", "abc"}, {"n", 5}, {"a", Value::array({"é", Value(), true})}})), 5u);
}

TEST(Frames, IncomingFrameShapes) {
  // A null error counts as no error, and null params below as no params. Unknown fields such as
  // "extra" are ignored.
  IncomingFrame f = parse_incoming_frame(R"({"jsonrpc":"2.0","id":7,"result":{"a":1},"error":null,"extra":1})");
  EXPECT_FALSE(f.method);
  EXPECT_EQ(*f.id, Value(7));
  EXPECT_FALSE(f.error);
  f = parse_incoming_frame(R"({"id":"abc","method":"tools.execute","params":null})");
  EXPECT_EQ(*f.method, "tools.execute");
  EXPECT_FALSE(f.params);
  f = parse_incoming_frame(R"({"id":3,"error":{"code":-32000,"message":"boom"},"result":1})");
  EXPECT_EQ(error_text(*f.error), "-32000 boom");
  // An error needs an integer code and a message, a method must be a string, and the frame itself
  // must be an object.
  for (const char* bad : {R"({"id":3,"error":{"code":-32000}})", R"({"id":3,"error":{"code":"x","message":"m"}})",
                          R"({"method":5})", "[1]", "not json"}) {
    EXPECT_THROW(parse_incoming_frame(bad), json::Error) << bad;
  }
  // Keys are written in alphabetical order, and a null params value is written out, not dropped.
  EXPECT_EQ(request_frame(3, "m", Value()), R"({"id":3,"jsonrpc":"2.0","method":"m","params":null})");
  EXPECT_EQ(error_frame(Value("x"), -32601, "no"), R"({"error":{"code":-32601,"message":"no"},"id":"x","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace kiv::daemon_client
