// The plain-text rendering of a snapshot for a language model, and the way back from a cited id.
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/browser/perception.hpp"

namespace kiv::browser {

namespace {

namespace utf8 = kiv::base::utf8;

// Writes a snapshot as plain text for a language model: warnings, the distinct names of elements,
// then a numbered list of controls that can be acted on. Each listed control carries its id in
// brackets, and find_element_by_id leads from that id back to the element. Long names and long
// lists are cut to the limits here, so the size of the list of controls stays bounded.
constexpr std::size_t kMaxListed = 50;
constexpr std::size_t kMaxTextBytes = 80;
// 77 bytes and the three dots make at most 80, the limit above.
constexpr std::size_t kCutTextBytes = 77;
constexpr std::size_t kMaxLabelChars = 40;

bool is_actionable(const PerceivedElement& e) {
  return e.role.is_interactive() && e.enabled && e.width > 0 && e.height > 0;
}

// The byte length of the first `count` characters of `text` (ill-formed pieces count as one).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += utf8::decode(text, at).length;
  return at;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += utf8::decode(text, at).length) ++n;
  return n;
}

}  // namespace

// `max_chars` counts characters, not bytes, and includes the dots: at 40, a name of 41 characters
// keeps 37 and gains "...". Below 3 only the dots remain. The result begins with a space, or is
// empty, so it can follow the role directly.
std::string format_element_label(const PerceivedElement& element, std::size_t max_chars) {
  if (element.name) {
    const std::string_view name = utf8::trim_white_space(*element.name);
    if (!name.empty()) {
      if (char_count(name) > max_chars) {
        const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
        return fmt::format(" \"{}...\"", name.substr(0, prefix_bytes(name, keep)));
      }
      return fmt::format(" \"{}\"", name);
    }
  }
  if (element.icon) return fmt::format(" <icon: {}>", icon_name(*element.icon));
  return {};
}

std::string render_perception_text(const PerceptionSnapshot& snapshot) {
  std::string out;
  const PageSignals& signals = snapshot.signals;
  if (signals.has_modal) out += "\u26A0 Modal dialog present\n";
  if (signals.has_cookie_banner) out += "\u26A0 Cookie banner present\n";
  if (signals.is_loading) out += "\u23F3 Page loading...\n";

  out += "\n## Visible Text\n";
  // Holds views into the snapshot's names, which do not change during this call.
  std::unordered_set<std::string_view> written;
  for (const PerceivedElement& e : snapshot.elements) {
    if (!e.name) continue;
    const std::string_view text = utf8::trim_white_space(*e.name);
    // The length is in bytes: a lone "x" is skipped, while a single character outside ASCII
    // passes. Of equal names the first is written, with its own role.
    if (text.size() <= 1 || !written.insert(text).second) continue;
    if (text.size() > kMaxTextBytes) {
      fmt::format_to(std::back_inserter(out), "  ({}) {}...\n", role_label(e.role),
                     utf8::cut_at_char_boundary(text, kCutTextBytes));
    } else {
      fmt::format_to(std::back_inserter(out), "  ({}) {}\n", role_label(e.role), text);
    }
  }

  out += "\n## Interactive Elements\n";
  std::size_t actionable = 0;
  for (const PerceivedElement& e : snapshot.elements) {
    if (!is_actionable(e)) continue;
    // Counting goes on past the limit so that the closing line is right: 53 controls give 50 lines
    // and "3 more".
    if (++actionable > kMaxListed) continue;
    fmt::format_to(std::back_inserter(out), "[{}] {}{}", e.id, role_label(e.role), format_element_label(e, kMaxLabelChars));
    std::string states;
    if (e.focused) states += " focused";
    // An unset state compares unequal to true, so it is left out just like false.
    if (e.checked == true) states += " checked";
    if (e.expanded == true) states += " expanded";
    out += states;
    out += '\n';
  }
  if (actionable > kMaxListed) {
    fmt::format_to(std::back_inserter(out), "  ... and {} more interactive elements\n", actionable - kMaxListed);
  }
  return out;
}

// The pointer leads into the snapshot and is good only while its elements stay in place; an
// unknown id gives null.
const PerceivedElement* find_element_by_id(const PerceptionSnapshot& snapshot, std::string_view id) {
  for (const PerceivedElement& e : snapshot.elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace kiv::browser
