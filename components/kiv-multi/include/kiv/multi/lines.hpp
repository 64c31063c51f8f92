// The lines through which one agent's answers are quoted in another agent's prompt. Quoted
// answers are cut to a number of bytes of their UTF-8 text at a character boundary, with no
// marker (kiv::base::utf8::cut_at_char_boundary).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kiv/multi/records.hpp"

namespace kiv::multi {

// Byte limits of quoted answers.
inline constexpr std::size_t kShortQuote = 200;   // the vote's synthesizer prompt
inline constexpr std::size_t kLineQuote = 300;    // findings, debate, supervisor and reducer lines
inline constexpr std::size_t kSynthesisQuote = 500;  // the swarm's synthesizer prompt

// "- {name}: {answer cut to `limit` bytes}" for each output that counts (no error, an answer).
std::vector<std::string> labeled_lines(const std::vector<AgentOutput>& outputs, std::size_t limit);

// labeled_lines with the 300-byte cut.
std::vector<std::string> format_labeled_output_lines(const std::vector<AgentOutput>& outputs);
// "- {name}: {answer cut to 200 bytes}" for every output, errors or not.
std::vector<std::string> format_short_result_lines(const std::vector<AgentOutput>& outputs);
// "- [{name}] {answer cut to 300 bytes}" for each output that counts.
std::vector<std::string> format_bracketed_output_lines(const std::vector<AgentOutput>& outputs);

// The spec's tools in order without every entry equal to "spawn_subtask"; duplicates stay.
std::vector<std::string> collect_tool_names_except_spawn_subtask(const AgentSpec& spec);

// The lines joined with "\n".
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace kiv::multi
