/*
 * Checks how an action is mapped to one of three ordered permission tiers, and how tier names are
 * read and written. The name tests separate the lenient text parser, which knows short aliases,
 * from the JSON form, which takes the full names. The classification tests feed JSON actions
 * through `classify_action`, which judges state actions by type and tool calls by a keyword search
 * over the tool name and parameter values. Two tests look at the searched text itself by calling
 * `append_value_text` directly. The last adds caller rules, whose result is combined with the
 * built-in tier by taking the higher one.
 */
#include "kiv/engine/gates/permission_tier.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::engine {
namespace permission_tier_test {

using kiv::json::Value;

// Goes through the real JSON codec, so a row can leave out fields it does not care about; several
// rows give nothing but a type.
ir::Action action_from(std::string_view json) { return kiv::json::read<ir::Action>(json); }

TEST(PermissionTierNames, ParseAcceptsExactlyTheListedSpellings) {
  struct Case {
    std::string_view text;
    // An empty optional means the spelling must be refused, not mapped to some default tier.
    std::optional<PermissionTier> tier;
  };
  const std::vector<Case> cases = {
      {"read", PermissionTier::read_only},        {"readonly", PermissionTier::read_only},
      {"read_only", PermissionTier::read_only},   {"edit", PermissionTier::sandbox_edit},
      {"sandbox", PermissionTier::sandbox_edit},  {"sandbox_edit", PermissionTier::sandbox_edit},
      {"full", PermissionTier::full_access},      {"full_access", PermissionTier::full_access},
      {"READ_ONLY", std::nullopt},                {"read-only", std::nullopt},
      {" read", std::nullopt},                    {"read ", std::nullopt},
      {"Sandbox", std::nullopt},                  {"read only", std::nullopt},
      {"", std::nullopt},                         {"admin", std::nullopt},
  };
  for (const Case& c : cases) {
    // The whole optional is compared, so a refused text and a wrong tier both show up. The quotes
    // in the message make a leading or trailing blank visible.
    EXPECT_EQ(parse_permission_tier(c.text), c.tier) << "text: '" << c.text << "'";
  }
}

TEST(PermissionTierNames, OrderNamesAndJsonForm) {
  // Comparing tiers with `<` relies on the declaration order of the enum. Taking the higher of two
  // tiers depends on it, so reordering the enumerators would change decisions.
  EXPECT_LT(PermissionTier::read_only, PermissionTier::sandbox_edit);
  EXPECT_LT(PermissionTier::sandbox_edit, PermissionTier::full_access);
  EXPECT_EQ(permission_tier_name(PermissionTier::read_only), "read_only");
  EXPECT_EQ(permission_tier_name(PermissionTier::sandbox_edit), "sandbox_edit");
  EXPECT_EQ(permission_tier_name(PermissionTier::full_access), "full_access");

  EXPECT_EQ(kiv::json::write(PermissionTier::sandbox_edit), "\"sandbox_edit\"");
  EXPECT_EQ(kiv::json::read<PermissionTier>("\"full_access\""), PermissionTier::full_access);
  // The JSON form accepts the three names only, not the parse aliases.
  EXPECT_THROW(kiv::json::read<PermissionTier>("\"full\""), kiv::json::Error);
  // Case matters in the JSON form as well: a name with capitals throws instead of being folded.
  EXPECT_THROW(kiv::json::read<PermissionTier>("\"Read_Only\""), kiv::json::Error);
}

// A tool call starts at sandbox_edit and rises to full_access when a keyword occurs in its text.
// An unknown, empty or missing tool name therefore gives sandbox_edit, never read_only, and so
// does a plain `read_file`.
TEST(PermissionTierClassify, TableOfActions) {
  struct Case {
    std::string_view name;
    std::string_view action_json;
    PermissionTier tier;
  };
  // Each value is followed by a space in the searched text, which explains the odd rows. The value
  // "form" gives "x form ", which contains "rm " and so needs full access, while "rmx" gives "x
  // rmx ", which does not. In the same way "add" ends in "dd " and the tool name "confirm" in "rm
  // ". Keywords match as plain substrings, so the "http" inside "https_cache" counts too, and
  // ASCII capitals make no difference.
  const std::vector<Case> cases = {
      // Built-in state actions are classified by type alone, whatever they carry.
      {"state_read", R"({"type":"state_read","parameters":{"key":"deploy_secret_token"}})", PermissionTier::read_only},
      {"assertion", R"({"type":"assertion","tool":"kubectl","parameters":{"cmd":"rm -rf /"}})",
       PermissionTier::read_only},
      {"state_write", R"({"type":"state_write","parameters":{"key":"password","value":"delete"}})",
       PermissionTier::sandbox_edit},
      // Tool calls.
      {"no tool, no parameters", R"({"type":"tool_call"})", PermissionTier::sandbox_edit},
      {"empty tool name", R"({"type":"tool_call","tool":""})", PermissionTier::sandbox_edit},
      {"unknown tool", R"({"type":"tool_call","tool":"frobnicate","parameters":{"level":3}})",
       PermissionTier::sandbox_edit},
      {"shell kubectl", R"({"type":"tool_call","tool":"shell","parameters":{"command":"kubectl get pods"}})",
       PermissionTier::full_access},
      {"shell KUBECTL", R"({"type":"tool_call","tool":"shell","parameters":{"command":"KUBECTL get pods"}})",
       PermissionTier::full_access},
      {"read_file absolute path", R"({"type":"tool_call","tool":"read_file","parameters":{"path":"/tmp/notes.txt"}})",
       PermissionTier::sandbox_edit},
      {"read_file relative path", R"({"type":"tool_call","tool":"read_file","parameters":{"path":"docs/notes.txt"}})",
       PermissionTier::sandbox_edit},
      {"read_file relative path with http",
       R"({"type":"tool_call","tool":"read_file","parameters":{"path":"https_cache/a.txt"}})",
       PermissionTier::full_access},
      {"keys are not scanned", R"({"type":"tool_call","tool":"tidy","parameters":{"delete_mode":"soft"}})",
       PermissionTier::sandbox_edit},
      {"tool name is scanned", R"({"type":"tool_call","tool":"deploy_site"})", PermissionTier::full_access},
      {"tool name in upper case", R"({"type":"tool_call","tool":"Git_Push"})", PermissionTier::full_access},
      {"value form matches rm-space", R"({"type":"tool_call","tool":"x","parameters":{"kind":"form"}})",
       PermissionTier::full_access},
      {"tool confirm matches rm-space", R"({"type":"tool_call","tool":"confirm"})", PermissionTier::full_access},
      {"value add matches dd-space", R"({"type":"tool_call","tool":"math","parameters":{"op":"add"}})",
       PermissionTier::full_access},
      {"rm inside a word without space", R"({"type":"tool_call","tool":"x","parameters":{"v":"rmx"}})",
       PermissionTier::sandbox_edit},
      {"nested list of objects", R"({"type":"tool_call","tool":"runner","parameters":{"steps":[{"cmd":"git"},{"cmd":"push"}]}})",
       PermissionTier::full_access},
      {"booleans and numbers", R"({"type":"tool_call","tool":"x","parameters":{"a":true,"b":42,"c":null,"d":1.5}})",
       PermissionTier::sandbox_edit},
      {"non-ASCII letters are not lower-cased", R"({"type":"tool_call","tool":"x","parameters":{"v":"\u00c9MAIL"}})",
       PermissionTier::sandbox_edit},
      {"keyword with space inside", R"({"type":"tool_call","tool":"db","parameters":{"sql":"DROP TABLE users"}})",
       PermissionTier::full_access},
  };
  // No rule is added here, so the table pins the built-in tiers alone.
  const ActionClassifier classifier;
  for (const Case& c : cases) {
    EXPECT_EQ(classify_action(classifier, action_from(c.action_json)), c.tier) << c.name;
  }
}

// Neither "git" nor "push" alone is the keyword; it appears because the space after the first
// value joins them. This rebuilds the text behind the "nested list of objects" row above, which
// expects full_access.
TEST(PermissionTierClassify, GitPushSpansTwoValuesThroughTheInsertedSpace) {
  std::string text;
  ir::Action action = action_from(R"({"type":"tool_call","tool":"runner","parameters":{"steps":[{"cmd":"git"},{"cmd":"push"}]}})");
  // The dereference is valid because the JSON above names a tool; an action without one would
  // leave the optional empty.
  text += *action.tool;
  text += ' ';
  // The key is deliberately unused. Parameter names stay out of the text, which is why a key such
  // as "delete_mode" does not raise the tier.
  for (const auto& [key, value] : action.parameters) append_value_text(value, text);
  EXPECT_EQ(text, "runner git push ");
}

TEST(PermissionTierClassify, ValueTextOfEveryKind) {
  // Covers each JSON kind at once, with members written out of key order so that the sorting shows
  // in the result.
  const Value value = kiv::json::parse(
      R"({"z":"Quote\"d","a":[1,-2,2.5,true,false,null,[],{}],"m":{"y":"second","b":"first"}})");
  std::string text = "start ";
  // The text is appended to, not replaced, so "start " must survive. The empty list and empty
  // object after null leave no trace: "null " is followed directly by "first ".
  append_value_text(value, text);
  // Members in key order (a, m, z), nested members too (b before y); strings raw and unescaped.
  EXPECT_EQ(text, "start 1 -2 2.5 true false null first second Quote\"d ");

