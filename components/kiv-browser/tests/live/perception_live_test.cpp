// Perception of a real page: the tree, the URL and a screenshot of a scrolled loopback page,
// recognition scripted over the screenshot, the rendered text, and a cited id acted on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kiv/browser/perception.hpp"
#include "kiv/browser/recognition_client.hpp"
#include "kiv/testing/async.hpp"
#include "live/live_browser.hpp"
#include "perception_fixtures.hpp"

namespace kiv::browser {
namespace perception_live_test {

using namespace std::chrono_literals;

// A long page whose only nameless control sits far below the first screen.
constexpr const char* kShop = R"(<html><head><title>Shop</title></head><body style="margin:0">
<h1>Sign in to continue</h1>
<a href="#help">Help</a>
<div style="height: 2400px">spacer</div>
<button id="pic" style="width: 120px; height: 40px" onclick="document.title = 'picked'"></button>
<div style="height: 2400px"></div>
</body></html>)";

TEST_F(LiveBrowserTest, PerceivesAndRendersAScrolledLoopbackPage) {
  server_.enqueue("/shop", html(kShop));
  auto session = launch();
  ASSERT_TRUE(session);
  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/shop"))));
  evaluate(*session, "document.getElementById('pic').scrollIntoView({block: 'center'})");
  ASSERT_TRUE(kiv::testing::eventually([&] { return evaluate(*session, "window.scrollY").get_f64().value_or(0) > 1000; }, 10s));

  auto tree = kiv::testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().text();
  const std::vector<AxNode>& nodes = tree.value();
  auto unnamed_button = std::find_if(nodes.begin(), nodes.end(), [](const AxNode& n) { return n.role == "button" && !n.name; });
  ASSERT_NE(unnamed_button, nodes.end());
  // Boxes are relative to the viewport: the button is on screen now.
  ASSERT_GT(unnamed_button->y, 0);
  ASSERT_LT(unnamed_button->y + unnamed_button->height, 600);

  auto shot = kiv::testing::run(session->capture_screenshot());
  ASSERT_TRUE(shot) << shot.error().text();
  const BrowserResult<std::string> url = session->current_url();
  ASSERT_TRUE(url);

  // The recogniser reads "Buy now" where the button is drawn on the 800 x 600 screenshot.
  auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Observation>{
      observed("Buy now", unnamed_button->x + 10, unnamed_button->y + 5, 100, 30, 800, 600, 0.9f),
      observed("Free delivery", 300, 20, 200, 20, 800, 600, 0.8f),
  });
  const Viewport viewport{session->viewport_width(), session->viewport_height(), 1.0};
  auto perceived = kiv::testing::run(perceive_page(1.0, shot.value(), nodes, url.value(), viewport, recognizer));
  ASSERT_TRUE(perceived) << perceived.error().text();
  const PerceptionSnapshot& snapshot = perceived.value();

  const std::vector<RecognizerCall> calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].content, std::string(shot.value().begin(), shot.value().end()));
  EXPECT_EQ(snapshot.url, server_.url("/shop"));
  EXPECT_EQ(snapshot.signals.page_type, "login");

  auto named = std::find_if(snapshot.elements.begin(), snapshot.elements.end(),
                            [&](const PerceivedElement& e) { return e.node_id == unnamed_button->id; });
  ASSERT_NE(named, snapshot.elements.end());
  EXPECT_EQ(named->name, "Buy now");
  EXPECT_EQ(named->provenance.back(), PerceptionSource::Ocr);
  EXPECT_TRUE(std::any_of(snapshot.text_spans.begin(), snapshot.text_spans.end(),
                          [](const TextSpan& t) { return t.from_ocr && t.text == "Free delivery"; }));

  const std::string text = render_perception_text(snapshot);
  EXPECT_NE(text.find("## Visible Text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  (text) Sign in to continue\n"), std::string::npos) << text;
  EXPECT_NE(text.find("link \"Help\"\n"), std::string::npos) << text;
  const std::string line = "[" + named->id + "] button \"Buy now\"\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;

  // The cited id leads back to the node, and acting on it reaches the page.
  const PerceivedElement* cited = find_element_by_id(snapshot, named->id);
  ASSERT_NE(cited, nullptr);
  ASSERT_TRUE(kiv::testing::run(session->click_element(cited->node_id)));
  EXPECT_TRUE(kiv::testing::eventually([&] { return evaluate(*session, "document.title") == json::Value("picked"); }, 10s));
  kiv::testing::run(session->close_browser());
}

