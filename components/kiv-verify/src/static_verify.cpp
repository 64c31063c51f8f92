/*
 * Checks a proposed action plan without running it; it can also simulate a plan, prune its
 * dependencies and compare two plans. verify_plan does the checking and the verify_with functions
 * just choose its options: it builds execution levels, walks them in order while a SimulatedState
 * collects effects, then turns the gathered issues into a verdict, evidence and a confidence
 * score. simulate repeats that walk without reports and skips the effects of failed actions, and
 * equivalent compares its end states. Order matters, as an action sees just the effects applied
 * before it.
 */
#include "kiv/verify/static_verify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kiv/base/utf8.hpp"
#include "kiv/ir/dag.hpp"
#include "kiv/ir/precondition.hpp"
#include "kiv/json/record.hpp"

namespace kiv::verify {

using kiv::json::Value;

// Members are listed in ascending byte order of their names: the report is
// written with sorted members at every depth.
KIV_JSON_DEFINE(VerificationIssue, "VerificationIssue",
                field("action_id", &VerificationIssue::action_id),
                field("message", &VerificationIssue::message),
                field("severity", &VerificationIssue::severity));

KIV_JSON_DEFINE(CheckRecord, "CheckRecord",
                field("cannot_verify", &CheckRecord::cannot_verify),
                field("findings", &CheckRecord::findings),
                field("name", &CheckRecord::name),
                field("ran", &CheckRecord::ran),
                field("verifies", &CheckRecord::verifies));

KIV_JSON_DEFINE(VerificationEvidence, "VerificationEvidence",
                field("assumptions", &VerificationEvidence::assumptions),
                field("checks", &VerificationEvidence::checks),
                field("confidence", &VerificationEvidence::confidence),
                field("residual_risks", &VerificationEvidence::residual_risks),
                field("untested_regions", &VerificationEvidence::untested_regions));

KIV_JSON_DEFINE(VerificationResult, "VerificationResult",
                field("conflicts", &VerificationResult::conflicts),
                field("evidence", &VerificationResult::evidence),
                field("execution_levels", &VerificationResult::execution_levels),
                field("issues", &VerificationResult::issues),
                field("simulated_state", &VerificationResult::simulated_state),
                field("valid", &VerificationResult::valid));

// A conflict travels as a bare array, such as ["a", "b", "k"]. Element order alone tells the parts
// apart, so it must stay the same as in kiv_json_write.
void kiv_json_read(kiv::json::Reader& reader, WriteConflict& value) {
  reader.begin_array("a write conflict [first, second, key]");
  std::string* parts[] = {&value.first, &value.second, &value.key};
  std::size_t count = 0;
  while (reader.next_element()) {
    // The length check comes before the index, since parts has three slots and a fourth element
    // would read past them.
    if (count == 3) reader.fail(kiv::json::invalid_length_error(4, "a write conflict of 3 elements"));
    reader.read_string(*parts[count++], "a string");
  }
  if (count != 3) reader.fail(kiv::json::invalid_length_error(count, "a write conflict of 3 elements"));
}

void kiv_json_write(kiv::json::Writer& writer, const WriteConflict& value) {
  writer.begin_array();
  writer.string(value.first);
  writer.string(value.second);
  writer.string(value.key);
  writer.end_array();
}

namespace {

// A name or key from the plan or a tool schema, as a bounded excerpt.
std::string quoted_name(std::string_view text) { return base::utf8::quoted_excerpt(text); }

constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";

const std::string* string_parameter(const ir::Action& action, std::string_view name) {
  const auto it = action.parameters.find(std::string(name));
  if (it == action.parameters.end()) return nullptr;
  return it->second.get_string();
}

// The string "key" of a state_write.
const std::string* state_write_key(const ir::Action& action) {
  if (action.type != ir::ActionType::state_write) return nullptr;
  return string_parameter(action, "key");
}

// The keys an action writes, for conflicts and optimisation: the string "key"
// of a state_write and every key of its expected effects.
std::set<std::string_view> written_keys(const ir::Action& action) {
  // The set holds views into the action's own strings, so the action must outlive it. A key that
  // is both the state_write target and an expected effect appears once, which keeps an action from
  // conflicting with itself in verify_plan.
  std::set<std::string_view> keys;
  if (const std::string* key = state_write_key(action)) keys.insert(*key);
  for (const auto& [key, value] : action.expected_effects) keys.insert(key);
  return keys;
}

// Integers and floats all read as "number", so an integer parameter given 2.5 is reported as
// expected integer, got number.
std::string_view kind_name(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return "boolean";
    case Value::Type::unsigned_integer:
    case Value::Type::negative_integer:
    case Value::Type::floating:
      return "number";
    case Value::Type::string:
      return "string";
    case Value::Type::array:
      return "array";
    case Value::Type::object:
      return "object";
  }
  return "null";
}

// The parameter check errors of one action against a schema's `parameters`.
std::vector<std::string> parameter_errors(const ir::Action& action, const kiv::json::Object& schema) {
  std::vector<std::string> errors;
  // A required name counts as present even when its value is null; the type check further down
  // judges the value. Entries of `required` that are not strings are skipped.
  if (const auto required = schema.find("required"); required != schema.end()) {
    if (const kiv::json::Array* names = required->second.get_array()) {
      for (const Value& name : *names) {
        const std::string* text = name.get_string();
        if (text && action.parameters.find(*text) == action.parameters.end()) {
          errors.push_back("missing required parameter " + quoted_name(*text));
        }
      }
    }
  }
  const auto properties_it = schema.find("properties");
  if (properties_it == schema.end() || !properties_it->second.is_object()) return errors;
  const kiv::json::Object& properties = properties_it->second.as_object();
  // Parameters the schema does not describe, or describes without a type, pass unchecked.
  for (const auto& [name, value] : action.parameters) {
    const auto property = properties.find(name);
    if (property == properties.end() || !property->second.is_object()) continue;
    const Value* type = property->second.find("type");
    if (!type) continue;
    bool matches = true;
    std::string expected;
    if (const std::string* single = type->get_string()) {
      matches = json_type_matches(*single, value);
      expected = *single;
    } else if (const kiv::json::Array* several = type->get_array()) {
      // With a list of types one match is enough: for ["string", "null"] the value 5 fails, and
      // the message says expected string|null, got number. A type that is neither a string nor a
      // list leaves matches true.
      matches = false;
      for (const Value& element : *several) {
        const std::string* text = element.get_string();
        if (!text) continue;
        if (!expected.empty()) expected += '|';
        expected += *text;
        if (json_type_matches(*text, value)) matches = true;
      }
    }
    if (!matches) {
      errors.push_back("parameter " + quoted_name(name) + " has wrong type: expected " + expected + ", got " +
                       std::string(kind_name(value)));
    }
  }
  return errors;
}

// Whether every state dependency of `action` is available in `state` (stored
// or set at runtime); `on_missing` hears of each one that is not.
template <class OnMissing>
bool dependencies_available(const ir::Action& action, const SimulatedState& state, OnMissing&& on_missing) {
  // The loop does not stop at the first gap, so on_missing gets every missing key. An action with
  // no dependencies passes.
  bool all = true;
  for (const std::string& key : action.state_dependencies) {
    if (state.contains(key) || state.is_set_at_runtime(key)) continue;
    all = false;
    on_missing(key);
  }
  return all;
}

CheckRecord check(std::string name, bool ran, std::string verifies, std::string cannot_verify,
                  std::uint64_t findings) {
  return CheckRecord{std::move(name), ran, std::move(verifies), std::move(cannot_verify), findings};
}

}  // namespace

