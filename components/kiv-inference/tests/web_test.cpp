// Web search and page fetch: the page readers and answer mappings, the backend choice and each
// backend against the fake server, and page fetches under the address policy.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/inference/search/web.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/secret_store.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace web_test {

using kiv::testing::ScriptedReply;

TEST(PageReading, LooksLikeHtml) {
  // The tag starts at offset 520, beyond the first 512 bytes, so it goes unnoticed.
  const std::string late = std::string(600, 'x').replace(520, 5, "<html");
  // The two-byte character fills offsets 511 and 512, so a cut after 512 bytes would split it. The
  // tag at offset 513 is still found in this case, unlike the one in `late`, where the cut falls
  // between characters.
  std::string split = std::string(511, 'x') + "\xC3\xA9" + "<html";  // byte 513 continues a character
  struct Case {
    std::string body;
    bool html;
  };
  const Case cases[] = {{"<!DOCTYPE HTML><p>x", true}, {"  <HTML>", true}, {"<body>", true},
                        {"{\"a\":1}", false},           {late, false},      {split, true}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_html(c.body), c.html) << c.body.substr(0, 20);
}

TEST(PageReading, TitleAndText) {
  struct Case {
    std::string html;
    std::optional<std::string> title;
    std::string text;
  };
  // Runs of whitespace shrink to one space, and the em space (E2 80 83) counts as whitespace too.
  // A blank title becomes no title, and a blank paragraph adds no line. Text inside nested blocks
  // comes out once for each block, so the blockquote with a paragraph gives "nested" twice. Inline
  // tags such as `<b>` do not break a line.
  const Case cases[] = {
      {"<html><head><title>  A \n title </title></head><body><div> only \t div </div></body></html>", "A title",
       "only div"},
      {"<title> </title><p>   </p><table><tr><td>cell</td></tr></table>", std::nullopt, "cell"},
      {"<p>two\n\t\twords</p><ul><li>one <b>bold</b></li></ul><p>x<span>\xE2\x80\x83</span>y</p>", std::nullopt,
       "two words\none bold\nx y"},
      {"<blockquote><p>nested</p></blockquote>", std::nullopt, "nested\nnested"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_page_title(c.html), c.title) << c.html;
    EXPECT_EQ(extract_page_text(c.html), c.text) << c.html;
  }
}

TEST(SearchAnswers, TavilyAndHostedHits) {
  // Five entries, three kept: one with an empty url and one without a url are dropped. Other
  // fields that are missing or of the wrong type fall back to a default and do not cost the hit,
  // so title 5 becomes "" and score "high" becomes 0.0.
  const json::Value tavily = json::parse(R"({"results":[
    {"url":"","title":"dropped"},
    {"title":"no url"},
    {"url":"https://a.example"},
    {"url":"https://b.example","title":"B","content":"snip","score":1,"published_date":"2025-01-02"},
    {"url":"https://c.example","title":5,"score":"high"}]})");
  const SearchResponse t = tavily_search_response("q", tavily);
  EXPECT_EQ(t.source, "tavily");
  ASSERT_EQ(t.results.size(), 3u);
  EXPECT_EQ(t.results[0], (SearchHit{"", "https://a.example", "", 0.0, std::nullopt}));
  EXPECT_EQ(t.results[1], (SearchHit{"B", "https://b.example", "snip", 1.0, "2025-01-02"}));
  EXPECT_EQ(t.results[2], (SearchHit{"", "https://c.example", "", 0.0, std::nullopt}));

  // The hosted answer has its own field names: the text comes from `snippet` even when `content`
  // is present, and the date from `publishedDate`. A negative score is kept as it is.
  const json::Value hosted =
      json::parse(R"({"results":[{"url":"https://h.example","snippet":"s","content":"no","publishedDate":"d","score":-2}]})");
  const SearchResponse h = hosted_search_response("q", hosted);
  EXPECT_EQ(h.source, "zembrix");
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0], (SearchHit{"", "https://h.example", "s", -2.0, "d"}));
  // An object where the array should be gives an empty result list, not an error.
  EXPECT_TRUE(tavily_search_response("q", json::parse(R"({"results":{}})")).results.empty());
}

// Builds one hit with the class names the parser looks for: `result` on the block, `result__a` on
// the title link and `result__snippet` on the text. Arguments go in unescaped, so an href may
// carry a raw `&`.
std::string result_block(std::string href, std::string title, std::string snippet = "") {
  return fmt::format(R"(<div class="result results_links"><h2><a class="result__a" href="{}">{}</a></h2>)"
                     R"(<a class="result__snippet" href="#">{}</a></div>)",
                     href, title, snippet);
}

