// The texts of skill distillation: the success and failure prompts built from a run's trace
// events, the domain-evolution prompt, and reading the skills a model replied with.
//
// A trace line shows the event's action id and tool ("?" when absent) and its data as compact
// JSON; a failure line also shows the data's "error" text (empty when the data has no string
// "error"). Lines are joined with "\n"; the prompts end with their last full stop. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/execution/distill.hpp"
#include "kiv/memgine/skill.hpp"

namespace kiv::memgine {

std::string format_succeeded_events(const std::vector<engine::SkillTraceEvent>& events);
std::string format_failed_events(const std::vector<engine::SkillTraceEvent>& events);

// The prompt asking for new or refined skills of `domain`, with the three texts in place.
std::string build_evolution_prompt(std::string_view domain, std::string_view current_skills,
                                   std::string_view recent_failures, std::string_view previously_rejected);

// The skills of the reply's JSON array (a fenced json block, a plain fenced array, the first
// balanced array, else the whole reply); empty when that does not read as a skill list.
std::vector<DistilledSkill> parse_distilled_skills(std::string_view reply);

}  // namespace kiv::memgine
