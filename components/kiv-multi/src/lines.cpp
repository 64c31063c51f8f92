/*
 * Turns agent outputs into one list entry each, with the answer cut to a limit, and joins such
 * entries into a block of text. The labeled and bracketed forms drop outputs that counts()
 * rejects, while the short form keeps all of them.
 */
#include "kiv/multi/lines.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::multi {
namespace {

// The limit applies to the answer alone, not the whole entry, and the cut never splits a UTF-8
// character. With limit 3, name "a" and answer "hello" give "- a: hel".
std::string line(std::string_view prefix, std::string_view name, std::string_view middle, std::string_view answer,
                 std::size_t limit) {
  const std::string_view quoted = kiv::base::utf8::cut_at_char_boundary(answer, limit);
  std::string out;
  out.reserve(prefix.size() + name.size() + middle.size() + quoted.size());
  out.append(prefix).append(name).append(middle).append(quoted);
  return out;
}

}  // namespace

std::vector<std::string> labeled_lines(const std::vector<AgentOutput>& outputs, std::size_t limit) {
  std::vector<std::string> lines;
  for (const AgentOutput& output : outputs) {
    if (counts(output)) lines.push_back(line("- ", output.name, ": ", output.answer, limit));
  }
  return lines;
}

std::vector<std::string> format_labeled_output_lines(const std::vector<AgentOutput>& outputs) {
  return labeled_lines(outputs, kLineQuote);
}

// No output is filtered out, so entry i belongs to outputs[i]; an empty answer leaves just "-
// name: ".
std::vector<std::string> format_short_result_lines(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> lines;
  lines.reserve(outputs.size());
  for (const AgentOutput& output : outputs) lines.push_back(line("- ", output.name, ": ", output.answer, kShortQuote));
  return lines;
}

std::vector<std::string> format_bracketed_output_lines(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> lines;
  for (const AgentOutput& output : outputs) {
    if (counts(output)) lines.push_back(line("- [", output.name, "] ", output.answer, kLineQuote));
  }
  return lines;
}

std::vector<std::string> collect_tool_names_except_spawn_subtask(const AgentSpec& spec) {
  std::vector<std::string> tools;
  for (const std::string& tool : spec.tools) {
    if (tool != "spawn_subtask") tools.push_back(tool);
  }
  return tools;
}

// Newlines go between entries only: {"a", "b"} gives "a\nb", and an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kiv::multi
