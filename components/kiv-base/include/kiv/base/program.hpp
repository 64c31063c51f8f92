// Finding the programs the system runs as child processes.
//
// One rule for every program: a program called NAME is taken from the setting `KIV_<NAME>_BIN`
// (NAME upper-cased, '-' and '.' as '_': "security" -> KIV_SECURITY_BIN, "claude-code" ->
// KIV_CLAUDE_CODE_BIN) when that variable is set and not empty; otherwise it is searched in PATH.
// A program that exists only on another platform (a macOS tool on Linux) is found only through
// its setting: the caller passes `search_path = false`, so an unrelated program of the same name
// on PATH is never run.
//
// Reads the environment at each call (never cached); thread-safe as far as the environment is not
// changed concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

// "KIV_<NAME>_BIN" for a program name.
std::string program_setting_name(std::string_view name);

struct FindProgramOptions {
  // Search PATH when the setting is not set. False for programs of another platform.
  bool search_path = true;
};

// The program's path, or nothing when it cannot be found:
// - the setting, when set and not empty: that path if it names an executable regular file (a
//   relative value is taken as it is, relative to the working directory), else nothing: a setting
//   that names a missing program is not silently replaced by another one from PATH;
// - else, with `search_path`, the first executable regular file `<dir>/<name>` for the entries of
//   PATH in order; empty and relative entries are skipped (they would name whatever the working
//   directory holds). A `name` that contains '/' is taken as a path and not searched.
std::optional<std::filesystem::path> find_program(std::string_view name, const FindProgramOptions& options = {});

// The entries of PATH in order, empty ones left out; nothing when PATH is not set. The one split of
// PATH: `find_program` and `find_chromium_browser` walk it too (skipping relative entries), and a
// caller with a rule of its own for the entries (the agent interpreter lookup) reads it here.
std::optional<std::vector<std::string_view>> path_entries();
// The same split of a PATH-style text given by the caller (views into `path_text`).
std::vector<std::string_view> path_entries(std::string_view path_text);

// Why `find_program(name, options)` finds nothing, as an error text that names the program and
// its setting:
//   "program `crontab` not found: KIV_CRONTAB_BIN is \"/x/crontab\", which does not exist"
//   "program `crontab` not found: KIV_CRONTAB_BIN is \"/x/crontab\", which is not an executable file"
//   "program `crontab` not found on PATH (KIV_CRONTAB_BIN may name it)"
//   "program `security` not found (KIV_SECURITY_BIN may name it)"      without a PATH search
std::string program_not_found_text(std::string_view name, const FindProgramOptions& options = {});

// The first installed Chromium-family browser, in this order: the macOS application bundles of
// Google Chrome, Chromium, Microsoft Edge and Brave Browser under /Applications; then, for each
// entry of PATH in order, "google-chrome", "chromium" and "chromium-browser". A candidate counts
// when something exists at its path (links followed, any kind of file). Empty and relative PATH
// entries are skipped, as in `find_program`: they would name whatever the working directory
// holds. Nothing from PATH when it is unset or not valid UTF-8. Callers that honour the program
// rule look at `KIV_CHROMIUM_BIN` first (see `find_program`).
std::optional<std::filesystem::path> find_chromium_browser();

}  // namespace kiv::base