bool json_type_matches(std::string_view type_name, const Value& value) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  if (type_name == "number") return value.is_number();
  if (type_name == "integer") {
    if (value.is_integer()) return true;
    // JSON Schema counts a float without a fraction as an integer: 3.0 matches and 3.5 does not.
    if (!value.is_float()) return false;
    return std::trunc(value.raw_f64()) == value.raw_f64();
  }
  // An unknown type name matches any value, so a schema with an unfamiliar type raises no error.
  return true;
}

VerificationResult verify_plan(const ir::ActionProposal& proposal, const VerifyOptions& options) {
  const std::vector<ir::Action>& actions = proposal.actions;
  VerificationResult result;
  std::vector<VerificationIssue>& issues = result.issues;
  auto add_issue = [&issues](const std::string& action_id, IssueCode code, std::string message) {
    // Every code other than IssueCode::warning becomes an error, and a single error fails the
    // plan, so a new code blocks plans unless this line changes too. The code is kept on the issue
    // but is not among its JSON fields.
    const std::string_view severity = code == IssueCode::warning ? kWarning : kError;
    issues.push_back(VerificationIssue{action_id, std::string(severity), std::move(message), code});
  };

  // 1. Simulated state.
  SimulatedState state = options.initial_state ? SimulatedState(*options.initial_state) : SimulatedState();

  // 2. Resource bound.
  std::uint64_t resource_findings = 0;
  // The sizes are unsigned, so passing this test means at least one action exists and front() is
  // valid, even with a limit of 0. It only warns, and the rest of the plan is still checked.
  if (static_cast<std::uint64_t>(actions.size()) > options.max_actions) {
    add_issue(actions.front().id, IssueCode::warning,
              "excessive actions: " + std::to_string(actions.size()) + " (limit " +
                  std::to_string(options.max_actions) + ")");
    resource_findings = 1;
  }

  // 3. Loop detection: identical tool calls (same tool, same parameters),
  // reported in the order of their first occurrence.
  std::uint64_t loop_findings = 0;
  {
    // counts keeps first-seen order while slot maps each key to its index in counts. The key is
    // the tool name, a colon and the parameters as JSON, and calls are grouped by that text.
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    std::unordered_map<std::string, std::size_t> slot;
    for (const ir::Action& action : actions) {
      if (action.type != ir::ActionType::tool_call || !action.tool) continue;
      std::string key = *action.tool;
      key += ':';
      kiv::json::write(key, action.parameters);
      // try_emplace copies the key and takes counts.size() before the entry is appended, so a new
      // key gets the index its entry is about to have, and key may be moved from on the next line.
      const auto [it, inserted] = slot.try_emplace(key, counts.size());
      if (inserted) counts.emplace_back(std::move(key), 0);
      ++counts[it->second].second;
    }
    for (const auto& [key, count] : counts) {
      // The tool as the key shows it: the text before the first colon.
      const std::string tool = key.substr(0, key.find(':'));
      // Three or more identical calls are an error that fails the plan; exactly two are a warning
      // that lowers confidence. Either way the group counts as one finding, so five equal calls
      // give one issue, not five. The issue is filed under "proposal" because it concerns several
      // actions at once.
      if (count >= 3) {
        add_issue("proposal", IssueCode::repeated_tool_call,
                  "repeated identical tool call: " + base::utf8::excerpt(tool) + " (" + std::to_string(count) +
                      "x) \u2014 likely loop");
        ++loop_findings;
      } else if (count == 2) {
        add_issue("proposal", IssueCode::warning,
                  "duplicate tool call: " + base::utf8::excerpt(tool) + " (" + std::to_string(count) + "x)");
        ++loop_findings;
      }
    }
  }

  // 4. Execution levels.
  const ir::ActionLevels levels = ir::build_action_dag(actions);
  // Levels hold positions in actions. The report gets ids, but the walk below keeps using
  // positions, since two actions may share an id.
  result.execution_levels.reserve(levels.size());
  for (const auto& level : levels) {
    std::vector<std::string>& ids = result.execution_levels.emplace_back();
    ids.reserve(level.size());
    for (std::size_t index : level) ids.push_back(actions[index].id);
  }

  // 5. Walk.
  std::uint64_t failed_preconditions = 0;
  std::uint64_t missing_dependencies = 0;
  std::uint64_t tool_findings = 0;
  std::uint64_t schema_findings = 0;
  bool structural_problem = false;
  bool tool_call_seen = false;
  const bool have_registry = options.schemas || options.registry;
  // Effects land in state as soon as an action has been checked, so an action sees those of
  // earlier levels and also those of the actions before it in its own level.
  for (const auto& level : levels) {
    for (std::size_t index : level) {
      const ir::Action& action = actions[index];
      bool failed = false;
      for (const ir::Precondition& precondition : action.preconditions) {
        if (std::optional<std::string> why = ir::evaluate_precondition(precondition, state)) {
          add_issue(action.id, IssueCode::precondition_will_fail, "precondition will fail: " + *why);
          ++failed_preconditions;
          failed = true;
        }
      }
      if (!dependencies_available(action, state, [&](const std::string& key) {
            add_issue(action.id, IssueCode::not_yet_available,
                      "state dependency " + quoted_name(key) + " not available at this point");
            ++missing_dependencies;
          })) {
        failed = true;
      }
      if (action.type == ir::ActionType::tool_call) {
        tool_call_seen = true;
        if (!action.tool) {
          add_issue(action.id, IssueCode::error, "tool_call action has no tool specified");
          ++tool_findings;
          structural_problem = true;
        } else {
          const std::string& tool = *action.tool;
          // Schemas take precedence: the registry is looked at just when there are none. With
          // neither, a named tool raises no issue here, and the evidence records that existence
          // went unchecked.
          if (options.schemas) {
            const auto schema = options.schemas->find(tool);
            if (schema == options.schemas->end()) {
              add_issue(action.id, IssueCode::error, "tool " + quoted_name(tool) + " is not registered");
              ++tool_findings;
            } else if (const kiv::json::Object* parameters = schema->second.parameters.get_object()) {
              for (std::string& error : parameter_errors(action, *parameters)) {
                add_issue(action.id, IssueCode::error, "tool " + quoted_name(tool) + ": " + error);
                ++schema_findings;
              }
            }
          } else if (options.registry && options.registry->find(tool) == options.registry->end()) {
            add_issue(action.id, IssueCode::error, "tool " + quoted_name(tool) + " is not registered");
            ++tool_findings;
          }
        }
      }
      // failed covers preconditions and dependencies, not tool or schema errors. With
      // skip_failed_effects off, a failed action still writes its effects, so later actions are
      // judged as if it had run. Say A fails and writes k, on which B depends: with the flag off
      // just A is reported, with it on B is reported too, unless k was already in the state.
      if (!(options.skip_failed_effects && failed)) apply_action_effects(action, state);
    }
  }

  // 7. Write conflicts: every pair of writers of one key unless either
  // declares the key as a dependency. Declared dependencies are filed by
  // action id, a later action with the same id replacing an earlier one.
  {
    std::map<std::string_view, std::vector<std::size_t>> writers;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      // written_keys returns a key once per action, so the positions filed under it are distinct
      // and ascending. The std::map makes conflicts come out in key order.
      for (std::string_view key : written_keys(actions[i])) writers[key].push_back(i);
    }
    std::unordered_map<std::string_view, const ir::Action*> declared_by_id;
    for (const ir::Action& action : actions) declared_by_id[action.id] = &action;
    auto declares = [&declared_by_id](const std::string& id, std::string_view key) {
      const ir::Action* owner = declared_by_id.at(id);
      return std::find(owner->state_dependencies.begin(), owner->state_dependencies.end(), key) !=
             owner->state_dependencies.end();
    };
    for (const auto& [key, positions] : writers) {
      if (positions.size() < 2) continue;
      // Three writers at positions 0, 2 and 5, with distinct ids and no declarations, give the
      // pairs 0-2, 0-5 and 2-5. If the action at 2 declares the key, just 0-5 remains.
      for (std::size_t x = 0; x < positions.size(); ++x) {
        const std::string& a = actions[positions[x]].id;
        const bool a_declares = declares(a, key);
        for (std::size_t y = x + 1; y < positions.size(); ++y) {
          const std::string& b = actions[positions[y]].id;
          if (a_declares || declares(b, key)) continue;
          result.conflicts.push_back(WriteConflict{a, b, std::string(key)});
        }
      }
    }
    for (const WriteConflict& conflict : result.conflicts) {
      add_issue(conflict.first, IssueCode::warning,
                "write conflict on " + quoted_name(conflict.key) + " with action " +
                    base::utf8::excerpt(conflict.second) + " (no dependency declared)");
    }
  }

  // 8. Verdict.
  std::uint64_t warnings = 0;
  // Runs after the last add_issue, as an issue added later would miss both the verdict and the
  // warning count.
  for (const VerificationIssue& issue : issues) {
    if (issue.severity == kError) result.valid = false;
    else if (issue.severity == kWarning) ++warnings;
  }

  // 9. Evidence checks.
  VerificationEvidence& evidence = result.evidence;
  std::string tool_existence_verifies;
  // The text has to match what was done. With a registry or schemas, names were looked up; without
  // them a nameless tool_call is the one problem that could be found; and otherwise the check is
  // marked as not run.
  if (have_registry) {
    tool_existence_verifies = "every tool_call names a registered tool";
  } else if (structural_problem) {
    tool_existence_verifies =
        "tool_call structural well-formedness (a tool is named); registry not supplied so existence unchecked";
  } else {
    tool_existence_verifies = "(skipped \u2014 no tool registry supplied)";
  }
  // The second argument tells a reader whether zero findings means that nothing was found or that
  // nothing was looked at; param_schema, for one, runs just when schemas were given.
  evidence.checks = {
      check("resource_bounds", true,
            "action count is within the limit (" + std::to_string(options.max_actions) + ")",
            "per-action cost, wall-clock time, or memory at runtime", resource_findings),
      check("loop_detection", true, "no identical tool call is repeated enough to look like a loop",
            "semantically redundant calls with differing arguments", loop_findings),
      check("preconditions", true, "declared preconditions hold against the statically-known state",
            "preconditions over keys whose values are only known at runtime", failed_preconditions),
      check("state_dependencies", true, "each declared state dependency is produced before it is read",
            "undeclared reads \u2014 state a tool consumes without listing it", missing_dependencies),
      check("tool_existence", have_registry || structural_problem, std::move(tool_existence_verifies),
            "whether the registered tool behaves as its name/description implies", tool_findings),
      check("param_schema", options.schemas != nullptr,
            options.schemas ? "tool_call parameters match the registered JSON Schema (types + required)"
                            : "(skipped \u2014 no tool schemas supplied; existence only)",
            "value-level constraints beyond type/required (ranges, formats, cross-field)", schema_findings),
      check("write_conflicts", true, "concurrent writers to the same key declare an ordering dependency",
            "semantic conflicts \u2014 two actions whose effects are logically incompatible",
            result.conflicts.size()),
  };

  // 10. Untested regions.
  for (const ir::Action& action : actions) {
    // Static checks cannot see what a tool returns, so each named tool call and each expected
    // effect of a tool call becomes an open region. A call to search in action a1 with the one
    // effect k gives two entries. Effects of other action types are left out.
    if (action.type != ir::ActionType::tool_call) continue;
    if (action.tool) {
      evidence.untested_regions.push_back("runtime output of tool '" + *action.tool + "' (action " + action.id +
                                          ")");
    }
    for (const auto& [key, value] : action.expected_effects) {
      evidence.untested_regions.push_back("state key '" + key + "' (value set at runtime by action " + action.id +
                                          ")");
    }
  }
  // unique drops just neighbouring equals, hence the sort. The count is taken afterwards, so
  // repeated entries do not lower confidence twice.
  std::sort(evidence.untested_regions.begin(), evidence.untested_regions.end());
  evidence.untested_regions.erase(std::unique(evidence.untested_regions.begin(), evidence.untested_regions.end()),
                                  evidence.untested_regions.end());
  const std::size_t untested = evidence.untested_regions.size();

  // 11. Assumptions.
  evidence.assumptions = {"supplied initial-state values are accurate",
                          "tool implementations honor their declared effects and side effects"};
  if (!options.schemas && tool_call_seen) {
    evidence.assumptions.push_back("tool_call parameters are well-formed (no schemas supplied to check them)");
  }

  // 12. Residual risks.
  if (!result.conflicts.empty()) {
    evidence.residual_risks.push_back(std::to_string(result.conflicts.size()) +
                                      " undeclared write conflict(s) \u2014 last-writer-wins at runtime");
  }
  if (warnings > 0) {
    evidence.residual_risks.push_back(std::to_string(warnings) + " warning(s) not blocking the verdict");
  }
  if (untested > 0) {
    evidence.residual_risks.push_back("outcomes depending on runtime tool output or runtime-set state are unverified");
  }

  // 13. Confidence.
  double confidence = (tool_call_seen && !have_registry) ? 0.85 : 1.0;
  // Tool calls cost 0.15 without a registry or schemas, and 0.2 more without schemas, so a
  // registry alone leaves 0.8. With neither, three untested regions and one warning give 0.65 -
  // 0.06 - 0.05 = 0.54. The caps are reached at 13 regions and 4 warnings, which keeps even a
  // large plan at about 0.2 or above.
  if (tool_call_seen && !options.schemas) confidence -= 0.2;
  confidence -= std::min(0.02 * static_cast<double>(untested), 0.25);
  confidence -= std::min(0.05 * static_cast<double>(warnings), 0.2);
  evidence.confidence = std::clamp(confidence, 0.0, 1.0);

  result.simulated_state = std::move(state).take_values();
  return result;
}