TEST(SearchAnswers, HtmlResultsPage) {
  std::string page = "<html><body>";
  page += result_block("/relative", "skipped: single slash");
  page += result_block("//duckduckgo.com/l/?rut=1&uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc+d&x=2", " First \n hit ",
                       "the  snippet");
  page += result_block("//duckduckgo.com/l/?uddg=", "skipped: empty uddg");
  // A second accepted form: the block's class is `web-result`, the link is a direct one and the
  // snippet sits in a span.
  page += "<div class=\"web-result\"><a class=\"result__a\" href=\"http://plain.example\">Second</a>"
          "<span class=\"result__snippet\">span snippet</span></div>";
  page += "<div class=\"result\"><a href=\"https://no-class.example\">skipped: no title link</a></div>";
  for (int i = 0; i < 10; ++i) page += result_block(fmt::format("https://r{}.example", i), fmt::format("R{}", i));
  page += "</body></html>";
  // The limit of 5 counts kept hits, not blocks seen. After "First hit" and "Second" there is room
  // for R0, R1 and R2, so index 4 holds r2.
  const SearchResponse r = parse_html_search_results("q", page, 5);
  EXPECT_EQ(r.source, "duckduckgo");
  ASSERT_EQ(r.results.size(), 5u);
  EXPECT_EQ(r.results[0], (SearchHit{"First hit", "https://example.com/a?b=c d", "the snippet", 0.0, std::nullopt}));
  EXPECT_EQ(r.results[1], (SearchHit{"Second", "http://plain.example", "span snippet", 0.0, std::nullopt}));
  EXPECT_EQ(r.results[4].url, "https://r2.example");
}

TEST(FetchPolicy, PublicAddresses) {
  for (std::string_view a : {"93.184.216.34", "2606:2800:220:1::1", "172.32.0.1", "100.128.0.1", "198.20.0.1",
                             "223.255.255.254", "64:ff9b::5db8:d822", "2002:5db8:d822::1"}) {
    EXPECT_TRUE(is_public_address(a)) << a;
  }
  for (std::string_view a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "0.0.0.0", "::",
                             "::1", "fe80::1", "fd00::1", "::ffff:127.0.0.1", "garbage",
                             // shared address space, benchmarking, multicast, reserved, broadcast
                             "100.64.0.1", "100.127.255.254", "198.18.0.1", "198.19.255.1", "224.0.0.1",
                             "239.255.255.250", "240.0.0.1", "255.255.255.255",
                             // site-local, multicast, and IPv4 carried inside IPv6 (NAT64, 6to4)
                             "fec0::1", "ff02::1", "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "2002:7f00:1::1",
                             "2002:c0a8:101::1"}) {
    EXPECT_FALSE(is_public_address(a)) << a;
  }
}

