// The accessibility tree of the session's page and the input operations that act on its nodes:
// clicks, typing, key presses and scrolling.
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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

using JsonKind = json::Reader::Kind;

// One node of a tree reply, as much of it as the tree read uses. The reply is read where it lies
// in the received text (DevToolsConnection::send_batch), so a large page's reply is not built as a
// whole value first; each member counts as a parsed value would hold it: the last of repeated
// members, and one of another kind as absent.
struct ProtocolNode {
  std::optional<std::string> id;  // the protocol's node id
  bool ignored = false;
  std::optional<std::int64_t> backend;  // the DOM node
  std::optional<std::string> role;      // the text `value` of the role, name and value objects
  std::optional<std::string> name;
  std::optional<std::string> value;
  // Those of the node's child ids that are ids: ProtocolTree::child_ids[children, children + count).
  std::size_t children = 0;
  std::size_t count = 0;
};

// A reply's nodes in protocol order and their child ids, one node's after another; both kept in
// blocks, so that a long list grows without being moved and a node costs no allocation of its own.
struct ProtocolTree {
  std::deque<ProtocolNode> nodes;
  std::deque<std::string> child_ids;
};

// A protocol node id as text (the protocol sends strings; integers are taken too).
std::optional<std::string> read_node_id(json::Reader& r) {
  if (r.peek() == JsonKind::string) return r.read_string();
  if (r.peek() == JsonKind::number) {
    json::Value number;
    r.read_value(number);
    if (const auto id = number.get_i64()) return std::to_string(*id);
    return std::nullopt;
  }
  r.skip_value();
  return std::nullopt;
}

// The text `value` of a protocol value object ({"type": ..., "value": ...}).
std::optional<std::string> read_text_value(json::Reader& r) {
  if (r.peek() != JsonKind::object) {
    r.skip_value();
    return std::nullopt;
  }
  std::optional<std::string> text;
  std::string key;
  r.begin_object("an object");
  while (r.next_key(key)) {
    if (key == "value" && r.peek() == JsonKind::string) {
      text = r.read_string();
    } else {
      if (key == "value") text.reset();
      r.skip_value();
    }
  }
  return text;
}

void read_node(json::Reader& r, ProtocolTree& tree) {
  ProtocolNode& node = tree.nodes.emplace_back();
  if (r.peek() != JsonKind::object) {
    r.skip_value();
    return;
  }
  std::string key;
  r.begin_object("an object");
  while (r.next_key(key)) {
    if (key == "nodeId") {
      node.id = read_node_id(r);
    } else if (key == "ignored") {
      node.ignored = false;
      if (r.peek() == JsonKind::boolean) {
        node.ignored = r.read_bool();
      } else {
        r.skip_value();
      }
    } else if (key == "backendDOMNodeId") {
      node.backend.reset();
      if (r.peek() == JsonKind::number) {
        json::Value number;
        r.read_value(number);
        node.backend = number.get_i64();
      } else {
        r.skip_value();
      }
    } else if (key == "role") {
      node.role = read_text_value(r);
    } else if (key == "name") {
      node.name = read_text_value(r);
    } else if (key == "value") {
      node.value = read_text_value(r);
    } else if (key == "childIds") {
      // A repeated list replaces the one before (whose ids stay behind, unused).
      node.children = tree.child_ids.size();
      node.count = 0;
      if (r.peek() != JsonKind::array) {
        r.skip_value();
        continue;
      }
      r.begin_array("a sequence");
      while (r.next_element()) {
        if (auto id = read_node_id(r)) {
          tree.child_ids.push_back(std::move(*id));
          ++node.count;
        }
      }
    } else {
      r.skip_value();
    }
  }
}

// The node list of a tree reply's result (an object); nothing when it has none.
std::optional<ProtocolTree> read_node_list(json::Reader& r) {
  std::optional<ProtocolTree> tree;
  std::string key;
  r.begin_object("an object");
  while (r.next_key(key)) {
    if (key != "nodes") {
      r.skip_value();
      continue;
    }
    tree.reset();
    if (r.peek() != JsonKind::array) {
      r.skip_value();
      continue;
    }
    tree.emplace();
    r.begin_array("a sequence");
    while (r.next_element()) read_node(r, *tree);
  }
  return tree;
}

// The node list of one tree reply, with each protocol node id's position.
class NodeList {
 public:
  explicit NodeList(const ProtocolTree& tree) : tree_(tree), met_in_(tree.nodes.size(), 0) {
    // An open-addressing table of the ids, at most half full; an id keeps its first position.
    std::size_t size = 16;
    while (size < 2 * tree.nodes.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      if (!tree.nodes[i].id) continue;
      std::size_t& slot = slots_[slot_of(*tree.nodes[i].id)];
      if (slot == 0) slot = i + 1;
    }
  }

