/*
 * Turns a run's events into a ranked list of suggested harness changes. One pass over the events
 * fills local tallies per action, proposal or loop outcome; a second phase turns each tally that
 * reaches the threshold into an intervention with its layer, trigger and advice; a final sort puts
 * the best-evidenced first. The JSONL entry point parses the text, runs the same diagnosis and
 * adds the parse error count. Nothing is kept between calls.
 */
#include "kiv/eventlog/diagnosis.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "kiv/json/record.hpp"

namespace kiv::eventlog {

KIV_JSON_DEFINE_ENUM(InterventionLayer, "InterventionLayer",
                     {InterventionLayer::environment_contract, "environment_contract"},
                     {InterventionLayer::action_realization, "action_realization"},
                     {InterventionLayer::trajectory_regulation, "trajectory_regulation"},
                     {InterventionLayer::procedural_skill, "procedural_skill"});

KIV_JSON_DEFINE(HarnessIntervention, "HarnessIntervention",
                field("layer", &HarnessIntervention::layer),
                field("target", &HarnessIntervention::target),
                field("trigger", &HarnessIntervention::trigger),
                field("intervention", &HarnessIntervention::intervention),
                field("evidence_count", &HarnessIntervention::evidence_count));

KIV_JSON_DEFINE(AdaptationReport, "AdaptationReport",
                field("interventions", &AdaptationReport::interventions),
                field("parse_errors", &AdaptationReport::parse_errors));

namespace {

// A number of occurrences with one sample error text, the first that was not empty.
struct Tally {
  std::uint64_t count = 0;
  std::string error;
};

// The value under `key` when it is a JSON boolean.
const bool* data_bool(const Event& event, std::string_view key) {
  const auto it = event.data.find(key);
  return it == event.data.end() ? nullptr : it->second.get_bool();
}

// Gives null both for a missing key and for a value of another type, so callers need a single
// test.
const std::string* data_string(const Event& event, std::string_view key) {
  const auto it = event.data.find(key);
  return it == event.data.end() ? nullptr : it->second.get_string();
}

// Later texts are dropped once one is held. Three failures with the texts "", "timeout" and "bad
// schema" leave count 3 and error "timeout", and it is that text alone which later picks the
// layer.
void count_with_error(Tally& tally, const Event& event) {
  ++tally.count;
  if (tally.error.empty()) tally.error = event_error_text(event);
}

// Lower-cases `text` as far as matching the ASCII structural markers needs: ASCII letters, and
// the two code points whose full lower case holds an ASCII letter (KELVIN SIGN -> "k", LATIN
// CAPITAL LETTER I WITH DOT ABOVE -> "i" + COMBINING DOT ABOVE). Every other non-ASCII code
// point lower-cases to non-ASCII bytes, which no marker can match, so it is copied as is.
std::string lower_for_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\u212A") {
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\u0130") {
      // Two input bytes become three here, so the result can outgrow the reserved size.
      out.append("i\u0307");
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tells a malformed call from a runtime failure by plain substring search, so "param" also matches
// "Invalid Parameters". An empty text counts as a runtime failure.
bool is_structural(std::string_view error_text) {
  if (error_text.empty()) return false;
  static constexpr std::array<std::string_view, 8> kMarkers = {
      "no tool", "not registered", "param", "schema", "required", "type mismatch", "invalid argument", "unknown tool"};
  const std::string lowered = lower_for_markers(error_text);
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

// The last return serves "stalled", the only other outcome the tally records. A new outcome needs
// its own branch here, or it gets the stall advice.
std::string_view loop_outcome_intervention(std::string_view outcome) {
  if (outcome == "truncated_completion")
    return "recurring truncated completion accepted as done \u2014 detect stop_reason==length/thinking_truncated and "
           "continue the turn (prompt the model to finish / raise per-turn max_tokens) instead of treating a cut-off "
           "empty answer as success";
  if (outcome == "max_turns")
    return "recurring turn-cap exhaustion \u2014 set a no_progress_turns bound so a non-progressing run is cut off "
           "early, and surface 'capped' distinctly from a real finish";
  return "recurring stall on repeated non-progressing actions \u2014 strengthen the no-progress detector (args-hash / "
         "state digest, not an exact tool-call signature)";
}

}  // namespace

// Joins the texts found in the fixed order of the key list, not in the order of the event's data:
// error "timeout" with reason "late" gives "timeout; late". Values that are not strings are passed
// over.
std::string event_error_text(const Event& event) {
  std::string out;
  bool any = false;
  for (std::string_view key : {"error", "message", "reason", "trajectory_persist_error"}) {
    if (const std::string* s = data_string(event, key)) {
      if (any) out.append("; ");
      out.append(*s);
      any = true;
    }
  }
  return out;
}

AdaptationReport diagnose_interventions(const std::vector<Event>& events, std::uint64_t min_occurrences) {
  // A minimum of 0 behaves as 1, since a tally exists only after one occurrence.
  const std::uint64_t threshold = min_occurrences == 0 ? 1 : min_occurrences;

  // Ordered maps make the order in which interventions are emitted depend on the ids alone, not on
  // the order of the events, which keeps the report repeatable.
  std::map<std::string, std::uint64_t> rejections;
  std::map<std::string, Tally> failures;
  std::map<std::string, std::uint64_t> retries;
  std::map<std::string, Tally> replans;
  std::uint64_t ungrounded = 0;
  std::map<std::string, std::uint64_t> loop_outcomes;

  for (const Event& event : events) {
    switch (event.kind) {
      case EventKind::action_rejected:
        // Without an action id there is no target to name, so the event is not counted; the same
        // holds for failures and retries below.
        if (event.action_id) ++rejections[*event.action_id];
        break;
      case EventKind::action_failed:
        if (event.action_id) count_with_error(failures[*event.action_id], event);
        break;
      case EventKind::action_retrying:
        if (event.action_id) ++retries[*event.action_id];
        break;
      case EventKind::replan_exhausted:
        // Exhausted replans without a proposal id are pooled under "unknown" instead of being
        // skipped.
        count_with_error(replans[event.proposal_id.value_or("unknown")], event);
        break;
      case EventKind::goal_evaluated: {
        const bool* met = data_bool(event, "met");
        const bool* grounded = data_bool(event, "grounded");
        // Both flags must be present as booleans. A goal reported as met with no grounded flag is
        // not counted as ungrounded.
        if (met && *met && grounded && !*grounded) ++ungrounded;
        break;
      }
      case EventKind::turn_completed: {
        const bool* truncated = data_bool(event, "was_truncated");
        const std::string* decision = data_string(event, "decision");
        // Truncation is tested first so that a turn counts once: a truncated turn whose decision
        // is "max_turns" adds only to "truncated_completion".
        if (truncated && *truncated) {
          ++loop_outcomes["truncated_completion"];
        } else if (decision && (*decision == "stalled" || *decision == "max_turns")) {
          ++loop_outcomes[*decision];
        }
        break;
      }
      default:
        break;
    }
  }

  AdaptationReport report;
  auto& out = report.interventions;
  auto emit = [&out](InterventionLayer layer, std::string target, std::string trigger, std::string intervention,
                     std::uint64_t count) {
    // The initialiser is positional and must follow the struct's member order, where the layer
    // comes last, unlike in the JSON above.
    out.push_back(HarnessIntervention{std::move(target), std::move(trigger), std::move(intervention), count, layer});
  };

  for (const auto& [id, count] : rejections) {
    // The threshold is inclusive: with a minimum of 3, an action rejected twice is left out and
    // one rejected three times is reported.
    if (count < threshold) continue;
    emit(InterventionLayer::environment_contract, id, fmt::format("action '{}' rejected before execution {}\u00d7", id, count),
         fmt::format("calibrate the tool contract/permission for '{}' so the model stops proposing a disallowed or "
                     "ill-formed call (clarify the description/constraints up front)",
                     id),
         count);
  }
  for (const auto& [id, tally] : failures) {
    if (tally.count < threshold) continue;
    std::string trigger = fmt::format("action '{}' failed {}\u00d7", id, tally.count);
    // Either branch consumes the trigger by move, so it must not be used after this if.
    if (is_structural(tally.error)) {
      emit(InterventionLayer::action_realization, id, std::move(trigger),
           fmt::format("add an action-realization fixup for '{}' (normalize params / tool name) \u2014 recurring "
                       "structural error: {}",
                       id, tally.error),
           tally.count);
    } else {
      // With the error "connection reset" the advice ends in ": connection reset"; with no error
      // text it ends at "repeatedly".
      emit(InterventionLayer::trajectory_regulation, id, std::move(trigger),
           fmt::format("add a recovery/circuit-breaker for '{}' \u2014 it fails at runtime repeatedly{}", id,
                       tally.error.empty() ? std::string() : ": " + tally.error),
           tally.count);
    }
  }
  for (const auto& [id, count] : retries) {
    if (count < threshold) continue;
    emit(InterventionLayer::trajectory_regulation, id, fmt::format("action '{}' retried {}\u00d7", id, count),
         fmt::format("cap retries for '{}' and route to replan/alternative instead of thrashing", id), count);
  }
  for (const auto& [proposal, tally] : replans) {
    if (tally.count < threshold) continue;
    // The prefix keeps a proposal apart from an action whose id has the same text, both in the
    // report and in the sort by target.
    emit(InterventionLayer::trajectory_regulation, "proposal:" + proposal,
         fmt::format("replanning exhausted {}\u00d7 for proposal '{}'", tally.count, proposal),
         fmt::format("revisit the goal/contract or seed a procedural skill \u2014 replanning repeatedly gives up{}",
                     tally.error.empty() ? std::string() : " (" + tally.error + ")"),
         tally.count);
  }
  if (ungrounded > 0 && ungrounded >= threshold) {
    emit(InterventionLayer::trajectory_regulation, "completion-claim",
         fmt::format("agent reported completion but the runtime could not ground it {}\u00d7", ungrounded),
         "recurring ungrounded completion \u2014 gate termination on tool-receipt/exit-code ground truth (not the "
         "model's summary), or require a deterministic `--until` check so a false-completion cannot end the run",
         ungrounded);
  }
  for (const auto& [outcome, count] : loop_outcomes) {
    if (count < threshold) continue;
    emit(InterventionLayer::trajectory_regulation, "turn-completion:" + outcome,
         fmt::format("assistant loop terminated as '{}' {}\u00d7", outcome, count),
         std::string(loop_outcome_intervention(outcome)), count);
  }

  // Highest count first, then target in byte order. One action can appear several times with equal
  // counts, say rejected 3 and failed 3; the stable sort then keeps the emission order, with the
  // rejection ahead of the failure.
  std::stable_sort(out.begin(), out.end(), [](const HarnessIntervention& a, const HarnessIntervention& b) {
    if (a.evidence_count != b.evidence_count) return a.evidence_count > b.evidence_count;
    return a.target < b.target;
  });
  return report;
}

AdaptationReport diagnose_interventions_jsonl(std::string_view events_jsonl, std::uint64_t min_occurrences) {
  EventsRead read = read_events_jsonl(events_jsonl);
  AdaptationReport report = diagnose_interventions(read.events, min_occurrences);
  // The diagnosis sees only the events that were read, so the number of parse errors has to be
  // carried over from the reader afterwards.
  report.parse_errors = read.parse_errors;
  return report;
}

}  // namespace kiv::eventlog