// Failed actions still apply their effects here, unlike in simulate, so simulated_state can differ
// from what simulate returns for the same plan.
VerificationResult verify_with_schemas(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                       const ToolSchemas& schemas, std::uint64_t max_actions) {
  return verify_plan(proposal, VerifyOptions{.initial_state = initial_state,
                                             .registry = nullptr,
                                             .schemas = &schemas,
                                             .max_actions = max_actions,
                                             .skip_failed_effects = false});
}

// A null registry is allowed: tool names then go unchecked, and confidence drops for plans with
// tool calls.
VerificationResult verify_with_registry(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                        const ToolNames* registry, std::uint64_t max_actions) {
  return verify_plan(proposal, VerifyOptions{.initial_state = initial_state,
                                             .registry = registry,
                                             .schemas = nullptr,
                                             .max_actions = max_actions,
                                             .skip_failed_effects = false});
}

StateMap simulate(const ir::ActionProposal& proposal, const StateMap* initial_state) {
  // The walk of verify_plan without its reports: only preconditions and state
  // dependencies decide whether an action's effects apply.
  const std::vector<ir::Action>& actions = proposal.actions;
  SimulatedState state = initial_state ? SimulatedState(*initial_state) : SimulatedState();
  for (const auto& level : ir::build_action_dag(actions)) {
    for (std::size_t index : level) {
      const ir::Action& action = actions[index];
      bool failed = false;
      // One failure settles the matter, so the loop stops early, and dependencies are looked at
      // just when the preconditions held.
      for (const ir::Precondition& precondition : action.preconditions) {
        if (ir::evaluate_precondition(precondition, state)) {
          failed = true;
          break;
        }
      }
      if (!failed) failed = !dependencies_available(action, state, [](const std::string&) {});
      if (!failed) apply_action_effects(action, state);
    }
  }
  return std::move(state).take_values();
}

