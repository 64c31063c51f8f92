// The accessibility tree of the session's page and the input operations that act on its nodes:
// clicks, typing, key presses and scrolling.
#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "chromium/session_state.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

namespace asio = boost::asio;

namespace {

using Quad = std::array<double, 8>;

// The first 8 numbers of the reply's content quad, or nothing when it has fewer.
std::optional<Quad> content_quad(const json::Value& reply) {
  const json::Array* content = reply["model"]["content"].get_array();
  if (content == nullptr || content->size() < 8) return std::nullopt;
  Quad quad{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto number = (*content)[i].get_f64();
    if (!number) return std::nullopt;
    quad[i] = *number;
  }
  return quad;
}

// The same quad read where a box-model result lies (any shape of result is read, a missing or
// short quad is nothing); repeated members count as the last of them, as in a parsed value.
std::optional<Quad> read_content_quad(json::Reader& r) {
  using Kind = json::Reader::Kind;
  std::optional<Quad> quad;
  std::string key;
  r.begin_object("an object");
  while (r.next_key(key)) {
    if (key != "model") {
      r.skip_value();
      continue;
    }
    quad.reset();
    if (r.peek() != Kind::object) {
      r.skip_value();
      continue;
    }
    r.begin_object("an object");
    while (r.next_key(key)) {
      if (key != "content") {
        r.skip_value();
        continue;
      }
      quad.reset();
      if (r.peek() != Kind::array) {
        r.skip_value();
        continue;
      }
      Quad numbers{};
      std::size_t count = 0;
      bool all_numbers = true;
      r.begin_array("a sequence");
      while (r.next_element()) {
        if (count < numbers.size() && all_numbers && r.peek() == Kind::number) {
          numbers[count++] = r.read_f64("f64");
        } else {
          if (count < numbers.size()) all_numbers = false;
          r.skip_value();
        }
      }
      if (all_numbers && count == numbers.size()) quad = numbers;
    }
  }
  return quad;
}

// The text `value` of a protocol value object ({"type": ..., "value": ...}).
const std::string* text_value(const json::Value& node, std::string_view field) {
  return node[field]["value"].get_string();
}

// A protocol node id as text (the protocol sends strings; integers are taken too).
std::optional<std::string> node_id_text(const json::Value& id) {
  if (const auto* text = id.get_string()) return *text;
  if (const auto number = id.get_i64()) return std::to_string(*number);
  return std::nullopt;
}

// The node list of one tree reply, with each protocol node id's position.
struct NodeList {
  const json::Array& nodes;
  std::unordered_map<std::string, std::size_t> position;

  explicit NodeList(const json::Array& list) : nodes(list) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (auto id = node_id_text(nodes[i]["nodeId"])) position.emplace(std::move(*id), i);
    }
  }

  bool ignored(std::size_t i) const {
    const bool* flag = nodes[i]["ignored"].get_bool();
    return flag != nullptr && *flag;
  }

  // The ids of node i's children as positions of this list. The browser's child ids name nodes
  // by its own ids, not by position, so each is looked up; ids the reply lacks are dropped, and
  // an ignored child (left out of the result) stands for its own children, so that every id
  // names a node of the result.
  std::vector<std::string> children(std::size_t i) const {
    std::vector<std::string> out;
    std::unordered_set<std::size_t> seen{i};
    append_children(i, out, seen);
    return out;
  }

 private:
  void append_children(std::size_t i, std::vector<std::string>& out, std::unordered_set<std::size_t>& seen) const {
    const json::Array* ids = nodes[i]["childIds"].get_array();
    if (ids == nullptr) return;
    for (const json::Value& child : *ids) {
      auto id = node_id_text(child);
      if (!id) continue;
      auto it = position.find(*id);
      if (it == position.end() || !seen.insert(it->second).second) continue;
      if (ignored(it->second)) {
        append_children(it->second, out, seen);
      } else {
        out.push_back(fmt::format("ax_{}", it->second));
      }
    }
  }
};

// The box-model queries of one tree read, answered in any order into their own slots.
struct BoxWork {
  std::vector<std::int64_t> backend_ids;
  std::vector<std::optional<Quad>> quads;
};

