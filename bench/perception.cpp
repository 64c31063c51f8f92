// Page perception and its text rendering.
//
//   BM_Perceive/N       perceive_page (no screenshot) plus render_perception_text on a synthetic
//                       tree of N nodes; beside it, in the same run, a plain loop copying the
//                       same nodes into element records (copy_ns_per_node) and the cost of one
//                       empty block_on round (block_on_us, included in the perception figure).
//                       Reports ns_per_node and ratio_to_copy.
//   BM_ObserveShare/N   a full observe of a loopback page of N elements on the real browser
//                       (headless): the tree read, the URL, perception and rendering; reports
//                       tree_ms, perceive_ms and perception's share of the whole.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kiv/base/runtime.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace {

using kiv::browser::AxNode;
using kiv::browser::ChromiumSession;
using kiv::browser::PerceivedElement;
using kiv::browser::PerceptionSnapshot;
using kiv::browser::Viewport;
using Clock = std::chrono::steady_clock;

// Created on first use and shared by both benchmarks. The object is never deleted, so no
// destructor of it runs at process exit.
kiv::base::AsyncRuntime& runtime() {
  static auto* r = new kiv::base::AsyncRuntime();
  return *r;
}

// A tree shaped like a product listing: containers, headings, texts, buttons, links, inputs and
// images in rows of four.
std::vector<AxNode> synthetic_tree(int n) {
  std::vector<AxNode> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    AxNode node;
    node.id = "ax_" + std::to_string(i);
    node.x = (i % 4) * 200.0 + 8;
    // The integer division gives the row and the remainder above gives the column. Node 6 lands in
    // column 2 of row 1, at x = 408 and y = 32. A box of 180 by 20 in a cell of 200 by 24 leaves
    // gaps, so neighbours never overlap.
    node.y = (i / 4) * 24.0 + 8;
    node.width = 180;
    node.height = 20;
    const std::string k = std::to_string(i);
    switch (i % 10) {
      case 0: node.role = "generic"; break;
      case 1: node.role = "heading"; node.name = "Product family " + k; break;
      case 2: node.role = "StaticText"; node.name = "A short description of item " + k; break;
      case 3: node.role = "StaticText"; node.name = "$" + k + ".99"; break;
      case 4: node.role = "button"; node.name = "Add to cart " + k; break;
      case 5: node.role = "link"; node.name = "Details of item " + k; break;
      case 6: node.role = "textbox"; node.name = "Quantity"; node.value = "1"; break;
      case 7: node.role = "image"; break;
      case 8: node.role = "button"; node.name = "\u00D7"; break;
      default: node.role = "listitem"; node.name = "Item " + k; break;
    }
    // Only the generic containers get a child, namely the node right after them, so ax_10 points
    // to ax_11. The bound on i + 1 keeps a container that comes last, as with n = 11, from naming
    // a node that does not exist.
    if (i + 1 < n && i % 10 == 0) node.children = {"ax_" + std::to_string(i + 1)};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The floor: each node copied into an element record, nothing computed.
std::vector<PerceivedElement> copy_nodes(const std::vector<AxNode>& nodes) {
  std::vector<PerceivedElement> out;
  out.reserve(nodes.size());
  for (const AxNode& n : nodes) {
    PerceivedElement e;
    e.node_id = n.id;
    e.name = n.name;
    e.value = n.value;
    e.children = n.children;
    e.x = n.x;
    e.y = n.y;
    e.width = n.width;
    e.height = n.height;
    // The flag is inverted here, since the tree stores disabled and the record stores enabled. The
    // role is the one generated field that is not copied.
    e.enabled = !n.disabled;
    e.focused = n.focused;
    out.push_back(std::move(e));
  }
  return out;
}

// Times each call on its own and returns the middle sample, so a few slow rounds do not shift the
// result as they would a mean. rounds must be at least 1, because the result is read from the
// sorted samples by index; 31 rounds give index 15, the exact middle.
template <class F>
double median_ns(int rounds, F f) {
  std::vector<double> ns;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

// The nodes are taken by reference, so the caller's vector must outlive the coroutine. Both
// callers meet this by blocking until it has finished.
boost::asio::awaitable<std::string> perceive_and_render(const std::vector<AxNode>& nodes) {
  const std::vector<std::uint8_t> no_screenshot;
  const Viewport viewport{1280, 720, 1.0};
  auto snapshot = co_await kiv::browser::perceive_page(1.0, no_screenshot, nodes, "http://127.0.0.1/", viewport, nullptr);
  co_return kiv::browser::render_perception_text(snapshot.value());
}

// Finishes without suspending, so timing block_on around it shows only the cost of starting a
// coroutine and waiting for its result.
boost::asio::awaitable<int> nothing() { co_return 0; }

void BM_Perceive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<AxNode> nodes = synthetic_tree(n);
  // Both reference figures are taken before the benchmark loop, so they add nothing to the
  // iteration time that the library reports.
  const double copy_ns = median_ns(31, [&] { benchmark::DoNotOptimize(copy_nodes(nodes)); });
  const double block_on_ns = median_ns(201, [&] { benchmark::DoNotOptimize(runtime().block_on(nothing())); });
  // The loop keeps its own samples because the counters are built on the median, while the
  // library's time column is an average over the iterations.
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string text = runtime().block_on(perceive_and_render(nodes));
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    // Comes after the sample is stored, so this step and freeing the text count in the library's
    // time but not in the counters.
    benchmark::DoNotOptimize(text);
  }
  std::sort(ns.begin(), ns.end());
  const double perceive_ns = ns[ns.size() / 2];
  state.counters["nodes"] = n;
  state.counters["ns_per_node"] = perceive_ns / n;
  state.counters["copy_ns_per_node"] = copy_ns / n;
  // The numerator includes one block_on round and the denominator does not. That fixed cost weighs
  // most at 100 nodes and fades as the tree grows.
  state.counters["ratio_to_copy"] = perceive_ns / copy_ns;
  state.counters["block_on_us"] = block_on_ns / 1000.0;
}
// Wall time is used because time spent blocked in block_on would not show up in the CPU time of
// the calling thread.
BENCHMARK(BM_Perceive)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A page of n elements: headings, paragraphs, buttons, links and inputs in turn.
std::string listing_page(int n) {
  std::string body = "<html><head><title>Listing</title></head><body>";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 5) {
      case 0: body += "<h3>Product " + k + "</h3>"; break;
      case 1: body += "<p>About product " + k + "</p>"; break;
      case 2: body += "<button>Add " + k + "</button>"; break;
      // The link target is a fragment, so it refers to a place in the same page and needs no
      // second scripted reply.
      case 3: body += "<a href=\"#p" + k + "\">Details " + k + "</a>"; break;
      // An input has no text content of its own, so the aria-label supplies its accessible name.
      default: body += "<input aria-label=\"Quantity " + k + "\">"; break;
    }
  }
  return body + "</body></html>";
}

