// The hosted route against the fake hosted service: headers and body, the organisation cache,
// the user id fallback, folding the event stream (LF, CRLF and CR line ends), the response
// format refusal, the one reactive refresh, and the texts for a missing credential.
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/secret_store.hpp"
#include "remote/hosted.hpp"
#include "remote/hosted_routes.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace hosted_test {

using kiv::testing::ScriptedReply;

const std::string kOrgPath = "/api/v1/organizations/me";
const std::string kSessionPath = "/connect/session";
// The organisation id is part of this path, so it must match the id that script_org hands out.
const std::string kChatPath = "/api/v1/orgs/org-1/inference/responses";

// Writes each event as a name line, a data line and a blank line that ends it. A pair a and 1 with
// the default line end gives "event: a\ndata: 1\n\n".
std::string sse(std::initializer_list<std::pair<std::string, std::string>> events, std::string_view eol = "\n") {
  std::string out;
  for (const auto& [name, data] : events) out += fmt::format("event: {}{}data: {}{}{}", name, eol, data, eol, eol);
  return out;
}

const std::string kDelta = R"({"type":"response.output_text.delta","delta":"Hello"})";
const std::string kCompleted = R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":2}}})";

// Folds success and failure into one string, so a single comparison covers the outcome and, on
// failure, the exact message.
std::string text_of(const ProtocolResult<ProviderResponse>& r) { return r.ok() ? "ok" : r.error().display(); }

// Members are built in declaration order, and that order matters: the base variable takes its
// value from the running server, and the backend is given the account and the clock. The test
// keeps its own handle on the account, so a token, renewal or base changed later takes effect on
// the next send.
class HostedTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  kiv::testing::FakeHttpServer server;
  test::ScopedEnv base{"ZEMBRIX_API_BASE", server.base_url().c_str()};
  // The token variable is cleared so that a value from the surrounding environment cannot take the
  // place of the scripted account.
  test::ScopedEnv env_token{"ZEMBRIX_ACCESS_TOKEN", nullptr};
  base::ManualClock clock;
  std::shared_ptr<kiv::testing::ScriptedAccountProvider> account = std::make_shared<kiv::testing::ScriptedAccountProvider>();
  RemoteBackend backend = make_remote_backend(http::Client(), AccountServices{nullptr, account}, clock);
  ModelSchema model = builtin_remote_providers(hosted_route_table()[0], true, "https://unused.example");

  void SetUp() override {
    // The organisation cache is global and outlives each test. An entry left behind for the same
    // token would skip the lookup and leave the scripted replies unused.
    ManagedOrgCache::global().clear();
    account->token = "tok-1";
  }
  ProviderRequest request() {
    ProviderRequest r;
    r.model = model.id;
    r.max_tokens = 100;
    r.messages = {json::Value::object({{"role", "user"}, {"content", "hi"}})};
    return r;
  }
  // Queues one organisation reply and one session reply, enough for a single uncached lookup. The
  // email ends up as the userId of the chat request.
  void script_org(std::string org = R"({"organizationId":"org-1"})") {
    server.enqueue(kOrgPath, ScriptedReply::json(200, std::move(org)));
    server.enqueue(kSessionPath, ScriptedReply::json(200, R"({"account":{"email":"a@b.example"}})"));
  }
  // Replies on a path are used up in the order they were queued, one per request, so tests script
  // them in the order of the expected calls.
  void script_chat(std::string body, int status = 200) {
    server.enqueue(kChatPath, ScriptedReply::text(status, std::move(body), "text/event-stream"));
  }
  // Starts the request and waits a bounded time before collecting the result. A late result is
  // recorded as a failure, but get still blocks until it is there. The copy of the request lives
  // in this frame for that whole time.
  ProtocolResult<ProviderResponse> send(ProviderRequest r) {
    auto f = kiv::testing::start(send_provider_request(r, model, backend));
    EXPECT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
    return f.get();
  }
  ProtocolResult<ProviderResponse> send() { return send(request()); }
};