// Sends the queries pipelined, at most `in_flight` at once (in node order, batch by batch); a
// failed query leaves its slot empty (the node keeps a zero box).
asio::awaitable<void> query_boxes(std::shared_ptr<devtools::Page> page, std::shared_ptr<BoxWork> work,
                                  std::size_t in_flight) {
  const std::size_t total = work->backend_ids.size();
  const std::size_t window = std::max<std::size_t>(in_flight, 1);
  for (std::size_t begin = 0; begin < total; begin += window) {
    const std::size_t end = begin + std::min(window, total - begin);
    std::vector<json::Value> params;
    params.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      params.push_back(json::Value::object({{"backendNodeId", json::Value::from_i64(work->backend_ids[i])}}));
    }
    // (Made outside the await: g++ 12 does not keep a temporary closure alive across one.)
    devtools::DevToolsConnection::BatchTaker take = [work, begin](std::size_t i, json::Reader& reply) {
      work->quads[begin + i] = read_content_quad(reply);
    };
    const auto failures = co_await page->execute_batch("DOM.getBoxModel", std::move(params), std::move(take));
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (failures[i]) work->quads[begin + i].reset();
    }
  }
}

std::string unknown_id_message(std::string_view id) {
  return fmt::format("No cached BackendNodeId for {}. Call get_accessibility_tree() first.",
                     base::utf8::quoted_excerpt(id));
}

}  // namespace

asio::awaitable<BrowserResult<json::Value>> page_command(std::shared_ptr<devtools::Page> page, std::string method,
                                                         json::Value params, BrowserError::Kind kind,
                                                         std::string prefix) {
  std::optional<std::string> failure;
  try {
    co_return co_await page->execute(std::move(method), std::move(params));
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  co_return BrowserError{kind, prefix + *failure};
}

asio::awaitable<BrowserResult<std::vector<AxNode>>> ChromiumSession::get_accessibility_tree() {
  auto state = state_;
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  auto reply = co_await page_command(page.value(), "Accessibility.getFullAXTree", json::Value::object(),
                                     BrowserError::Kind::AccessibilityTreeFailed);
  if (!reply) co_return reply.error();
  co_await refresh_url_cache();
  const json::Array* list = reply.value()["nodes"].get_array();
  if (list == nullptr) {
    co_return BrowserError{BrowserError::Kind::AccessibilityTreeFailed, "Malformed reply: no node list"};
  }
  const NodeList nodes(*list);

  std::unordered_map<std::string, std::int64_t> cache;
  std::vector<AxNode> out;
  std::vector<std::size_t> boxed;  // indexes into `out` of the nodes with a DOM node
  auto work = std::make_shared<BoxWork>();
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (nodes.ignored(i)) continue;
    const json::Value& node = (*list)[i];
    AxNode ax;
    ax.id = fmt::format("ax_{}", i);
    if (const auto backend = node["backendDOMNodeId"].get_i64()) {
      cache.emplace(ax.id, *backend);
      boxed.push_back(out.size());
      work->backend_ids.push_back(*backend);
    }
    const std::string* role = text_value(node, "role");
    ax.role = role != nullptr ? *role : "unknown";
    if (const std::string* name = text_value(node, "name"); name != nullptr && !name->empty()) ax.name = *name;
    if (const std::string* value = text_value(node, "value"); value != nullptr && !value->empty()) ax.value = *value;
    ax.children = nodes.children(i);
    out.push_back(std::move(ax));
  }

  work->quads.resize(work->backend_ids.size());
  co_await query_boxes(page.value(), work, state->settings.box_queries_in_flight);
  for (std::size_t k = 0; k < boxed.size(); ++k) {
    const auto& quad = work->quads[k];
    if (!quad) continue;
    const Quad& q = *quad;
    AxNode& ax = out[boxed[k]];
    ax.x = q[0];
    ax.y = q[1];
    ax.width = std::max(q[2] - q[0], 0.0);
    ax.height = std::max(q[5] - q[1], 0.0);
  }

  {
    std::unique_lock lock(state->ax_mu);
    state->ax_node_cache = std::move(cache);
  }
  co_return out;
}

