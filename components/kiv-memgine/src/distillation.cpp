#include "kiv/memgine/distillation.hpp"

#include <fmt/format.h>

#include "kiv/ir/json_extract.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::memgine {
namespace {

constexpr std::string_view kSkillFields = R"(    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```)";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view or_question_mark(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("?");
}

}  // namespace

std::string format_succeeded_events(const std::vector<engine::SkillTraceEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    lines.push_back(fmt::format("- [{}] tool={}, data={}", or_question_mark(e.action_id), or_question_mark(e.tool),
                                json::to_string(e.data)));
  }
  return fmt::format(R"prompt(Analyze this successful execution trace and extract reusable skills.

## Trace
{}

## Instructions
Extract 1-3 skills from this successful execution. For each skill, identify:
1. The critical decision point or pattern that led to success
2. A generalizable principle (not specific to this exact task)
3. When this skill should be applied

Output a JSON array of skills:
```json
[
  {{
    "name": "short_descriptive_name",
    "description": "The principle or strategy (1-2 sentences)",
    "when_to_apply": "Condition when this skill is useful",
    "scope": "global" or {{"domain": "domain_name"}},
    "source": "success",
    "domain": "",
{}

Output ONLY the JSON array, no other text.)prompt",
                     join_lines(lines), kSkillFields);
}

std::string format_failed_events(const std::vector<engine::SkillTraceEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    std::string_view error;
    if (const json::Value* found = e.data.is_object() ? e.data.find("error") : nullptr; found && found->is_string()) {
      error = found->as_string();
    }
    lines.push_back(fmt::format("- [{}] tool={}, error={}, data={}", or_question_mark(e.action_id),
                                or_question_mark(e.tool), error, json::to_string(e.data)));
  }
  return fmt::format(R"prompt(Analyze this failed execution trace and extract preventive skills.

## Failed Actions
{}

## Instructions
For each failure pattern, identify:
1. The failure point and what went wrong
2. The flawed reasoning that led to the failure
3. The correct approach that should have been taken
4. A preventive principle to avoid this in the future

Output a JSON array of failure-lesson skills:
```json
[
  {{
    "name": "prevent_descriptive_name",
    "description": "Preventive principle (1-2 sentences)",
    "when_to_apply": "Condition when this lesson applies",
    "scope": "global" or {{"domain": "domain_name"}},
    "source": "failure",
    "domain": "",
{}

Output ONLY the JSON array, no other text.)prompt",
                     join_lines(lines), kSkillFields);
}

std::string build_evolution_prompt(std::string_view domain, std::string_view current_skills,
                                   std::string_view recent_failures, std::string_view previously_rejected) {
  return fmt::format(R"prompt(You are evolving a skill library for domain "{0}".

## Current Skills
{1}

## Recent Failures
{2}

## Previously Rejected (do NOT re-propose these — they were tried and failed)
{3}

## Instructions
Analyze the failures against the current skill library. Identify:
1. Failure patterns NOT covered by existing skills
2. Existing skills that need refinement
3. New skills that would prevent these failures

Output a JSON array of NEW or REFINED skills:
```json
[
  {{
    "name": "skill_name",
    "description": "The principle (1-2 sentences)",
    "when_to_apply": "When this skill applies",
    "scope": {{"domain": "{0}"}},
    "source": "evolution",
    "domain": "{0}",
{4}

Output ONLY the JSON array.)prompt",
                     domain, current_skills, recent_failures, previously_rejected, kSkillFields);
}

std::vector<DistilledSkill> parse_distilled_skills(std::string_view reply) {
  const std::optional<std::string> text = ir::extract_json_array(reply);
  try {
    return distilled_skills_from_json(text ? std::string_view(*text) : reply);
  } catch (const json::Error&) {
    return {};
  }
}

}  // namespace kiv::memgine
