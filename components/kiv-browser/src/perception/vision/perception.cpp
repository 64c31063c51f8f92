// Snapshots of a page: elements and their numbering, tree texts, page signals, the merge of
// recognised texts and the fingerprint.
#include "kiv/browser/perception.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::browser {

namespace {

namespace utf8 = kiv::base::utf8;
namespace diag = kiv::base::diag;

// Builds a snapshot of a page from its accessibility tree and, when a screenshot and a recogniser
// are at hand, from the text recognised in the picture. Tree nodes are filtered, turned into
// elements, sorted and only then numbered; texts and page signals are gathered from the same
// nodes. Recognised text is merged afterwards, so it can name elements but does not change their
// ids. The fingerprint is taken last, over the merged result. A failed recognition is logged and
// leaves the snapshot with what the tree gave.
bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// Plain substring search: "password" is found inside "forgot password?". Callers lower-case the
// text first, since the needles are in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Only an absent name counts; a container whose name is an empty string is kept.
bool is_nameless_container(const AxNode& node) {
  return !node.name && one_of(utf8::to_lower(node.role), {"div", "group", "generic", "section", "webarea"});
}

// The sort key of an element.
struct Position {
  bool interactive;
  double y;
  double x;
};

// Before: interactive elements first, then ascending y, then ascending x; coordinates that do
// not compare (NaN) count as equal.
bool comes_before(const Position& a, const Position& b) {
  // If either y is NaN both comparisons below are false and x decides; if x does not compare
  // either, the two count as equal.
  if (a.interactive != b.interactive) return a.interactive;
  if (a.y < b.y) return true;
  if (b.y < a.y) return false;
  return a.x < b.x;
}

// A stable bottom-up merge sort of the elements. A comparator that is not a strict weak order
// (NaN coordinates) still yields a permutation: the merge only ever reads inside its runs.
void stable_sort_elements(std::vector<PerceivedElement>& elements) {
  const std::size_t n = elements.size();
  // The sort works on small keys and a list of indices, so whole elements are moved only once the
  // final order is known.
  std::vector<Position> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = {elements[i].role.is_interactive(), elements[i].y, elements[i].x};
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<std::size_t> buffer(n);
  // Runs of length `width` are merged in pairs, and the width doubles each pass. With 5 elements
  // the passes use widths 1, 2 and 4; a last run without a partner has mid == hi and is simply
  // copied.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t left = lo;
      std::size_t right = mid;
      std::size_t out = lo;
      while (left < mid && right < hi) {
        // Only a right element strictly before the left one goes first: equal ones keep their order.
        if (comes_before(keys[order[right]], keys[order[left]])) {
          buffer[out++] = order[right++];
        } else {
          buffer[out++] = order[left++];
        }
      }
      while (left < mid) buffer[out++] = order[left++];
      while (right < hi) buffer[out++] = order[right++];
    }
    // Each pass fills the whole buffer, so after the swap `order` holds the latest result,
    // whatever the number of passes.
    order.swap(buffer);
  }
  // Position i takes the element at order[i]: follow each cycle of the permutation with swaps.
  for (std::size_t i = 0; i < n; ++i) {
    // Example with elements A, B, C and order {2, 0, 1}: swapping 0 and 2 gives C, B, A, then
    // swapping 2 and 1 gives C, A, B. Setting order[at] = at marks a place as done, so later
    // values of i skip it.
    std::size_t at = i;
    while (order[at] != i) {
      const std::size_t from = order[at];
      std::swap(elements[at], elements[from]);
      order[at] = at;
      at = from;
    }
    order[at] = at;
  }
}

std::vector<TextSpan> tree_texts(const std::vector<AxNode>& nodes) {
  std::vector<TextSpan> spans;
  for (const AxNode& node : nodes) {
    // The negated comparisons also drop NaN sizes, which `width <= 0` would let through.
    if (!node.name || !(node.width > 0) || !(node.height > 0)) continue;
    if (!one_of(utf8::to_lower(node.role), {"label", "heading", "statictext"})) continue;
    // Text from the tree gets full confidence and false as its last member; merge_recognized
    // passes true there for recognised text.
    spans.push_back(TextSpan{*node.name, node.x, node.y, node.width, node.height, 1.0f, false});
  }
  return spans;
}

