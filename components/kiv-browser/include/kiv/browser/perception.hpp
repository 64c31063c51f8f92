// Page perception: one reading of a page's accessibility tree (and, optionally, a screenshot of
// its viewport) turned into a `PerceptionSnapshot` that a language model can read and cite:
// elements with short ids "el_{}", the tree's visible texts, a few page signals and a
// fingerprint of all of these; and the snapshot's plain-text rendering.
//
// Perception never calls the browser: the caller reads the tree (`get_accessibility_tree`), the
// URL and, when it wants text recognition, a PNG screenshot (`capture_screenshot`), and passes
// them in. With a screenshot and an available `TextRecognizer`, recognised texts name controls
// the tree leaves unnamed and add texts the tree lacks.
//
// Coordinates are CSS pixels relative to the viewport, origin at the top left, as the tree's box
// models give them. Names and values are copied as they come; lower-casing and white space are
// the Unicode rules of kiv/base/utf8.hpp.
//
// Everything here is a pure function of its arguments except `perceive_page` (a fresh snapshot
// id and the capture time) and `ocr_screenshot` (a temporary file). Snapshots are plain values,
// safe to share read-only between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/outcome.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/browser/element_vocabulary.hpp"
#include "kiv/browser/text_recognizer.hpp"
#include "kiv/browser/vision_ocr.hpp"

namespace kiv::browser {

enum class PerceptionSource : std::uint8_t { AccessibilityTree, Ocr };

struct PerceivedElement {
  std::string id;       // "el_{}": the position in the snapshot's sorted list
  std::string node_id;  // the tree node's "ax_{}" id, which input operations take
  ElementRole role;
  std::optional<std::string> name;  // recognition may fill it in
  std::optional<std::string> value;
  std::vector<std::string> children;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  float confidence = 0;  // in [0, 1]
  std::vector<PerceptionSource> provenance;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool readonly = false;
  bool required = false;
  std::optional<bool> checked;
  std::optional<bool> expanded;
  std::optional<IconKind> icon;  // buttons, links and menu items only

  bool operator==(const PerceivedElement&) const = default;
};

struct TextSpan {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  float confidence = 1.0f;  // 1.0 for tree texts
  bool from_ocr = false;
  bool operator==(const TextSpan&) const = default;
};

struct PageSignals {
  std::optional<std::string> page_type;  // "login", "checkout" or "search_results"
  float score = 0.0f;
  bool has_modal = false;
  bool has_cookie_banner = false;
  bool has_error = false;
  bool is_loading = false;
  bool operator==(const PageSignals&) const = default;
};

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Device pixels per CSS pixel of the screenshot; non-finite or non-positive values count as 1.
  double scale = 1.0;
  bool operator==(const Viewport&) const = default;
};

using CaptureTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct PerceptionSnapshot {
  std::string id;  // a random UUID version 4
  std::string url;
  std::vector<PerceivedElement> elements;  // in id order
  std::vector<TextSpan> text_spans;        // tree texts in tree order, then recognised ones
  std::string fingerprint;                 // 64 lowercase hex digits
  PageSignals signals;
  Viewport viewport;
  CaptureTime captured_at{};
  bool operator==(const PerceptionSnapshot&) const = default;
};

struct PerceptionError {
  enum class Kind { Conversion, SignalDetection };
  Kind kind = Kind::Conversion;
  std::string message;
  // "Conversion failed: {}" or "Signal detection failed: {}".
  std::string text() const;
  bool operator==(const PerceptionError&) const = default;
};

using PerceptionResult = BrowserResult<PerceptionSnapshot, PerceptionError>;

// The target of perception's diagnostics: the debug events "OCR task join failed" and "OCR
// augmentation skipped", each with the field "error".
inline constexpr std::string_view kPerceptionTarget = "kiv_browser::perception::vision";

// Builds the snapshot of `nodes` (the caller keeps them alive until the await ends):
// the elements (`assign_element_ids`), the texts of label, heading and static-text nodes with a
// name and a positive size, the signals, then, when `screenshot` is not empty and `recognizer`
// is set and available, text recognition on the blocking pool, and last the fingerprint.
// Recognition failures are logged and leave the snapshot as the tree alone gives it; this never
// fails today. Suspends only while recognition runs.
//
// Recognised boxes are scaled by the screenshot's own size in CSS pixels: its PNG width and
// height divided by `viewport.scale`. A screenshot whose PNG header cannot be read skips
// recognition ("OCR augmentation skipped").
boost::asio::awaitable<PerceptionResult> perceive_page(double min_element_size, std::span<const std::uint8_t> screenshot,
                                                       const std::vector<AxNode>& nodes, std::string url,
                                                       Viewport viewport,
                                                       std::shared_ptr<const TextRecognizer> recognizer);

// The elements of the nodes at least `min_element_size` wide and high, nameless containers
// ("div", "group", "generic", "section", "webarea" without a name) left out; interactive ones
// first, then by y and x (stable; a NaN compares equal), numbered "el_0", "el_1", ...
std::vector<PerceivedElement> assign_element_ids(double min_element_size, const std::vector<AxNode>& nodes);

// One element with an empty id; its confidence computed in single precision.
PerceivedElement build_element(const AxNode& node);

// The signals of all nodes, in tree order; the first node whose name names a page type decides it.
PageSignals detect_page_signals(const std::vector<AxNode>& nodes);

// Blocking: writes `png` to a new owner-only temporary file ".tmp??????.png" in the system's
// temporary directory, has `recognizer` read it (fast, language correction on) and removes the
// file. Keeps observations with a non-blank trimmed text and a positive size, converted to CSS
// pixels of a page `page_width` × `page_height` with the origin at the top left. Errors:
// "temp file: {}", "write screenshot: {}", "ocr: {}".
base::Outcome<std::vector<Observation>> ocr_screenshot(const TextRecognizer& recognizer,
                                                       std::span<const std::uint8_t> png, double page_width,
                                                       double page_height);

// SHA-256 hex of the element ids, role labels, names and state signatures, the span texts and
// the signal summary "mo:{},co:{},er:{},lo:{},sc:{:.2},ty:{}". Ignores `fingerprint`, `id`,
// `url`, `viewport` and `captured_at`.
std::string page_fingerprint(const PerceptionSnapshot& snapshot);

// "en:{},fo:{},se:{},ch:{},ex:{},ro:{},rq:{}" (true, false or none).
std::string element_state_signature(const PerceivedElement& element);

// The text given to a language model: warnings for a modal, a cookie banner and loading; the
// visible texts ("## Visible Text"); the first 50 enabled interactive elements of positive size
// with their ids ("## Interactive Elements") and a line counting the rest.
std::string render_perception_text(const PerceptionSnapshot& snapshot);

// ` "Name"` (the trimmed name, cut to `max_chars` characters with "..."), else ` <icon: close>`,
// else the empty text.
std::string format_element_label(const PerceivedElement& element, std::size_t max_chars);

// The first element whose id equals `id` byte for byte, or nullptr.
const PerceivedElement* find_element_by_id(const PerceptionSnapshot& snapshot, std::string_view id);

}  // namespace kiv::browser