TEST(FetchPolicy, EverySpecialPurposeRangeThatIsNotGloballyReachable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4: each range at its edges, and the public neighbours just outside it.
      {"192.0.0.0", false}, {"192.0.0.255", false}, {"192.0.1.0", true}, {"191.255.255.255", true},
      {"192.0.2.1", false}, {"192.0.2.255", false}, {"192.0.3.0", true},
      {"198.51.100.0", false}, {"198.51.100.255", false}, {"198.51.101.0", true}, {"198.51.99.255", true},
      {"203.0.113.7", false}, {"203.0.112.255", true}, {"203.0.114.0", true},
      {"198.17.255.255", true}, {"198.20.0.0", true}, {"100.63.255.255", true}, {"100.128.0.0", true},
      {"192.31.196.1", true}, {"192.52.193.1", true},  // AS112 and AMT are globally reachable
      {"0.255.255.255", false}, {"1.0.0.0", true}, {"223.255.255.255", true}, {"224.0.0.0", false},
      // IPv6 documentation, discard-only, the dummy prefix, SRv6, the newer documentation prefix.
      {"2001:db8::1", false}, {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2001:db9::1", true},
      {"100::", false}, {"100::ffff:ffff:ffff:ffff", false}, {"100:0:0:1::1", false}, {"100:0:0:2::1", true},
      {"5f00::1", false}, {"3fff::1", false}, {"3fff:fff::1", false}, {"3fff:1000::1", true},
      // 2001::/23: refused (Teredo, benchmarking, ORCHID) but for its globally reachable assignments.
      {"2001::1", false}, {"2001:2::1", false}, {"2001:10::1", false}, {"2001:1ff::1", false},
      {"2001:1::1", true}, {"2001:1::2", true}, {"2001:1::3", true}, {"2001:1::4", false},
      {"2001:3::1", true}, {"2001:4:112::1", true}, {"2001:4:113::1", false}, {"2001:20::1", true},
      {"2001:30::1", true}, {"2001:200::1", true}, {"2620:4f:8000::1", true},
      // The local NAT64 prefix; the well-known one by the IPv4 address inside.
      {"64:ff9b:1::1", false}, {"64:ff9b:1:ffff::5db8:d822", false}, {"64:ff9b:2::1", true},
      {"64:ff9b::5db8:d822", true}, {"64:ff9b::c000:201", false}, {"64:ff9b::cb00:7101", false},
      // IPv4-compatible ::a.b.c.d, whatever it carries; mapped ones by their IPv4 part.
      {"::127.0.0.1", false}, {"::93.184.216.34", false}, {"::2", false},
      {"::ffff:93.184.216.34", true}, {"::ffff:192.0.2.1", false}, {"::ffff:198.51.100.1", false},
      // 6to4 by the IPv4 address inside.
      {"2002:c000:0201::1", false}, {"2002:5db8:d822::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public_address(c.address), c.is_public) << c.address;
}

// Gives each test its own home, fake server and account, with the search settings pointed at that
// server. The order of the members matters: C++ initialises them as declared, and `services` reads
// both `server` and `account`.
class WebTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  // Credentials in the developer's own environment would change which backend is chosen, so both
  // variables start out cleared.
  test::ScopedEnv env_token{"ZEMBRIX_ACCESS_TOKEN", nullptr};
  test::ScopedEnv tavily_key{"TAVILY_API_KEY", nullptr};
  kiv::testing::FakeHttpServer server;
  std::shared_ptr<kiv::testing::ScriptedAccountProvider> account = std::make_shared<kiv::testing::ScriptedAccountProvider>();
  // The hosted backend's address is not among these settings. Tests that use it set
  // ZEMBRIX_API_BASE themselves.
  WebServices services = [this] {
    WebServices s;
    s.client = http::Client();
    s.accounts.account = account;
    s.settings.tavily_base = server.base_url();
    s.settings.search_page_base = server.base_url() + "/";
    s.settings.site_url = "https://kiv.example";
    return s;
  }();

  // The query is fixed so that tests can compare whole request bodies and targets. Without `n` the
  // search uses its default count.
  WebResult<SearchResponse> search(std::optional<std::uint32_t> n = std::nullopt) {
    return kiv::testing::run(web_search("rust async", n, services));
  }
  WebResult<FetchResponse> fetch(std::string url) { return kiv::testing::run(fetch_page(std::move(url), services)); }
  // Permits one host and port pair, not the whole loopback address, so a second local server stays
  // refused.
  void allow_fake() { services.settings.fetch_allowed_hosts = {fmt::format("127.0.0.1:{}", server.port())}; }
};

TEST_F(WebTest, HostedSearchWhenSignedIn) {
  // The two trailing slashes must be trimmed, or the requests would miss the paths scripted below.
  test::ScopedEnv base("ZEMBRIX_API_BASE", (server.base_url() + "//").c_str());
  // With both a token and a key present, the account decides, and the hosted backend is used.
  test::ScopedEnv key("TAVILY_API_KEY", "tvly-unused");
  account->token = "tok";
  // The search takes two requests: the first yields the organization id, which becomes part of the
  // second one's path.
  server.enqueue("/api/v1/organizations/me", ScriptedReply::json(200, R"({"organizationId":"org-9"})"));
  server.enqueue("/api/v1/orgs/org-9/search",
                 ScriptedReply::json(200, R"({"results":[{"url":"https://h.example","title":"H"}]})"));
  // Asks for 50 results; the request body below shows the count lowered to 20.
  auto r = search(50);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().source, "zembrix");
  EXPECT_EQ(r.value().results.at(0).title, "H");
  const auto req = server.requests_for("/api/v1/orgs/org-9/search").at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(req.body), json::parse(R"({"query":"rust async","maxResults":20})"));

  // The second search looks the organization up again, so the id from the first one is not reused.
  server.enqueue("/api/v1/organizations/me", ScriptedReply::text(404, "gone"));
  auto failed = search();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "web search HTTP error: zembrix org lookup: HTTP 404 Not Found");
  // A failed hosted search ends there: although a key is set, Tavily is not tried.
  EXPECT_TRUE(server.requests_for("/search").empty());
}