TEST_F(HostedTest, StatedHeadersAndBodyAndOneOrganisationLookupPerToken) {
  script_org();
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  auto first = send();
  ASSERT_TRUE(first.ok()) << text_of(first);
  EXPECT_EQ(first.value().text, "Hello");
  EXPECT_EQ(first.value().usage->input_tokens, 5u);
  EXPECT_EQ(first.value().usage->context_window, 0u);
  // No further organisation replies are queued, so this send has to use the cached organisation.
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(server.requests_for(kOrgPath).size(), 1u);
  EXPECT_EQ(server.requests_for(kSessionPath).size(), 1u);
  const auto chats = server.requests_for(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  const auto& chat = chats[0];
  EXPECT_EQ(chat.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(chat.header("content-type"), "application/json");
  EXPECT_EQ(chat.header("accept"), "text/event-stream");
  const json::Value body = json::parse(chat.body);
  EXPECT_EQ(body.find("userId")->as_string(), "a@b.example");
  // The model sent is the managed route id, not the slug of the model behind it.
  EXPECT_EQ(body.find("model")->as_string(), "zembrix/openrouter/frontier-general");
  EXPECT_EQ(body.find("max_output_tokens")->get_u64(), 100u);
  EXPECT_EQ(server.requests_for(kOrgPath)[0].header("authorization"), "Bearer tok-1");

  // A new token looks the organisation up again.
  account->token = "tok-2";
  script_org();
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  ASSERT_TRUE(send().ok());
  // The count goes from 1 to 2 because the cache entry belongs to the token, and tok-2 has none
  // yet.
  EXPECT_EQ(server.requests_for(kOrgPath).size(), 2u);
}

TEST_F(HostedTest, SessionFailureFallsBackToTheKivUserId) {
  // The capitalised spelling of the id is accepted as well. The session reply only supplies the
  // user id, so its failure does not stop the request.
  server.enqueue(kOrgPath, ScriptedReply::json(200, R"({"OrganizationId":"org-1"})"));
  server.enqueue(kSessionPath, ScriptedReply::text(500, "down"));
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(json::parse(server.requests_for(kChatPath).at(0).body).find("userId")->as_string(), "kiv");
}

TEST_F(HostedTest, OrganisationLookupFailures) {
  const std::string no_org =
      "inference failed: Zembrix org response has no organizationId \xE2\x80\x94 the signed-in account has no "
      "workspace yet (sign in via KIV Host.app or the web to finish onboarding)";
  struct Case {
    ScriptedReply reply;
    // Empty marks the case whose message ends in the parser's own wording, where only the start is
    // compared.
    std::string text;
  };
  // In the first case the lower-case member holds a number. It is not skipped in favour of the
  // valid capitalised one, so the lookup reports that there is no id.
  const Case cases[] = {
      {ScriptedReply::json(200, R"({"organizationId":5,"OrganizationId":"org-1"})"), no_org},
      {ScriptedReply::json(200, R"({})"), no_org},
      {ScriptedReply::text(404, "nope"), "inference failed: Zembrix org lookup failed: HTTP 404: nope"},
      {ScriptedReply::text(200, "not json"), ""},
  };
  // The token stays the same throughout, yet each round gets the message of its own reply. A
  // failed lookup is therefore not cached.
  for (const auto& c : cases) {
    server.clear_requests();
    server.enqueue(kOrgPath, c.reply);
    const std::string text = text_of(send());
    if (c.text.empty()) {
      EXPECT_TRUE(text.starts_with("inference failed: parse Zembrix org: ")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Without an organisation there is no chat path, so the request must end before the chat
    // endpoint is called.
    EXPECT_TRUE(server.requests_for(kChatPath).empty());
  }
}

TEST_F(HostedTest, FoldingTheReply) {
  // Holds a completed event but no text, followed by 700 filler characters that form no event.
  // This makes the body longer than the 600 characters quoted in the error.
  const std::string long_body = sse({{"response.completed", kCompleted}}) + std::string(700, 'x');
  struct Case {
    std::string body;
    std::string text;
  };
  // Text alone is not enough: without the completed event the reply is an error. An error event
  // also decides the outcome when text came before it and a completed event after it.
  const Case cases[] = {
      {sse({{"response.output_text.delta", kDelta}}),
       "inference failed: managed inference stream ended without response.completed"},
      {sse({{"response.output_text.delta", kDelta},
            {"error", R"({"error":{"message":"quota","code":"q1"}})"},
            {"response.completed", kCompleted}}),
       "inference failed: quota (code=q1)"},
      {long_body, fmt::format("inference failed: Zembrix inference returned no content (HTTP 200); raw response: {}",
                              long_body.substr(0, 600))},
      // A CRLF stream folds like an LF one.
      {sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}, "\r\n"), "ok"},
  };
  // One lookup serves all the cases and the 502 below, since the token does not change and the
  // organisation stays cached.
  script_org();
  for (const auto& c : cases) {
    script_chat(c.body);
    EXPECT_EQ(text_of(send()), c.text);
  }
  script_chat("denied", 502);
  EXPECT_EQ(text_of(send()), "inference failed: Zembrix chat failed: HTTP 502: denied");
}

TEST_F(HostedTest, ChatTimeOutsAndTransportErrorsAreNotRetried) {
  // The limit of 200 ms is far below the two-second delay scripted for the chat reply.
  backend.settings.hosted_send_timeout = std::chrono::milliseconds(200);
  script_org();
  auto slow = ScriptedReply::text(200, sse({{"response.completed", kCompleted}}), "text/event-stream");
  slow.head_delay = std::chrono::seconds(2);
  server.enqueue(kChatPath, slow);
  const std::string timed_out = text_of(send());
  EXPECT_TRUE(timed_out.starts_with("inference failed: Zembrix chat request timed out (")) << timed_out;
  EXPECT_EQ(server.requests_for(kChatPath).size(), 1u);

  // The first half cached the organisation for this token. Without clearing it, the lookup whose
  // connection is dropped would not happen.
  ManagedOrgCache::global().clear();
  auto dropped = ScriptedReply::text(200, "");
  dropped.drop = true;
  server.enqueue(kOrgPath, dropped);
  const std::string text = text_of(send());
  EXPECT_TRUE(text.starts_with("inference failed: Zembrix org lookup: ")) << text;
  // The bearer token must not find its way into the error text.
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
}

TEST(ParseSseBody, BlankLinesEndEventsWhateverTheLineEnds) {
  const auto expected = parse_sse_body(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  // Two stream events give three results, because the completed event yields its usage as well as
  // the completion.
  ASSERT_EQ(expected.size(), 3u);  // text, usage, completed
  for (std::string_view eol : {"\r\n", "\r"}) {
    EXPECT_EQ(parse_sse_body(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}, eol)),
              expected);
  }
  // Data without a name gives nothing; data lines join with "\n"; a last event needs no blank line.
  EXPECT_TRUE(parse_sse_body("data: {\"delta\":\"x\"}\n\n").empty());
  // The joined data reads {"delta":, a line feed, then "y"}. It parses because JSON allows a line
  // feed between tokens.
  EXPECT_EQ(parse_sse_body("event: response.output_text.delta\ndata: {\"delta\":\ndata: \"y\"}"),
            (std::vector<ProviderStreamEvent>{TextDeltaEvent{"y"}}));
}

TEST_F(HostedTest, AResponseFormatIsRefusedBeforeAnyRequest) {
  auto r = request();
  r.response_format = JsonObjectFormat{};
  EXPECT_EQ(text_of(send(r)),
            "mode structured-output not implemented on backend zembrix-inference: the Zembrix inference endpoint does "
            "not accept a response_format / JSON schema yet \xE2\x80\x94 route structured-output requests to a model "
            "that supports it");
  // No reply was scripted, and even the organisation lookup must not have been made.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostedTest, OneRenewalAfterA401Or403) {
  account->renewal = TokenRenewal{TokenRenewal::Kind::renewed, "tok-new", ""};
  script_org();
  script_chat("expired", 401);
  // The renewed token has no cache entry, so a second pair of lookup replies has to be queued
  // between the two chat replies.
  script_org();
  script_chat("still no", 401);
  // The second 401 is returned as the result. Renewal happens once per request, so a token that is
  // refused again cannot start a loop.
  EXPECT_EQ(text_of(send()), "inference failed: Zembrix chat failed: HTTP 401: still no");
  EXPECT_EQ(account->renew_calls.load(), 1);
  // The provider is told which token was refused.
  EXPECT_EQ(account->rejected, "tok-1");
  const auto chats = server.requests_for(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].header("authorization"), "Bearer tok-new");

  // A 403 at the organisation lookup renews too, and a success after it stands.
  account->renewal = TokenRenewal{TokenRenewal::Kind::renewed, "tok-stored", ""};
  // With the organisation still cached, the request could go straight to the chat endpoint and the
  // 403 below would stay in the queue.
  ManagedOrgCache::global().clear();
  // The 403 is queued ahead of the good reply, so the first lookup is refused and the one after
  // the renewal succeeds.
  server.enqueue(kOrgPath, ScriptedReply::text(403, "forbidden"));
  script_org();
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  EXPECT_EQ(text_of(send()), "ok");
  EXPECT_EQ(server.requests_for(kChatPath).back().header("authorization"), "Bearer tok-stored");
  EXPECT_EQ(account->renew_calls.load(), 2);

  // Other statuses never renew, whatever their text says.
  script_org();
  script_chat("HTTP 401 Unauthorized upstream", 502);
  // The decision rests on the numeric status 502. The 401 in the body is only text, and the
  // renewal count stays at 2.
  EXPECT_EQ(text_of(send()), "inference failed: Zembrix chat failed: HTTP 502: HTTP 401 Unauthorized upstream");
  EXPECT_EQ(account->renew_calls.load(), 2);
}