void BM_ObserveShare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static auto* pages = new kiv::testing::FakeHttpServer();
  auto reply = kiv::testing::ScriptedReply::text(200, listing_page(n), "text/html");
  reply.repeat = true;
  const std::string path = "/listing/" + std::to_string(n);
  pages->enqueue(path, reply);
  // Launching and navigating happen before the loop, so browser start-up and page load stay out of
  // all the figures.
  auto launched = runtime().block_on(ChromiumSession::launch({}));
  if (!launched) {
    state.SkipWithError(launched.error().text().c_str());
    return;
  }
  auto session = launched.value();
  if (!runtime().block_on(session->navigate(pages->url(path)))) {
    state.SkipWithError("navigation failed");
    return;
  }
  std::vector<double> tree_ms;
  std::vector<double> perceive_ms;
  std::size_t nodes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto tree = runtime().block_on(session->get_accessibility_tree());
    auto url = session->current_url();
    // Taken after the URL is read, so tree_ms covers the tree and the URL together, and before the
    // error check, so the check falls on the other side.
    const auto read = Clock::now();
    if (!tree || !url) {
      state.SkipWithError("tree read failed");
      // Leaves the loop instead of returning, so that the browser is still closed at the end.
      break;
    }
    std::string text = runtime().block_on(perceive_and_render(tree.value()));
    const auto end = Clock::now();
    benchmark::DoNotOptimize(text);
    // Counts what the browser returned, which need not equal n, since the accessibility tree has
    // its own nodes for the document and for text.
    nodes = tree.value().size();
    tree_ms.push_back(std::chrono::duration<double, std::milli>(read - start).count());
    perceive_ms.push_back(std::chrono::duration<double, std::milli>(end - read).count());
  }
  // If the first read fails there are no samples, and taking a median would index an empty vector.
  if (!tree_ms.empty()) {
    std::sort(tree_ms.begin(), tree_ms.end());
    std::sort(perceive_ms.begin(), perceive_ms.end());
    const double t = tree_ms[tree_ms.size() / 2];
    const double p = perceive_ms[perceive_ms.size() / 2];
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["tree_ms"] = t;
    state.counters["perceive_ms"] = p;
    // A share of the sum of two medians, which may come from different iterations. With t = 30 and
    // p = 10 it is 10 / 40 = 0.25.
    state.counters["perception_share"] = p / (t + p);
  }
  runtime().block_on(session->close_browser());
}
// The iteration count is fixed at five, so each median is the third of five sorted samples.
BENCHMARK(BM_ObserveShare)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