// The width and height of a PNG image from its signature and IHDR chunk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes cover the signature (0-7), the chunk's length (8-11) and type (12-15), the width
  // (16-19) and the height (20-23), so the reads below stay in range.
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  if (png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return std::nullopt;
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  // The format allows 1 to 2^31 - 1 in each direction.
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
  return std::pair{width, height};
}

// Intersection over the observation's area; nullopt when that area is not positive.
std::optional<double> coverage(const PerceivedElement& e, const Observation& o) {
  // The share is of the observation, not of the control, so a short text inside a wide button
  // still counts fully. A text 100 by 20 with 70 of its width over the control gives 70 * 20 /
  // 2000 = 0.7.
  const double area = o.w * o.h;
  if (!(area > 0)) return std::nullopt;
  // An edge that does not compare (NaN) overlaps nothing: std::min and std::max would quietly
  // take the other operand.
  auto overlap = [](double a0, double a1, double b0, double b1) {
    if (std::isnan(a0) || std::isnan(a1) || std::isnan(b0) || std::isnan(b1)) return 0.0;
    const double d = std::min(a1, b1) - std::max(a0, b0);
    return d > 0 ? d : 0.0;
  };
  const double w = overlap(e.x, e.x + e.width, o.x, o.x + o.w);
  const double h = overlap(e.y, e.y + e.height, o.y, o.y + o.h);
  return w * h / area;
}

// A name of white space alone counts as no name. Disabled and zero-sized controls are never named
// by recognised text.
bool is_candidate(const PerceivedElement& e) {
  return e.role.is_interactive() && e.enabled && e.width > 0 && e.height > 0 &&
         (!e.name || utf8::trim_white_space(*e.name).empty());
}

// Recognised texts name unnamed controls they lie over (the smallest such control, the first of
// equals) or, when they name none and are new, become texts of their own.
void merge_recognized(std::vector<PerceivedElement>& elements, std::vector<TextSpan>& spans,
                      std::vector<Observation> observations) {
  // Texts already known, trimmed and lower-cased, so that "Save" in the picture does not repeat
  // "save" from the tree. The observations are only lower-cased here, as ocr_screenshot has
  // trimmed them already.
  std::unordered_set<std::string> seen;
  for (const PerceivedElement& e : elements) {
    if (e.name) seen.insert(utf8::to_lower(utf8::trim_white_space(*e.name)));
  }
  for (const TextSpan& s : spans) seen.insert(utf8::to_lower(utf8::trim_white_space(s.text)));

  for (Observation& o : observations) {
    PerceivedElement* match = nullptr;
    for (PerceivedElement& e : elements) {
      if (!is_candidate(e)) continue;
      const std::optional<double> c = coverage(e, o);
      // Written as a negation so that a NaN share is refused as well.
      if (!c || !(*c >= 0.6)) continue;
      // The strict comparison keeps the earlier element when areas are equal. The smallest control
      // is chosen because an outer one may cover the same text.
      if (!match || e.width * e.height < match->width * match->height) match = &e;
    }
    // Taken before o.text is moved into a span below.
    std::string lower = utf8::to_lower(o.text);
    if (match) {
      // With this name the element stops being a candidate, so a later observation over the same
      // control cannot replace it; that one goes to another control or becomes a span.
      match->name = o.text;
      match->provenance = {PerceptionSource::AccessibilityTree, PerceptionSource::Ocr};
      match->confidence = 0.98f;
      // Remembered so that the same words elsewhere in the picture do not also become a span.
      seen.insert(std::move(lower));
    } else if (!seen.contains(lower)) {
      spans.push_back(TextSpan{std::move(o.text), o.x, o.y, o.w, o.h, o.confidence, true});
      seen.insert(std::move(lower));
    }
  }
}

}  // namespace

std::string PerceptionError::text() const {
  return (kind == Kind::Conversion ? "Conversion failed: " : "Signal detection failed: ") + message;
}

