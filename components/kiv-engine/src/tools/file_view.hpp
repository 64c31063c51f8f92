// What an agent sees of files: the numbered lines of a read_file result and the directory entries
// parsed from an "ls -1Ap" listing that was run through a command substrate.
//
// Pure functions over text; thread-safe; they never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/value.hpp"

namespace kiv::engine {

// One numbered view line per selected line: the 1-based file line number (first_index + k + 1)
// right-aligned in six characters (wider when it needs more), a tab, then the line unchanged.
std::vector<std::string> format_read_file_lines(const std::vector<std::string_view>& lines,
                                                std::size_t first_index);

// The entries of `ls -1Ap` output for the directory `dir_path`: one JSON object
// {"name", "path": dir_path without trailing "/" + "/" + name, "is_dir", "size_bytes": null} per
// non-empty line ("\n" or "\r\n" ended), in listing order; names that is_ignored_dir_name rejects
// are left out.
std::vector<json::Value> parse_ls_listing(std::string_view output, std::string_view dir_path);

}  // namespace kiv::engine
