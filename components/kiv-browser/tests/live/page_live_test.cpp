// The page operations on the real browser: the accessibility tree and input on a small form,
// cookies and headers as the loopback server receives them, local storage against the live page,
// and a screenshot of the viewport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "live/live_browser.hpp"

namespace kiv::browser {
namespace page_live_test {

using json::Value;
using namespace std::chrono_literals;

// Holds one target for each kind of input the form test sends. The button rewrites `out`, the
// field takes typed text, and the 4000px block leaves room to scroll in a 600px high page. The
// keydown listener appends "+ctrl" before "+shift", so the expected key string depends on that
// order.
constexpr const char* kForm = R"(<html><head><title>Form</title></head><body>
<div><div><button onclick="document.getElementById('out').textContent = 'Clicked once'">Press me</button></div></div>
<p id="out">not yet</p>
<input id="field" aria-label="Field">
<div style="height: 4000px">tall</div>
<script>
  document.addEventListener('keydown', (e) => {
    window.lastKey = e.key + (e.ctrlKey ? '+ctrl' : '') + (e.shiftKey ? '+shift' : '');
  });
</script>
</body></html>)";

// Returns the first node whose role and name both match exactly, case included, or null. The
// pointer reaches into `nodes`, so it dies when that vector is replaced; the tests look nodes up
// again after each new tree.
const AxNode* find_node(const std::vector<AxNode>& nodes, const std::string& role, const std::string& name) {
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const AxNode& n) { return n.role == role && n.name == name; });
  return it == nodes.end() ? nullptr : &*it;
}