TEST_F(HostedTest, RenewalsThatGiveNoToken) {
  using K = TokenRenewal::Kind;
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    TokenRenewal renewal;
    std::string notice;
  };
  // Each kind that yields no token prints its own line to standard error, except for the missing
  // account, which stays silent.
  const Case cases[] = {
      {{K::no_account, "", ""}, ""},
      {{K::unreadable, "", "helper timed out"}, "kiv-auth: reactive Zembrix refresh cannot read credentials (helper timed out)\n"},
      {{K::no_refresh_token, "", ""}, "kiv-auth: reactive Zembrix refresh: no refresh token stored " + dash + " run `kiv auth login`\n"},
      {{K::refresh_failed, "", "boom"},
       "kiv-auth: reactive Zembrix token refresh failed (401 will surface) " + dash + " re-run `kiv auth login` (boom)\n"},
      {{K::commit_failed, "", "store"}, "kiv-auth: reactive Zembrix refresh commit failed (401 will surface) (store)\n"},
  };
  script_org();
  for (const auto& c : cases) {
    account->renewal = c.renewal;
    script_chat("expired", 401);
    ::testing::internal::CaptureStderr();
    // Whatever went wrong with the renewal, the caller gets the original 401, and the reason
    // appears only in the notice.
    EXPECT_EQ(text_of(send()), "inference failed: Zembrix chat failed: HTTP 401: expired");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice);
  }
  // One chat request per case shows that nothing is sent again unless a new token was obtained.
  EXPECT_EQ(server.requests_for(kChatPath).size(), std::size(cases));
}

