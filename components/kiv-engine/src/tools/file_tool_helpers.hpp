// Helpers shared by the built-in file tools: the recursive walk over regular files, the names a
// walk or listing skips, glob translation, the text a find pattern is matched against, the
// extensions the in-process search reads, single-quote shell quoting, and the test for
// line-number prefixes pasted from a read result.
//
// All functions are pure or touch only the file system they are pointed at; they are safe to call
// from any thread. `walk_files` blocks on file-system calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/engine/tool_executor.hpp"

namespace re2 {
class RE2;
}

namespace kiv::engine {

// Visits every regular file below `path` (or `path` itself when it names a regular file,
// following links), depth first in the order the system lists directories. Entries whose names
// `is_ignored_dir_name` rejects are skipped, files and directories alike; symbolic links and
// other special files below the start are neither followed nor visited. The visitor gets the full
// path (directory path + "/" + name; raw bytes, not necessarily UTF-8).
// Errors, at the first of which the walk stops: "failed to read dir '{}': {}",
// "failed to read dir entry: {}", "failed to read metadata for '{}': {}".
Outcome<std::monostate> walk_files(std::string_view path,
                                   const std::function<void(const std::string&)>& visit);

// Hidden names (first byte ".") and "target", "__pycache__", "node_modules". Not the empty name.
bool is_ignored_dir_name(std::string_view name) noexcept;

// An anchored regular expression for a glob: "**/" matches zero or more whole directories, "**"
// any text, "*" any text without "/", "?" one character other than "/"; everything else is
// literal (brackets and braces included). Error: "invalid glob pattern: {}".
Outcome<std::shared_ptr<const re2::RE2>> glob_to_regex(std::string_view pattern);

// The text a find pattern is matched against: the last component of `path` ("/" or "\" separated)
// when `relative` is false; otherwise `path` with "\" read as "/", the `root` prefix (compared
// byte for byte, no component boundary) and any leading "/" removed.
std::string path_match_text(bool relative, std::string_view path, std::string_view root);

// Whether the in-process search reads the file: its extension (after the last "." of the last
// component) is one of 27 source and text extensions, compared case-sensitively.
bool is_searchable_text_file(std::string_view path) noexcept;

// `text` in single quotes for sh, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// Whether `text` starts (after spaces) with one or more ASCII digits followed by a tab, like the
// line prefixes of a read_file result.
bool looks_like_line_number_prefix(std::string_view text) noexcept;

// Whether `pattern` matches anywhere in `text` (RE2 semantics).
bool regex_search(const re2::RE2& pattern, std::string_view text);

// Whether `pattern` matches the whole of `text`.
bool regex_full_match(const re2::RE2& pattern, std::string_view text);

// Compiles a regular expression given by a model, with RE2's default options (errors are not
// logged). Error: the engine's description of the problem.
Outcome<std::shared_ptr<const re2::RE2>> compile_regex(std::string_view pattern);

}  // namespace kiv::engine