TEST_F(LiveBrowserTest, TreeClicksTypingKeysAndScrollingOnAForm) {
  server_.enqueue("/form", html(kForm));
  auto session = launch();
  ASSERT_TRUE(session);
  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/form"))));

  // Ids resolve through a cache that fetching a tree fills, so a click before the first fetch is
  // refused, whatever the id.
  auto early = kiv::testing::run(session->click_element("ax_1"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "Element not found: No cached BackendNodeId for 'ax_1'. Call get_accessibility_tree() first.");

  auto tree = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().text();
  const auto& nodes = tree.value();
  std::set<std::string> ids;
  // `insert` reports false in `second` for an id already present, so a duplicate fails here under
  // its own id.
  for (const AxNode& n : nodes) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
  std::size_t references = 0;
  for (const AxNode& n : nodes) {
    for (const std::string& child : n.children) {
      EXPECT_TRUE(ids.contains(child)) << n.id << " names " << child;
      ++references;
    }
  }
  // Ten nodes need at least nine child references. An empty tree fails too: 0 - 1 wraps to the
  // largest `size_t`.
  EXPECT_GE(references, nodes.size() - 1);  // a tree: every node but the root is someone's child
  const AxNode* button = find_node(nodes, "button", "Press me");
  ASSERT_NE(button, nullptr);
  EXPECT_GT(button->width, 0);
  EXPECT_GT(button->height, 0);
  ASSERT_NE(find_node(nodes, "textbox", "Field"), nullptr);

  // Both tree conditions meet and time out.
  EXPECT_TRUE(kiv::testing::run(session->wait_for(WaitCondition::element_with_name("press ME", "Button"), 0)).value());
  // The paragraph still reads "not yet" and the awaited words exist only in the onclick attribute,
  // so this wait must run out. It has to come before the click, which would satisfy it.
  EXPECT_FALSE(kiv::testing::run(session->wait_for(WaitCondition::a11y_contains_text("clicked once"), 300)).value());

  // The ids of the wait's tree are the ones in the cache now.
  tree = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree);
  ASSERT_TRUE(kiv::testing::run(session->click_element(find_node(tree.value(), "button", "Press me")->id)));
  // The capitals differ from the page's "Clicked once" on purpose: the match ignores case. Waiting
  // here also gives the click time to take effect before the paragraph is read directly.
  EXPECT_TRUE(kiv::testing::run(session->wait_for(WaitCondition::a11y_contains_text("CLICKED once"), 10'000)).value());
  EXPECT_EQ(evaluate(*session, "document.getElementById('out').textContent"), Value("Clicked once"));

  tree = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree);
  const AxNode* field = find_node(tree.value(), "textbox", "Field");
  ASSERT_NE(field, nullptr);
  // "é" takes two bytes in UTF-8, so the typed text must arrive as characters, not bytes.
  ASSERT_TRUE(kiv::testing::run(session->type_into_element(field->id, "é7")));
  EXPECT_EQ(evaluate(*session, "document.getElementById('field').value"), Value("é7"));

  // `lastKey` keeps only the latest keydown, so it is read right after this press. Both modifiers
  // must be set on the Enter event itself for the two suffixes to appear.
  ASSERT_TRUE(kiv::testing::run(session->press_key("Enter", {KeyModifier::Control, KeyModifier::Shift})));
  EXPECT_EQ(evaluate(*session, "window.lastKey"), Value("Enter+ctrl+shift"));

  ASSERT_TRUE(kiv::testing::run(session->scroll_by(300)));
  // Polled because the scroll may land after the call returns; a missing number counts as 0,
  // meaning not scrolled yet.
  EXPECT_TRUE(kiv::testing::eventually([&] { return evaluate(*session, "window.scrollY").get_f64().value_or(0) > 0; }, 10s));
  kiv::testing::run(session->close_browser());
}

// The value of the header `name` in the last request for `path`.
std::optional<std::string> last_header(const kiv::testing::FakeHttpServer& server, std::string_view path, std::string_view name) {
  const auto requests = server.requests_for(path);
  // `back()` on an empty vector is undefined, so a path that was never requested yields no value.
  if (requests.empty()) return std::nullopt;
  return requests.back().header(name);
}

// Cookies and headers are set while "/" is open and show up only in a later request, so the checks
// read what the server received for "/next".
TEST_F(LiveBrowserTest, CookiesHeadersAndScreenshotOnALoopbackPage) {
  server_.enqueue("/", html("<html><head><title>Home</title></head><body><p>home</p></body></html>"));
  server_.enqueue("/next", html("<html><body>next</body></html>"));
  auto session = launch();
  ASSERT_TRUE(session);
  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/"))));

  CookieParam kept{.name = "kept", .value = "1", .domain = "127.0.0.1", .path = "/"};
  CookieParam refused{.name = "bad;name", .value = "2", .domain = "127.0.0.1", .path = "/"};
  CookieParam never{.name = "never", .value = "3", .domain = "127.0.0.1", .path = "/"};
  // The list is applied in order and stops at the first failure: `kept` is stored, the name with a
  // semicolon is refused, and `never` is not attempted. The Cookie header checked below shows all
  // three outcomes.
  auto set = kiv::testing::run(session->set_cookies({kept, refused, never}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "Platform internal error: set_cookie failed: Invalid cookie fields");
  ASSERT_TRUE(kiv::testing::run(session->set_cookies({{.name = "session", .value = "abc", .domain = "127.0.0.1", .path = "/"}})));

  // The repeated name checks that the last value wins: the server must see "3", not "1".
  ASSERT_TRUE(kiv::testing::run(session->set_extra_headers({{"X-Kiv-One", "1"}, {"X-Kiv-Two", "2"}, {"X-Kiv-One", "3"}})));
  // A space is not valid in a header name. The refused call must leave the earlier headers in
  // force, which the "/next" request confirms.
  auto bad_header = kiv::testing::run(session->set_extra_headers({{"Bad Name", "x"}}));
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().text(), "Platform internal error: set_extra_headers failed: Invalid header name");

  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/next"))));
  const auto cookies = last_header(server_, "/next", "Cookie");
  ASSERT_TRUE(cookies);
  EXPECT_NE(cookies->find("kept=1"), std::string::npos) << *cookies;
  EXPECT_NE(cookies->find("session=abc"), std::string::npos) << *cookies;
  EXPECT_EQ(cookies->find("never"), std::string::npos) << *cookies;
  EXPECT_EQ(last_header(server_, "/next", "X-Kiv-One"), "3");
  EXPECT_EQ(last_header(server_, "/next", "X-Kiv-Two"), "2");

  auto shot = kiv::testing::run(session->capture_screenshot());
  ASSERT_TRUE(shot) << shot.error().text();
  const auto& png = shot.value();
  // Eight signature bytes, four of chunk length, four of chunk type, then width and height at four
  // each make 24. Stopping here keeps the reads up to index 23 in bounds.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores integers high byte first: 0, 0, 3, 32 gives 3 * 256 + 32 = 800. Each byte is
  // widened before shifting, since a plain `int` could overflow at 24 bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           std::uint32_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 800u);  // the header chunk's width and height
  EXPECT_EQ(be32(20), 600u);
  kiv::testing::run(session->close_browser());
}

TEST_F(LiveBrowserTest, LocalStorageIsWrittenOnlyWhereTheLivePageIs) {
  // A second server has its own port, and a different port is a different origin.
  kiv::testing::FakeHttpServer other;
  other.enqueue("/", html("<html><body><p>elsewhere</p></body></html>"));
  const std::string elsewhere = other.url("/");
  const std::string origin = fmt::format("http://localhost:{}", server_.port());
  server_.enqueue("/app/start", html(fmt::format(R"(<html><body><a href="{}">Leave the site</a></body></html>)", elsewhere)));
  auto session = launch();
  ASSERT_TRUE(session);

  // On the blank page nothing is checked; the browser itself refuses storage there.
  auto blank = kiv::testing::run(session->set_local_storage("http://127.0.0.1:1", {{"k", "v"}}));
  // A blank page has an opaque origin, for which browsers deny localStorage.
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().text().starts_with("Platform internal error: localStorage.setItem failed: SecurityError"))
      << blank.error().text();

  const std::string start = origin + "/app/start";
  ASSERT_TRUE(kiv::testing::run(session->navigate(start)));
  // A raw quote or line break would end a JavaScript string literal early, so this key works only
  // if it is escaped on the way in.
  const std::string key = "quote\"and\nbreak";
  // Only scheme, host and port count: the page is at /app/start, yet /another/path is accepted.
  ASSERT_TRUE(kiv::testing::run(session->set_local_storage(origin + "/another/path", {{key, "välue"}, {"plain", "1"}})));
  std::string read;
  json::append_quoted(read, key);
  EXPECT_EQ(evaluate(*session, "localStorage.getItem(" + read + ")"), Value("välue"));
  EXPECT_EQ(evaluate(*session, "localStorage.getItem('plain')"), Value("1"));

  // The host is compared as written, so capitals are refused although they name the same host.
  auto upper = kiv::testing::run(session->set_local_storage(fmt::format("http://LOCALHOST:{}", server_.port()), {{"k", "v"}}));
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().message.starts_with("set_local_storage: page must be at origin 'http://LOCALHOST:"))
      << upper.error().text();

  // A click takes the page to another port; the URL cache still names the first page.
  auto tree = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree);
  const AxNode* link = find_node(tree.value(), "link", "Leave the site");
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(kiv::testing::run(session->click_element(link->id)));
  // The address is polled first, because the old document is already "complete" and would satisfy
  // the readyState check at once.
  ASSERT_TRUE(kiv::testing::eventually([&] { return evaluate(*session, "location.href") == Value(elsewhere); }, 15s));
  ASSERT_TRUE(kiv::testing::eventually([&] { return evaluate(*session, "document.readyState") == Value("complete"); }, 15s));
  EXPECT_EQ(session->current_url().value(), start);
  // `origin` still matches the cached URL, so a refusal here shows that the live page's address
  // decides.
  auto moved = kiv::testing::run(session->set_local_storage(origin, {{"secret", "s"}}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message,
            fmt::format("set_local_storage: page must be at origin '{}' first (currently '{}'). Add a `navigate` op before "
                        "set_local_storage, or call set_local_storage before any navigate (pre-page state).",
                        origin, elsewhere));
  // The refused entry must not have landed in the other site's storage either.
  EXPECT_EQ(evaluate(*session, "localStorage.length"), Value(0));
  kiv::testing::run(session->close_browser());
}

}  // namespace
}  // namespace kiv::browser