// A button whose only content is text drawn on a canvas: the tree gives it no name.
constexpr const char* kCanvasButton = R"(<html><head><title>Basket</title></head><body style="margin:40px">
<h1>Your basket</h1>
<button id="go" style="padding:0;border:0;background:#fff" onclick="document.title = 'paid'">
<canvas id="c" width="240" height="60"></canvas></button>
<script>
const g = document.getElementById('c').getContext('2d');
g.fillStyle = '#fff'; g.fillRect(0, 0, 240, 60);
g.fillStyle = '#000'; g.font = 'bold 36px sans-serif'; g.textBaseline = 'middle';
g.fillText('Checkout', 20, 30);
</script></body></html>)";

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png.at(at)} << 24) | (std::uint32_t{png.at(at + 1)} << 16) |
           (std::uint32_t{png.at(at + 2)} << 8) | std::uint32_t{png.at(at + 3)};
  };
  return {be32(16), be32(20)};
}

// On a display of any scale the page is drawn one pixel per CSS pixel, the ratio perception
// computes the recognised boxes with, so the recognised text lands on its button.
TEST_F(LiveBrowserTest, RecognisedCanvasTextNamesItsButton) {
  server_.enqueue("/basket", html(kCanvasButton));
  for (const char* display_scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("display scale ") + display_scale);
    auto session = launch({.extra_args = {std::string("--force-device-scale-factor=") + display_scale}});
    ASSERT_TRUE(session);
    ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/basket"))));
    EXPECT_EQ(evaluate(*session, "window.devicePixelRatio").get_f64().value_or(0), 1.0);
    auto tree = kiv::testing::run(session->get_accessibility_tree());
    ASSERT_TRUE(tree) << tree.error().text();
    const std::vector<AxNode>& nodes = tree.value();
    auto button = std::find_if(nodes.begin(), nodes.end(), [](const AxNode& n) { return n.role == "button"; });
    ASSERT_NE(button, nodes.end());
    ASSERT_TRUE(!button->name || button->name->empty()) << *button->name;

    auto shot = kiv::testing::run(session->capture_screenshot());
    ASSERT_TRUE(shot) << shot.error().text();
    EXPECT_EQ(png_size(shot.value()), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
    const BrowserResult<std::string> url = session->current_url();
    ASSERT_TRUE(url);
    const Viewport viewport{session->viewport_width(), session->viewport_height(), 1.0};
    auto perceived = kiv::testing::run(perceive_page(1.0, shot.value(), nodes, url.value(), viewport, make_text_recognizer()));
    ASSERT_TRUE(perceived) << perceived.error().text();
    const PerceptionSnapshot& snapshot = perceived.value();
    auto named = std::find_if(snapshot.elements.begin(), snapshot.elements.end(),
                              [&](const PerceivedElement& e) { return e.node_id == button->id; });
    ASSERT_NE(named, snapshot.elements.end());
    ASSERT_TRUE(named->name);
    EXPECT_EQ(*named->name, "Checkout");
    EXPECT_EQ(named->provenance.back(), PerceptionSource::Ocr);
    const std::string text = render_perception_text(snapshot);
    EXPECT_NE(text.find("[" + named->id + "] button \"Checkout\"\n"), std::string::npos) << text;
    kiv::testing::run(session->close_browser());
  }
}

}  // namespace
}  // namespace kiv::browser