TEST_F(WebTest, TavilyWhenAKeyIsSet) {
  test::ScopedEnv key("TAVILY_API_KEY", "tvly-1");
  account->token = "";  // an empty account token counts as not signed in
  server.enqueue("/search", ScriptedReply::json(200, R"({"results":[{"url":"https://t.example","content":"c"}]})"));
  // A count of 0 is raised to 1, as `max_results` shows below.
  auto r = search(0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().source, "tavily");
  EXPECT_EQ(r.value().results.at(0).snippet, "c");
  EXPECT_EQ(json::parse(server.requests_for("/search").at(0).body),
            json::parse(R"({"api_key":"tvly-1","query":"rust async","max_results":1,"search_depth":"basic",
                            "include_answer":false,"include_raw_content":false,"include_images":false})"));
  // Status 200 with an unreadable body is a parse error, not an HTTP error.
  server.enqueue("/search", ScriptedReply::text(200, "not json"));
  auto bad = search();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("web search parse error: tavily: ")) << bad.error().display();
  // The key never travels over plain http to a non-loopback host.
  services.settings.tavily_base = "http://192.0.2.1";
  // The refusal concerns the host, not just the scheme: the fake server also speaks plain http but
  // is on loopback, so the earlier searches could send the key.
  EXPECT_EQ(search().error().display(),
            "web search HTTP error: tavily: refusing to send a credential over plain http to 192.0.2.1 (use https)");
}

TEST_F(WebTest, SearchPageWithoutAccountOrKey) {
  // An empty key counts as no key, which leaves the search page as the backend.
  test::ScopedEnv empty("TAVILY_API_KEY", "");
  server.enqueue("/html/", ScriptedReply::text(200, result_block("https://d.example", "D"), "text/html"));
  auto r = search();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().source, "duckduckgo");
  EXPECT_EQ(r.value().results.at(0).url, "https://d.example");
  const auto req = server.requests().at(0);
  // The base ends in a slash, yet the target has no doubled one. The space in the query is sent as
  // `+`.
  EXPECT_EQ(req.target, "/html/?q=rust+async");
  // The address in the agent string comes from `site_url` in the settings.
  EXPECT_EQ(req.header("user-agent"), "Mozilla/5.0 (compatible; KIV/1.0; +https://kiv.example)");
  server.enqueue("/html/", ScriptedReply::text(503, "busy"));
  EXPECT_EQ(search().error().display(), "web search HTTP error: duckduckgo: HTTP 503 Service Unavailable");
}

