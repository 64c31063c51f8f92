/*
 * Formats file lines for display and turns directory listing text into JSON entries, each in one
 * pass that keeps the input order and copies what it returns.
 */
#include "tools/file_view.hpp"

#include <fmt/format.h>

#include "tools/file_tool_helpers.hpp"

namespace kiv::engine {

std::vector<std::string> format_read_file_lines(const std::vector<std::string_view>& lines,
                                                std::size_t first_index) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // With first_index 9 the first line gets the number 10, padded with four spaces to six
    // characters.
    out.push_back(fmt::format("{:>6}\t{}", first_index + k + 1, lines[k]));
  }
  return out;
}

std::vector<json::Value> parse_ls_listing(std::string_view output, std::string_view dir_path) {
  // Trailing slashes are removed because one is added again for each entry: "/" becomes empty and
  // yields "/etc".
  std::string_view dir = dir_path;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::vector<json::Value> entries;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    // Only a "\r" before a real line feed is dropped; on an unterminated last line it stays.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) continue;
    std::string_view name = line;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // Judged from the whole line, as `name` has already lost its slash: "src/" gives the name
    // "src" and is_dir true.
    const bool is_dir = line.back() == '/';
    if (is_ignored_dir_name(name)) continue;
    entries.push_back(json::Value::object({{"name", std::string(name)},
                                           {"path", fmt::format("{}/{}", dir, name)},
                                           {"is_dir", is_dir},
                                           {"size_bytes", nullptr}}));
  }
  return entries;
}

}  // namespace kiv::engine
