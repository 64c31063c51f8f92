// The distillation prompts word for word and the reading of model replies.
#include "kiv/memgine/distillation.hpp"

#include <gtest/gtest.h>

namespace kiv::memgine {
namespace distillation_test {

using engine::SkillTraceEvent;

// Shared end of the example skill in all three prompts: it closes the object, the array and the
// code fence, then leaves one blank line before the closing sentence. It has to be a std::string,
// because each expectation adds it between two string literals, and literals alone can't be joined
// with +.
const std::string kTail = R"(    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

)";

// The whole prompt is compared, so a changed space or line break fails the test as surely as a
// changed word.
TEST(DistillationPrompts, SuccessPromptWordForWord) {
  // The second event has neither an action id nor a tool. Both show as "?", and its empty data is
  // still printed as {}. Data is written as compact JSON, so {"output": 3} becomes {"output":3}.
  const std::vector<SkillTraceEvent> events = {
      {"action_succeeded", "a1", "search", json::Value(json::Object{{"output", json::Value(3)}})},
      {"action_succeeded", std::nullopt, std::nullopt, json::Value(json::Object{})},
  };
  EXPECT_EQ(format_succeeded_events(events),
            "Analyze this successful execution trace and extract reusable skills.\n\n## Trace\n"
            "- [a1] tool=search, data={\"output\":3}\n- [?] tool=?, data={}\n\n"
            "## Instructions\nExtract 1-3 skills from this successful execution. For each skill, identify:\n"
            "1. The critical decision point or pattern that led to success\n"
            "2. A generalizable principle (not specific to this exact task)\n"
            "3. When this skill should be applied\n\nOutput a JSON array of skills:\n```json\n[\n  {\n"
            "    \"name\": \"short_descriptive_name\",\n"
            "    \"description\": \"The principle or strategy (1-2 sentences)\",\n"
            "    \"when_to_apply\": \"Condition when this skill is useful\",\n"
            "    \"scope\": \"global\" or {\"domain\": \"domain_name\"},\n    \"source\": \"success\",\n"
            "    \"domain\": \"\",\n" +
                kTail + "Output ONLY the JSON array, no other text.");
}

// Failed, rejected and policy-violating actions all get a line in this prompt, in the order of the
// events.
TEST(DistillationPrompts, FailurePromptShowsTheError) {
  // The error column is filled only from a string: "timeout" appears there without quotes, while a
  // missing error and the number 7 both leave it empty. Nothing is lost for the number, since the
  // data column still prints {"error":7}.
  const std::vector<SkillTraceEvent> events = {
      {"action_failed", "a1", "fetch",
       json::Value(json::Object{{"error", json::Value("timeout")}, {"output", json::Value("partial")}})},
      {"action_rejected", "a2", std::nullopt, json::Value(json::Object{})},
      {"policy_violation", "a3", "x", json::Value(json::Object{{"error", json::Value(7)}})},
  };
  EXPECT_EQ(format_failed_events(events),
            "Analyze this failed execution trace and extract preventive skills.\n\n## Failed Actions\n"
            "- [a1] tool=fetch, error=timeout, data={\"error\":\"timeout\",\"output\":\"partial\"}\n"
            "- [a2] tool=?, error=, data={}\n- [a3] tool=x, error=, data={\"error\":7}\n\n"
            "## Instructions\nFor each failure pattern, identify:\n1. The failure point and what went wrong\n"
            "2. The flawed reasoning that led to the failure\n"
            "3. The correct approach that should have been taken\n"
            "4. A preventive principle to avoid this in the future\n\n"
            "Output a JSON array of failure-lesson skills:\n```json\n[\n  {\n"
            "    \"name\": \"prevent_descriptive_name\",\n"
            "    \"description\": \"Preventive principle (1-2 sentences)\",\n"
            "    \"when_to_apply\": \"Condition when this lesson applies\",\n"
            "    \"scope\": \"global\" or {\"domain\": \"domain_name\"},\n    \"source\": \"failure\",\n"
            "    \"domain\": \"\",\n" +
                kTail + "Output ONLY the JSON array, no other text.");
}

// The skills, failures and rejections go in as ready-made text, so the caller supplies
// placeholders such as "(none)". The domain lands in three places: the opening sentence, the scope
// and the domain field of the example. The closing sentence is shorter than in the other two
// prompts.
TEST(DistillationPrompts, EvolutionPromptWordForWord) {
  EXPECT_EQ(build_evolution_prompt("web", "No skills exist yet for this domain.", "- tool=fetch, error=boom", "(none)"),
            "You are evolving a skill library for domain \"web\".\n\n## Current Skills\n"
            "No skills exist yet for this domain.\n\n## Recent Failures\n- tool=fetch, error=boom\n\n"
            "## Previously Rejected (do NOT re-propose these \u2014 they were tried and failed)\n(none)\n\n"
            "## Instructions\nAnalyze the failures against the current skill library. Identify:\n"
            "1. Failure patterns NOT covered by existing skills\n2. Existing skills that need refinement\n"
            "3. New skills that would prevent these failures\n\nOutput a JSON array of NEW or REFINED skills:\n"
            "```json\n[\n  {\n    \"name\": \"skill_name\",\n"
            "    \"description\": \"The principle (1-2 sentences)\",\n"
            "    \"when_to_apply\": \"When this skill applies\",\n    \"scope\": {\"domain\": \"web\"},\n"
            "    \"source\": \"evolution\",\n    \"domain\": \"web\",\n" +
                kTail + "Output ONLY the JSON array.");
}

TEST(DistillationReplies, SkillsComeFromTheReplysArrayOrNothing) {
  // This object has no "code" key although the prompts show one, so a reply that leaves it out
  // still yields a skill.
  const std::string skill =
      R"({"name":"retry_fetch","description":"d","when_to_apply":"w","scope":"global","source":"success","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
  // Text around the array and the code fence are both optional. The second case repeats one skill
  // and expects 2, so the reader does not merge duplicates. Unusable replies give an empty list,
  // not an exception.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Here you go:\n```json\n[" + skill + "]\n```\nDone.", 1},
      {"[" + skill + "," + skill + "]", 2},
      {skill, 0},                    // an object, not an array
      {"[{\"name\": ", 0},           // never closed
      {"no json at all", 0},
      {"```json\n[]\n```", 0},
  };
  for (const auto& [reply, count] : cases) {
    const auto skills = parse_distilled_skills(reply);
    EXPECT_EQ(skills.size(), count) << reply;
    // The name is checked only where a skill is expected, as an empty list has no first element.
    if (count > 0) {
      EXPECT_EQ(skills[0].name, "retry_fetch");
    }
  }
}

}  // namespace
}  // namespace kiv::memgine