TEST_F(HostedTest, TheAccountsBaseIsUsed) {
  kiv::testing::FakeHttpServer other;
  // The account's own base takes precedence over the environment variable, which still points to
  // the fixture's server.
  account->base = other.base_url();
  other.enqueue(kOrgPath, ScriptedReply::json(200, R"({"organizationId":"org-1"})"));
  other.enqueue(kSessionPath, ScriptedReply::json(200, R"({"account":{"email":"a@b.example"}})"));
  other.enqueue(kChatPath, ScriptedReply::text(200, sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}),
                                               "text/event-stream"));
  EXPECT_EQ(text_of(send()), "ok");
  EXPECT_EQ(other.requests_for(kChatPath).size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostedTest, AnEnvironmentTokenIsNeverRefreshed) {
  // With this variable set the account is not even loaded, as the zero load count shows, and the
  // 401 goes straight back to the caller.
  test::ScopedEnv token("ZEMBRIX_ACCESS_TOKEN", "env-token");
  script_org();
  script_chat("expired", 401);
  EXPECT_EQ(text_of(send()), "inference failed: Zembrix chat failed: HTTP 401: expired");
  EXPECT_EQ(account->load_calls.load(), 0);
  EXPECT_EQ(server.requests_for(kChatPath).at(0).header("authorization"), "Bearer env-token");
}