  // The ids of node i's children as positions of this list. The browser's child ids name nodes
  // by its own ids, not by position, so each is looked up; ids the reply lacks are dropped, and
  // an ignored child (left out of the result) stands for its own children, so that every id
  // names a node of the result. A node is taken once: the first time the walk meets it, which
  // also stops cycles.
  std::vector<std::string> children(std::size_t i) const {
    std::vector<std::string> out;
    ++walk_;
    met_in_[i] = walk_;
    // The child lists being walked, the innermost last: an ignored child's list is walked whole
    // in its place, before the child's next sibling. The chain of ignored nodes under a node can
    // be as long as the reply, so the walk keeps its own stack.
    stack_.clear();
    stack_.push_back({tree_.nodes[i].children, tree_.nodes[i].count});
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.left == 0) {
        stack_.pop_back();
        continue;
      }
      const std::string& id = tree_.child_ids[level.next++];
      --level.left;
      const std::optional<std::size_t> child = position(id);
      if (!child || met_in_[*child] == walk_) continue;
      met_in_[*child] = walk_;
      const ProtocolNode& node = tree_.nodes[*child];
      if (node.ignored) {
        stack_.push_back({node.children, node.count});
      } else {
        out.push_back(fmt::format("ax_{}", *child));
      }
    }
    return out;
  }

 private:
  struct Level {
    std::size_t next;  // in child_ids
    std::size_t left;
  };

  // The slot of `id`: the one holding it (its position + 1), or the empty one where it would go.
  std::size_t slot_of(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(id) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0 || *tree_.nodes[slots_[at] - 1].id == id) return at;
    }
  }

  std::optional<std::size_t> position(std::string_view id) const {
    const std::size_t slot = slots_[slot_of(id)];
    if (slot == 0) return std::nullopt;
    return slot - 1;
  }

  const ProtocolTree& tree_;
  std::vector<std::size_t> slots_;  // position + 1 of a node with an id, 0 for none
  // Reused by every walk: the walk that last met each node, and the stack.
  mutable std::vector<std::uint64_t> met_in_;
  mutable std::uint64_t walk_ = 0;
  mutable std::vector<Level> stack_;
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
                                                         std::string prefix, devtools::Members kept) {
  std::optional<std::string> failure;
  try {
    co_return co_await page->execute(std::move(method), std::move(params), std::move(kept));
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  co_return BrowserError{kind, prefix + *failure};
}

asio::awaitable<BrowserResult<std::vector<AxNode>>> ChromiumSession::get_accessibility_tree() {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  co_return co_await accessibility_tree_of(std::move(page).value());
}

asio::awaitable<BrowserResult<std::vector<AxNode>>> ChromiumSession::accessibility_tree_of(
    std::shared_ptr<devtools::Page> page) {
  auto state = state_;
  // The reply is read as it is taken from the connection, into the little of it the read uses.
  auto list = std::make_shared<std::optional<ProtocolTree>>();
  devtools::DevToolsConnection::BatchTaker take = [list](std::size_t, json::Reader& result) {
    *list = read_node_list(result);
  };
  std::vector<json::Value> params;
  params.push_back(json::Value::object());
  const auto failures = co_await page->execute_batch("Accessibility.getFullAXTree", std::move(params), std::move(take));
  if (failures[0]) co_return BrowserError{BrowserError::Kind::AccessibilityTreeFailed, failures[0]->what()};
  cache_url_of(*page);
  if (!*list) {
    co_return BrowserError{BrowserError::Kind::AccessibilityTreeFailed, "Malformed reply: no node list"};
  }
  const std::deque<ProtocolNode>& protocol_nodes = (*list)->nodes;
  const NodeList nodes(**list);

  std::unordered_map<std::string, std::int64_t> cache;
  std::vector<AxNode> out;
  std::vector<std::size_t> boxed;  // indexes into `out` of the nodes with a DOM node
  auto work = std::make_shared<BoxWork>();
  for (std::size_t i = 0; i < protocol_nodes.size(); ++i) {
    const ProtocolNode& node = protocol_nodes[i];
    if (node.ignored) continue;
    AxNode ax;
    ax.id = fmt::format("ax_{}", i);
    if (node.backend) {
      cache.emplace(ax.id, *node.backend);
      boxed.push_back(out.size());
      work->backend_ids.push_back(*node.backend);
    }
    ax.role = node.role ? *node.role : "unknown";
    if (node.name && !node.name->empty()) ax.name = node.name;
    if (node.value && !node.value->empty()) ax.value = node.value;
    ax.children = nodes.children(i);
    out.push_back(std::move(ax));
  }

  work->quads.resize(work->backend_ids.size());
  co_await query_boxes(page, work, state->settings.box_queries_in_flight);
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
  devtools::Members quad_members{"model.content"};
  auto reply = co_await page_command(page.value(), "DOM.getBoxModel", std::move(params),
                                     BrowserError::Kind::ElementNotFound, "DOM.getBoxModel failed: ",
                                     std::move(quad_members));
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