TEST_F(WebTest, ASearchAnswerOverTheCapFailsTheSearch) {
  // Every search request of every backend reads its answer up to the cap, and no further.
  services.settings.max_response_bytes = 1000;
  test::ScopedEnv base("ZEMBRIX_API_BASE", server.base_url().c_str());
  // Well-formed JSON apart from its length, so the size limit is what fails the search and not the
  // parser.
  const std::string long_json = R"({"results":[],"pad":")" + std::string(5000, 'p') + R"("})";
  // The hit lies within the first 1000 bytes and only blanks follow. The search must still fail
  // instead of returning what it has read so far.
  const std::string long_page = result_block("https://d.example", "D") + std::string(5000, ' ');
  struct Case {
    // Token and key together select the backend: a token picks the hosted one, an empty token with
    // a key picks Tavily, and neither picks the search page. A null key unsets the variable.
    const char* token;
    const char* tavily;
    std::string path;
    ScriptedReply reply;
    std::string context;
  };
  // The hosted backend has two rows because it makes two requests, and each of them has to obey
  // the cap.
  const std::vector<Case> cases = {
      {"tok", nullptr, "/api/v1/organizations/me", ScriptedReply::json(200, long_json), "zembrix org lookup"},
      {"tok", nullptr, "/api/v1/orgs/org-9/search", ScriptedReply::json(200, long_json), "zembrix search"},
      {"", "tvly-1", "/search", ScriptedReply::json(200, long_json), "tavily"},
      {"", nullptr, "/html/", ScriptedReply::text(200, long_page, "text/html"), "duckduckgo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    account->token = c.token;
    test::ScopedEnv key("TAVILY_API_KEY", c.tavily);
    // To reach the oversized search answer, the lookup before it has to succeed, so it gets a
    // short reply.
    if (c.path == "/api/v1/orgs/org-9/search") {
      server.enqueue("/api/v1/organizations/me", ScriptedReply::json(200, R"({"organizationId":"org-9"})"));
    }
    server.enqueue(c.path, c.reply);
    auto r = search();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WebSearchError::Kind::http);
    // The prefix tells which request hit the limit, which separates the two hosted rows.
    EXPECT_TRUE(r.error().message().starts_with(c.context + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find("response body exceeds the limit of 1000 bytes"), std::string::npos)
        << r.error().message();
  }
  // At the cap, an answer is read whole.
  services.settings.max_response_bytes = long_page.size();
  // The cap now equals the body's length exactly, so the limit is inclusive. The last row left the
  // token empty and its key has gone out of scope, so this search goes to the search page again.
  server.enqueue("/html/", ScriptedReply::text(200, long_page, "text/html"));
  auto fits = search();
  ASSERT_TRUE(fits.ok()) << fits.error().display();
  EXPECT_EQ(fits.value().results.at(0).url, "https://d.example");
}

TEST_F(WebTest, FetchOfA404HtmlPage) {
  allow_fake();
  // The target is relative and has to be resolved against the address of the first request.
  server.enqueue("/old", ScriptedReply::redirect(302, "/missing"));
  server.enqueue("/missing",
                 ScriptedReply::text(404, "<html><title>Not  here</title><body><h1>Gone</h1><p>try\n  again</p></body>",
                                     "text/html; charset=utf-8"));
  auto r = fetch(server.url("/old"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // A 404 is still a successful fetch: the status is passed on with the page. The url is the one
  // reached after the redirect, and the title stays out of the text.
  EXPECT_EQ(r.value(), (FetchResponse{server.url("/missing"), 404, "text/html; charset=utf-8", "Not here",
                                      "Gone\ntry again"}));
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "Mozilla/5.0 (compatible; KIV/1.0; +https://kiv.example)");
}

TEST_F(WebTest, FetchOfOtherBodies) {
  allow_fake();
  server.enqueue("/doc.json", ScriptedReply::json(200, R"({"a":"b"})"));
  // Labelled as plain text but starting like HTML. The body's own look wins, so the tags are
  // removed and "x" remains.
  server.enqueue("/page.txt", ScriptedReply::text(200, "<!DOCTYPE HTML><p>x</p>", "text/plain"));
  auto json_doc = fetch(server.url("/doc.json"));
  ASSERT_TRUE(json_doc.ok());
  EXPECT_EQ(json_doc.value().text, R"({"a":"b"})");
  EXPECT_FALSE(json_doc.value().title);
  EXPECT_EQ(fetch(server.url("/page.txt")).value().text, "x");

  services.settings.fetch_max_body_bytes = 100;
  server.enqueue("/big", ScriptedReply::text(200, std::string(1000, 'b')));
  // 1000 bytes against a limit of 100 fail the fetch instead of giving a shortened page. Here the
  // error is a parse error, while a search answer over its cap is an HTTP error.
  auto big = fetch(server.url("/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().display().starts_with("web search parse error: fetch body: ")) << big.error().display();
}

TEST_F(WebTest, TheDefaultPolicyRefusesLocalAddressesAtEveryHop) {
  // A reply is waiting, so a request that got through would succeed and the test would notice it.
  server.enqueue("/secret", ScriptedReply::text(200, "internal"));
  auto refused = fetch(server.url("/secret"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("web search HTTP error: fetch: ")) << refused.error().display();
  // The refusal comes before a request is sent, not after the answer is read.
  EXPECT_TRUE(server.requests().empty());

  // An allowed first hop that redirects to another local server: the second connection is refused.
  kiv::testing::FakeHttpServer other;
  other.enqueue("/inner", ScriptedReply::text(200, "inner"));
  allow_fake();
  // The first hop is permitted by its host and port pair, but `other` listens on a different port.
  // Checking just the starting url would let this redirect through.
  server.enqueue("/hop", ScriptedReply::redirect(302, other.url("/inner")));
  auto hop = fetch(server.url("/hop"));
  ASSERT_FALSE(hop.ok());
  EXPECT_TRUE(other.requests().empty());

  // Schemes other than http and text that is no url fail in the same way as a refused address,
  // with the HTTP kind and the `fetch: ` prefix, so callers have one form to handle.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto r = fetch(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind(), WebSearchError::Kind::http) << url;
    EXPECT_TRUE(r.error().message().starts_with("fetch: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace kiv::inference