// The element's own id is not set here, because it depends on the place after sorting; node_id is
// the link back to the tree.
PerceivedElement build_element(const AxNode& node) {
  PerceivedElement e;
  e.node_id = node.id;
  e.role = map_role(node.role);
  e.name = node.name;
  e.value = node.value;
  e.children = node.children;
  e.x = node.x;
  e.y = node.y;
  e.width = node.width;
  e.height = node.height;
  e.provenance = {PerceptionSource::AccessibilityTree};
  e.enabled = !node.disabled;
  e.focused = node.focused;
  using Kind = ElementRole::Kind;
  // Other kinds get no icon even when their name would match, so a heading called "Search" has
  // none.
  if (e.role.kind == Kind::Button || e.role.kind == Kind::Link || e.role.kind == Kind::MenuItem) {
    e.icon = icon_name_for(node.name);
  }
  // Single precision, in this order.
  float c = node.name ? 0.95f : 0.9f;
  // A visible, enabled button with a name, 100 by 30 at (10, 20), gets 0.95 + 0.02 = 0.97. A
  // hidden, disabled one without a name, 5 by 5 at the origin, gets 0.9 - 0.05 - 0.1 - 0.05 = 0.7.
  if (node.visible) c += 0.02f;
  if (node.disabled) c -= 0.05f;
  if (node.width < 10 || node.height < 10) c -= 0.1f;
  if (node.x == 0 && node.y == 0) c -= 0.05f;
  if (e.role.kind == Kind::Container || e.role.kind == Kind::Other) c -= 0.05f;
  // With the steps above the sum stays between about 0.65 and 0.97, so the clamp matters only if
  // they are changed.
  e.confidence = std::clamp(c, 0.0f, 1.0f);
  return e;
}

std::vector<PerceivedElement> assign_element_ids(double min_element_size, const std::vector<AxNode>& nodes) {
  std::vector<PerceivedElement> elements;
  elements.reserve(nodes.size());
  for (const AxNode& node : nodes) {
    // A node whose size is NaN fails the comparison and is dropped. With a minimum of 0,
    // zero-sized nodes pass.
    if (!(node.width >= min_element_size) || !(node.height >= min_element_size)) continue;
    if (is_nameless_container(node)) continue;
    elements.push_back(build_element(node));
  }
  stable_sort_elements(elements);
  // Ids are positions after the sort, so el_0 is the first interactive element by y, then x, if
  // there is one. They hold within one snapshot: a new control near the top of the page shifts
  // those after it.
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i].id = "el_" + std::to_string(i);
  return elements;
}

// Looks at every node, including those assign_element_ids drops for their size, so a tiny node can
// still set a signal. The flags are only ever raised, and a single matching node is enough.
PageSignals detect_page_signals(const std::vector<AxNode>& nodes) {
  PageSignals s;
  for (const AxNode& node : nodes) {
    const std::string role = utf8::to_lower(node.role);
    const std::string name = node.name ? utf8::to_lower(*node.name) : std::string();
    if (one_of(role, {"sheet", "dialog", "alertdialog"})) s.has_modal = true;
    if (contains_any(name, {"cookie", "consent", "accept all"})) s.has_cookie_banner = true;
    if (role == "alert" || contains_any(name, {"error", "failed"})) s.has_error = true;
    if (role == "progressbar" || contains_any(name, {"loading", "spinner"})) s.is_loading = true;
    // The first node in tree order that matches fixes the type. Within one name login is tested
    // before checkout, so "Log in to checkout" gives "login".
    if (!s.page_type) {
      if (contains_any(name, {"sign in", "log in", "password"})) {
        s.page_type = "login";
      } else if (contains_any(name, {"checkout", "payment", "place order"})) {
        s.page_type = "checkout";
      } else if (contains_any(name, {"search results", "results for"})) {
        s.page_type = "search_results";
      }
    }
  }
  return s;
}

// An unset `checked` or `expanded` is written as "none", which keeps a control that has no such
// state apart from one that is off. The text goes into the fingerprint, so changing its format
// changes the fingerprints.
std::string element_state_signature(const PerceivedElement& e) {
  auto tri = [](const std::optional<bool>& v) -> std::string_view {
    if (!v) return "none";
    return *v ? "true" : "false";
  };
  return fmt::format("en:{},fo:{},se:{},ch:{},ex:{},ro:{},rq:{}", e.enabled, e.focused, e.selected, tri(e.checked),
                     tri(e.expanded), e.readonly, e.required);
}

