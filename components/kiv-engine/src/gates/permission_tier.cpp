/*
 * Assigns an action the permission tier it needs and converts tiers to and from text. The action's
 * type sets a base tier, a tool call's is raised when its text contains a full-access keyword, and
 * the classifier's rules may raise the result further. The comparisons rely on the tiers being
 * declared in rising order, from read_only to full_access.
 */
#include "kiv/engine/gates/permission_tier.hpp"

#include "kiv/json/record.hpp"

namespace kiv::engine {

KIV_JSON_DEFINE_ENUM(PermissionTier, "PermissionTier", {PermissionTier::read_only, "read_only"},
                     {PermissionTier::sandbox_edit, "sandbox_edit"},
                     {PermissionTier::full_access, "full_access"});

std::string_view permission_tier_name(PermissionTier tier) noexcept {
  switch (tier) {
    case PermissionTier::read_only:
      return "read_only";
    case PermissionTier::sandbox_edit:
      return "sandbox_edit";
    case PermissionTier::full_access:
      return "full_access";
  }
  return "read_only";
}

// Matching is exact, so `Read` or a padded ` read` gives no tier.
std::optional<PermissionTier> parse_permission_tier(std::string_view text) noexcept {
  if (text == "read" || text == "readonly" || text == "read_only") return PermissionTier::read_only;
  if (text == "edit" || text == "sandbox" || text == "sandbox_edit") return PermissionTier::sandbox_edit;
  if (text == "full" || text == "full_access") return PermissionTier::full_access;
  return std::nullopt;
}

// Collects the leaf values and skips object keys. The space after each leaf keeps neighbours
// apart: `["ab", 1]` becomes `ab 1 `, not `ab1`.
void append_value_text(const kiv::json::Value& value, std::string& text) {
  if (const std::string* s = value.get_string()) {
    text += *s;
    text += ' ';
  } else if (const kiv::json::Array* items = value.get_array()) {
    for (const kiv::json::Value& item : *items) append_value_text(item, text);
  } else if (const kiv::json::Object* members = value.get_object()) {
    // Object members are held in ascending key order.
    for (const auto& [key, member] : *members) append_value_text(member, text);
  } else {
    kiv::json::append(text, value);
    text += ' ';
  }
}

namespace {

// Changes ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters intact.
void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Finds a keyword inside a longer word too. The text is lower-cased beforehand, so keywords must
// be in lower case to match.
bool mentions_full_access_keyword(std::string_view text) {
  for (std::string_view keyword : FULL_ACCESS_KEYWORDS) {
    if (text.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

PermissionTier classify_tool_call(const ir::Action& action) {
  std::string text;
  if (action.tool) {
    text += *action.tool;
    text += ' ';
  }
  for (const auto& [key, value] : action.parameters) append_value_text(value, text);
  lower_ascii(text);
  return mentions_full_access_keyword(text) ? PermissionTier::full_access : PermissionTier::sandbox_edit;
}

}  // namespace

PermissionTier classify_action(const ActionClassifier& classifier, const ir::Action& action) {
  PermissionTier tier = PermissionTier::read_only;
  switch (action.type) {
    case ir::ActionType::tool_call:
      tier = classify_tool_call(action);
      break;
    case ir::ActionType::state_write:
      tier = PermissionTier::sandbox_edit;
      break;
    case ir::ActionType::state_read:
    case ir::ActionType::assertion:
      tier = PermissionTier::read_only;
      break;
  }
  // Rules can raise the tier but not lower it, so their order has no effect on the result. A rule
  // with an empty predicate is skipped, as calling it would throw.
  for (const ClassificationRule& rule : classifier.rules) {
    if (rule.predicate && rule.predicate(action) && rule.tier > tier) tier = rule.tier;
  }
  return tier;
}

}  // namespace kiv::engine