ToolSchemas schemas_by_name(std::vector<ir::ToolSchema> schemas) {
  ToolSchemas by_name;
  for (ir::ToolSchema& schema : schemas) {
    // The name is copied out before the schema is moved into the map. When two schemas share a
    // name, the later one wins.
    std::string name = schema.name;
    by_name.insert_or_assign(std::move(name), std::move(schema));
  }
  return by_name;
}

// Drops state dependencies on keys that no action in the plan writes: if a is written and b is
// not, {a, b} becomes {a}. The collected views point into proposal while the edits go to its copy,
// so erasing strings there cannot invalidate them.
ir::ActionProposal optimize(const ir::ActionProposal& proposal) {
  std::set<std::string_view> written;
  for (const ir::Action& action : proposal.actions) written.merge(written_keys(action));
  ir::ActionProposal result = proposal;
  for (ir::Action& action : result.actions) {
    std::erase_if(action.state_dependencies,
                  [&written](const std::string& key) { return written.find(key) == written.end(); });
  }
  return result;
}

// One empty state and one with x = 1 and y = 2, so a plan is tried both without and with existing
// keys.
std::vector<StateMap> builtin_test_states() {
  std::vector<StateMap> states(2);
  states[1].emplace("x", Value(1));
  states[1].emplace("y", Value(2));
  return states;
}

// End states are compared just for the given starts, so true means no difference showed up there,
// and an empty span gives true at once.
bool equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b, std::span<const StateMap> test_states) {
  for (const StateMap& start : test_states) {
    if (simulate(a, &start) != simulate(b, &start)) return false;
  }
  return true;
}

bool equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b) {
  const std::vector<StateMap> states = builtin_test_states();
  return equivalent(a, b, states);
}

}  // namespace kiv::verify
