// Permission tiers and the classification of actions into the tier they require.
//
// `PermissionTier` is ordered: read_only < sandbox_edit < full_access, and a higher tier always
// needs more trust. Its JSON form and its form in messages is its name ("read_only", ...);
// reading accepts exactly those three names.
//
// `classify_action` assigns an `Action` the minimum tier it needs: state reads and assertions are
// read_only, state writes sandbox_edit, and tool calls sandbox_edit unless their tool name or a
// parameter value mentions one of `FULL_ACCESS_KEYWORDS` (after ASCII lower-casing), which makes
// them full_access. A classifier's extra rules can only raise the result.
//
// Everything here is a pure function of its arguments; a classifier is read-only during
// classification, so one classifier may be shared by threads as long as its rules' predicates are
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

enum class PermissionTier : std::uint8_t { read_only = 0, sandbox_edit = 1, full_access = 2 };

KIV_JSON_DECLARE(PermissionTier);

// "read_only", "sandbox_edit" or "full_access".
std::string_view permission_tier_name(PermissionTier tier) noexcept;

// Exact, case-sensitive, untrimmed: "read" / "readonly" / "read_only", "edit" / "sandbox" /
// "sandbox_edit", "full" / "full_access"; anything else gives none.
std::optional<PermissionTier> parse_permission_tier(std::string_view text) noexcept;

// An extra rule of a classifier: when `predicate` holds for an action, the action needs at least
// `tier`. `label` is for the owner; classification never reads it.
struct ClassificationRule {
  std::string label;
  std::function<bool(const ir::Action&)> predicate;
  PermissionTier tier = PermissionTier::read_only;
};

// The classifier: its extra rules, applied in order after the built-in classification.
struct ActionClassifier {
  std::vector<ClassificationRule> rules;
};

// Lower-case texts whose occurrence in a tool call's classification text makes it full_access.
// Four of them end in a space that is part of the keyword ("aws ", "az ", "rm ", "dd ").
inline constexpr std::array<std::string_view, 65> FULL_ACCESS_KEYWORDS = {
    "deploy",       "publish",     "release",     "kubectl",    "terraform",   "helm",
    "docker push",  "npm publish", "cargo publish", "aws ",     "gcloud",      "az ",
    "apply",        "rollout",     "credential",  "secret",     "token",       "password",
    "api_key",      "apikey",      "ssh",         "private key", "private_key", "delete",
    "destroy",      "drop",        "drop table",  "delete from", "truncate",   "rm ",
    "rmdir",        "unlink",      "mkfs",        "dd ",        "format",      "wipe",
    "git push",     "push",        "force-push",  "force_push", "reset --hard", "git clean",
    "git reset",    "network",     "http",        "https",      "curl",        "wget",
    "fetch",        "request",     "egress",      "upload",     "download",    "payment",
    "charge",       "refund",      "transfer",    "wire",       "email",       "send",
    "sms",          "sudo",        "chmod",       "chown",      "setuid",
};

// Appends the classification text of `value` to `text`: a string's characters unquoted and
// unescaped, null / booleans / numbers as their compact JSON text, each followed by one space;
// arrays element by element and objects member value by member value (ascending key order, keys
// left out). Empty containers append nothing.
void append_value_text(const kiv::json::Value& value, std::string& text);

// The minimum tier `action` requires under `classifier`. Never fails; changes nothing.
PermissionTier classify_action(const ActionClassifier& classifier, const ir::Action& action);

}  // namespace kiv::engine
