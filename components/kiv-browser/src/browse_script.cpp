// Record descriptions of browse scripts.
#include "kiv/browser/browse_script.hpp"

#include "kiv/browser/key_modifier.hpp"
#include "kiv/json/record.hpp"

namespace kiv::browser {

// The quoted names are the JSON member names that scripts use, so renaming a C++ member leaves the
// format alone, while changing a string breaks existing scripts. A field with no default modifier
// has to be present.
KIV_JSON_DEFINE(NavigateOp, "NavigateOp", field("url", &NavigateOp::url));
KIV_JSON_DEFINE(ObserveOp, "ObserveOp", field("ocr", &ObserveOp::ocr).or_default());
KIV_JSON_DEFINE(ClickOp, "ClickOp", field("element_id", &ClickOp::element_id));
KIV_JSON_DEFINE(TypeOp, "TypeOp", field("element_id", &TypeOp::element_id), field("text", &TypeOp::text));
KIV_JSON_DEFINE(ScrollOp, "ScrollOp", field("delta_y", &ScrollOp::delta_y));
KIV_JSON_DEFINE(KeypressOp, "KeypressOp",
                field("key", &KeypressOp::key),
                field("modifiers", &KeypressOp::modifiers).or_default());
// A wait that leaves out timeout_ms gets kDefaultWaitTimeoutMs, but its condition must be given.
KIV_JSON_DEFINE(WaitOp, "WaitOp",
                field("condition", &WaitOp::condition),
                field("timeout_ms", &WaitOp::timeout_ms).default_value(kDefaultWaitTimeoutMs));
KIV_JSON_DEFINE(SetCookiesOp, "SetCookiesOp", field("cookies", &SetCookiesOp::cookies));
KIV_JSON_DEFINE(SetExtraHeadersOp, "SetExtraHeadersOp", field("headers", &SetExtraHeadersOp::headers));
KIV_JSON_DEFINE(SetLocalStorageOp, "SetLocalStorageOp",
                field("origin", &SetLocalStorageOp::origin),
                field("items", &SetLocalStorageOp::items));

// The "op" member selects the record that the other members are read into: {"op": "scroll",
// "delta_y": 300} becomes a ScrollOp with delta_y 300.
KIV_JSON_DEFINE_TAGGED(BrowseOp, "BrowseOp", "op",
                       variant<NavigateOp>("navigate", "Navigate"),
                       variant<ObserveOp>("observe", "Observe"),
                       variant<ClickOp>("click", "Click"),
                       variant<TypeOp>("type", "Type"),
                       variant<ScrollOp>("scroll", "Scroll"),
                       variant<KeypressOp>("keypress", "Keypress"),
                       variant<WaitOp>("wait", "Wait"),
                       variant<SetCookiesOp>("set_cookies", "SetCookies"),
                       variant<SetExtraHeadersOp>("set_extra_headers", "SetExtraHeaders"),
                       variant<SetLocalStorageOp>("set_local_storage", "SetLocalStorage"));

// A reference may omit service but not key.
KIV_JSON_DEFINE(SessionRef, "SessionRef",
                field("service", &SessionRef::service).or_default(),
                field("key", &SessionRef::key));

// Since session_ref is optional, a misspelt "sesion_ref" would otherwise pass as a script without
// one; denying unknown members makes it an error. The operation records above do not ask for this.
KIV_JSON_DEFINE(BrowseScript, "BrowseScript",
                field("operations", &BrowseScript::operations),
                field("session_ref", &BrowseScript::session_ref).or_default(),
                deny_unknown_fields());

BrowseScript parse_browse_script(std::string_view json_text) { return kiv::json::read<BrowseScript>(json_text); }

std::string default_cookie_path() { return "/"; }

// Combining with OR makes order and repeats irrelevant, and an empty list gives 0.
// ChromiumSession::press_key sends this value as the event's modifiers.
std::uint32_t modifier_bits(const std::vector<KeyModifier>& modifiers) noexcept {
  std::uint32_t bits = 0;
  for (KeyModifier modifier : modifiers) bits |= modifier_bit(modifier);
  return bits;
}

// Keeps input order and repeats; a name that matches nothing adds no entry. {"Ctrl", "cmd", "foo"}
// gives {Control, Meta}.
std::vector<KeyModifier> key_modifiers(const std::vector<std::string>& names) {
  std::vector<KeyModifier> out;
  for (const std::string& name : names) {
    std::string m = name;
    // Folds ASCII letters only, so the result does not depend on the locale and other bytes stay
    // as they are.
    for (char& c : m)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (m == "shift") out.push_back(KeyModifier::Shift);
    else if (m == "ctrl" || m == "control") out.push_back(KeyModifier::Control);
    else if (m == "alt") out.push_back(KeyModifier::Alt);
    else if (m == "meta" || m == "cmd" || m == "command") out.push_back(KeyModifier::Meta);
  }
  return out;
}

// Repeats and aliases collapse here: {"ctrl", "Control"} gives the same mask as {"ctrl"}.
std::uint32_t modifier_mask(const std::vector<std::string>& modifiers) { return modifier_bits(key_modifiers(modifiers)); }

}  // namespace kiv::browser