BrowserResult<std::int64_t> ChromiumSession::resolve_backend_node_id(std::string_view element_id) const {
  std::shared_lock lock(state_->ax_mu);
  auto it = state_->ax_node_cache.find(std::string(element_id));
  if (it == state_->ax_node_cache.end()) return BrowserError::element_not_found(unknown_id_message(element_id));
  return it->second;
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::dispatch_click(double x, double y) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  static constexpr std::array<const char*, 2> kTypes = {"mousePressed", "mouseReleased"};
  for (const char* type : kTypes) {
    json::Value params = json::Value::object(
        {{"type", type}, {"x", json::Value::from_f64(x)}, {"y", json::Value::from_f64(y)}, {"button", "left"}, {"clickCount", 1}});
    auto sent = co_await page_command(page.value(), "Input.dispatchMouseEvent", std::move(params),
                                      BrowserError::Kind::InputInjectionFailed);
    if (!sent) co_return sent.error();  // no release after a failed press
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::click_element(std::string element_id) {
  auto backend = resolve_backend_node_id(element_id);
  if (!backend) co_return backend.error();
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  json::Value params = json::Value::object({{"backendNodeId", json::Value::from_i64(backend.value())}});
  auto reply = co_await page_command(page.value(), "DOM.getBoxModel", std::move(params),
                                     BrowserError::Kind::ElementNotFound, "DOM.getBoxModel failed: ");
  if (!reply) co_return reply.error();
  const auto quad = content_quad(reply.value());
  if (!quad) co_return BrowserError::platform_internal("Content quad has fewer than 8 values");
  const Quad& q = *quad;
  const double x = (q[0] + q[2] + q[4] + q[6]) * 0.25;
  const double y = (q[1] + q[3] + q[5] + q[7]) * 0.25;
  co_return co_await dispatch_click(x, y);
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::focus_node(std::int64_t backend_node_id) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  json::Value params = json::Value::object({{"backendNodeId", json::Value::from_i64(backend_node_id)}});
  auto focused = co_await page_command(page.value(), "DOM.focus", std::move(params),
                                       BrowserError::Kind::InputInjectionFailed, "DOM.focus failed: ");
  if (!focused) co_return focused.error();
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::type_text(std::string text) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  // One event per Unicode scalar value; an ill-formed byte sequence types U+FFFD.
  for (std::size_t i = 0; i < text.size();) {
    const base::utf8::Decoded decoded = base::utf8::decode(text, i);
    std::string character;
    base::utf8::append(character, decoded.code_point);
    i += decoded.length;
    json::Value params = json::Value::object({{"type", "char"}, {"text", std::move(character)}});
    auto sent = co_await page_command(page.value(), "Input.dispatchKeyEvent", std::move(params),
                                      BrowserError::Kind::InputInjectionFailed);
    if (!sent) co_return sent.error();
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::type_into_element(std::string element_id, std::string text) {
  auto backend = resolve_backend_node_id(element_id);
  if (!backend) co_return backend.error();
  auto focused = co_await focus_node(backend.value());
  if (!focused) co_return focused.error();
  co_return co_await type_text(std::move(text));
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::press_key(std::string key, std::vector<KeyModifier> modifiers) {
  const std::uint32_t bits = modifier_bits(modifiers);
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  static constexpr std::array<const char*, 2> kTypes = {"keyDown", "keyUp"};
  for (const char* type : kTypes) {
    json::Value params = json::Value::object({{"type", type}, {"key", key}, {"modifiers", bits}});
    auto sent = co_await page_command(page.value(), "Input.dispatchKeyEvent", std::move(params),
                                      BrowserError::Kind::InputInjectionFailed);
    if (!sent) co_return sent.error();  // no key-up after a failed key-down
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::scroll_by(std::int32_t delta_y) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  json::Value params = json::Value::object({{"type", "mouseWheel"},
                                            {"x", json::Value::from_f64(viewport_width_ / 2.0)},
                                            {"y", json::Value::from_f64(viewport_height_ / 2.0)},
                                            {"deltaX", json::Value::from_f64(0.0)},
                                            {"deltaY", json::Value::from_f64(static_cast<double>(delta_y))}});
  auto sent = co_await page_command(page.value(), "Input.dispatchMouseEvent", std::move(params),
                                    BrowserError::Kind::InputInjectionFailed);
  if (!sent) co_return sent.error();
  co_return Done{};
}

}  // namespace kiv::browser