  // Empty containers add not even a separator, so nesting them cannot create stray spaces in the
  // searched text.
  std::string empty;
  append_value_text(Value::array(), empty);
  append_value_text(Value::object(), empty);
  EXPECT_EQ(empty, "");
}

// A rule can tighten the built-in answer but cannot loosen it. The final tier is the highest of
// the built-in one and those of the rules whose predicate returns true.
TEST(PermissionTierClassify, ExtraRulesOnlyRaiseTheTier) {
  const ir::Action read = action_from(R"({"type":"state_read","parameters":{"key":"k"}})");
  const ir::Action call = action_from(R"({"type":"tool_call","tool":"lint"})");

  ActionClassifier raise;
  // The state_read starts at read_only and the matching rule lifts it to full_access. The tool
  // call does not match, so it keeps its built-in sandbox_edit.
  raise.rules.push_back({"reads are sensitive", [](const ir::Action& a) { return a.type == ir::ActionType::state_read; },
                         PermissionTier::full_access});
  EXPECT_EQ(classify_action(raise, read), PermissionTier::full_access);
  EXPECT_EQ(classify_action(raise, call), PermissionTier::sandbox_edit);  // predicate false

  ActionClassifier lower;
  // The predicate holds for the call, but read_only is below its built-in sandbox_edit, so the
  // rule has no effect.
  lower.rules.push_back({"everything read-only", [](const ir::Action&) { return true; }, PermissionTier::read_only});
  EXPECT_EQ(classify_action(lower, call), PermissionTier::sandbox_edit);

  // Rules run in order and the highest matching tier wins.
  ActionClassifier several;
  // The higher tier comes first on purpose: if a later match simply replaced an earlier one, the
  // result would drop to sandbox_edit.
  several.rules.push_back({"a", [](const ir::Action&) { return true; }, PermissionTier::full_access});
  several.rules.push_back({"b", [](const ir::Action&) { return true; }, PermissionTier::sandbox_edit});
  EXPECT_EQ(classify_action(several, read), PermissionTier::full_access);
}

}  // namespace
}  // namespace kiv::engine