TEST_F(HostedTest, MissingCredentialTexts) {
  // Without a token the request fails, and the account's credentials then serve only to explain
  // why.
  account->token.reset();
  const std::string prefix =
      "inference failed: no credential for proprietary provider 'zembrix' (model zembrix/openrouter/frontier-general): ";
  using Creds = kiv::testing::ScriptedAccountProvider::Creds;
  struct Case {
    Creds creds;
    std::string detail;
  };
  // The time comes from the manual clock, so the expiry values in the texts stay exact.
  const std::uint64_t now = unix_time_secs(clock);
  // A read failure is worded apart from being signed out, so that users do not log in again
  // needlessly. A token with 60 seconds left is already reported as expired, while one with 600
  // seconds left counts as an active session. The printed time is the expiry itself, here now +
  // 60.
  const Case cases[] = {
      {Creds::success(std::nullopt), "no account is signed in. Run `kiv auth login`"},
      {Creds::failure("helper timed out"),
       "the credential store could not be read (helper timed out). This is not a sign-out \xE2\x80\x94 on macOS it "
       "usually means a keychain prompt is waiting, or the helper timed out. Unlock the login keychain and retry "
       "before re-authenticating"},
      {Creds::success(ActiveCredentials{"t", {}, now + 60, "a", {}}),
       fmt::format("the Zembrix token expired at unix {} and could not be refreshed. Re-authenticate with `kiv auth "
                   "login`; a job longer than the remaining token lifetime will fail partway unless it is resumable",
                   now + 60)},
      {Creds::success(ActiveCredentials{"t", {}, now + 600, "a", {}}),
       "the credential read failed but the store now reports an active session \xE2\x80\x94 retry the request"},
  };
  for (const auto& c : cases) {
    account->credentials = c.creds;
    EXPECT_EQ(text_of(send()), prefix + c.detail);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostedTest, OtherProvidersAndPlainHttpHosts) {
  auto foreign = model;
  // Only the provider name inside the source changes and the OAuth credential stays, which is the
  // combination that must be refused.
  std::get<ProprietarySource>(foreign.source).provider = "acme";
  ProviderRequest r = request();
  // The fixture's send is tied to its own model, so the call is started directly. The request and
  // the changed model stay alive in the test until get returns.
  auto f = kiv::testing::start(send_provider_request(r, foreign, backend));
  EXPECT_EQ(text_of(f.get()),
            "inference failed: OAuth2 PKCE credentials are supported only for provider 'zembrix'; refusing model "
            "zembrix/openrouter/frontier-general from proprietary provider 'acme'");
  // Upper-case provider names count as the maker's.
  auto upper = model;
  // The name is held in two places, and both are put in upper case to show that the comparison
  // ignores case.
  std::get<ProprietarySource>(upper.source).provider = "ZEMBRIX";
  upper.provider = "ZEMBRIX";
  script_org();
  script_chat(sse({{"response.output_text.delta", kDelta}, {"response.completed", kCompleted}}));
  auto g = kiv::testing::start(send_provider_request(r, upper, backend));
  EXPECT_EQ(text_of(g.get()), "ok");

  // The account now names a remote host with plain http, and the request is refused before the
  // token goes out. The message shows the bare host, without scheme or trailing slash.
  account->base = "http://192.0.2.7/";
  EXPECT_EQ(text_of(send()), "inference failed: refusing to send a credential over plain http to 192.0.2.7 (use https)");
}

TEST_F(HostedTest, ApiKeySourcesOfOtherProviders) {
  ModelSchema m;
  m.id = "acme/voice";
  m.provider = "acme";
  // This provider takes its key from a named variable. The fixture's account holds a token, but it
  // is not used in its place, and the message names the variable to set.
  m.source = ProprietarySource{"acme", server.base_url(), ApiKeyEnv{"KIV_ACME_KEY"}, {}};
  test::ScopedEnv unset("KIV_ACME_KEY", nullptr);
  ProviderRequest r = request();
  auto f = kiv::testing::start(send_provider_request(r, m, backend));
  EXPECT_EQ(text_of(f.get()),
            "inference failed: no credential for proprietary provider 'acme' (model acme/voice): set $KIV_ACME_KEY for "
            "provider 'acme'");
}

}  // namespace
}  // namespace kiv::inference