// Covers ids, roles, names, states, span texts and signals, but not coordinates, values or the
// URL. Scrolling or typing into a field therefore changes the hash only if it also alters one of
// those, for instance the order that gives the ids.
std::string page_fingerprint(const PerceptionSnapshot& snapshot) {
  base::Sha256 hasher;
  for (const PerceivedElement& e : snapshot.elements) {
    hasher.update(e.id);
    hasher.update(role_label(e.role));
    if (e.name) hasher.update(*e.name);
    hasher.update(element_state_signature(e));
  }
  for (const TextSpan& s : snapshot.text_spans) hasher.update(s.text);
  const PageSignals& g = snapshot.signals;
  // The score is rounded to two decimals, so 0.501 and 0.504 hash alike.
  hasher.update(fmt::format("mo:{},co:{},er:{},lo:{},sc:{:.2f},ty:{}", g.has_modal, g.has_cookie_banner, g.has_error,
                            g.is_loading, g.score, g.page_type.value_or("none")));
  return hasher.finish_hex();
}

// `screenshot` and `nodes` are borrowed and read only before the co_await. A Boost.Asio awaitable
// starts lazily, so they have to stay alive at least until the coroutine has run that far.
boost::asio::awaitable<PerceptionResult> perceive_page(double min_element_size, std::span<const std::uint8_t> screenshot,
                                                       const std::vector<AxNode>& nodes, std::string url,
                                                       Viewport viewport,
                                                       std::shared_ptr<const TextRecognizer> recognizer) {
  std::vector<PerceivedElement> elements = assign_element_ids(min_element_size, nodes);
  std::vector<TextSpan> spans = tree_texts(nodes);
  PageSignals signals = detect_page_signals(nodes);

  if (!screenshot.empty() && recognizer && recognizer->available()) {
    // The screenshot shows the viewport, and the tree's boxes are relative to it: the
    // recogniser's fractions are scaled by the screenshot's own size in CSS pixels.
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> size = png_size(screenshot);
    if (!size) {
      diag::debug(kPerceptionTarget, "OCR augmentation skipped", {{"error", "screenshot: unreadable PNG header"}});
    } else {
      // A screenshot 2560 pixels wide at scale 2 shows 1280 CSS pixels. A scale that is zero,
      // negative or not finite counts as 1, which keeps the divisions below meaningful.
      const double scale = std::isfinite(viewport.scale) && viewport.scale > 0 ? viewport.scale : 1.0;
      const double page_width = size->first / scale;
      const double page_height = size->second / scale;
      // The job works away from this coroutine, so it owns a copy of the bytes and a share of the
      // recogniser instead of borrowing from the caller.
      std::vector<std::uint8_t> png(screenshot.begin(), screenshot.end());
      auto job = [recognizer, png = std::move(png), page_width, page_height] {
        return ocr_screenshot(*recognizer, png, page_width, page_height);
      };
      // Stays empty only when running the job threw, which tells a broken task from a recogniser
      // that ran and reported an error.
      std::optional<base::Outcome<std::vector<Observation>>> recognized;
      std::string join_failure;
      try {
        auto result = co_await base::run_blocking(std::move(job));
        recognized.emplace(std::move(result));
      } catch (const std::exception& e) {
        join_failure = e.what();
      } catch (...) {
        join_failure = "unknown failure";
      }
      if (!recognized) {
        diag::debug(kPerceptionTarget, "OCR task join failed", {{"error", join_failure}});
      } else if (!recognized->ok()) {
        diag::debug(kPerceptionTarget, "OCR augmentation skipped", {{"error", recognized->error()}});
      } else {
        merge_recognized(elements, spans, std::move(*recognized).value());
      }
    }
  }

  PerceptionSnapshot snapshot;
  snapshot.id = json::uuid_v4();
  snapshot.url = std::move(url);
  snapshot.elements = std::move(elements);
  snapshot.text_spans = std::move(spans);
  snapshot.signals = std::move(signals);
  snapshot.viewport = viewport;
  snapshot.captured_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::real_clock().system_now());
  // Reads the snapshot's elements, spans and signals, so it has to come after they are moved in
  // and after the merge.
  snapshot.fingerprint = page_fingerprint(snapshot);
  co_return snapshot;
}

}  // namespace kiv::browser
