// The listing and searching tools: list_dir, find_files and grep_files, each in its in-process
// form (local substrate) and its shell form (any other substrate).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tools/file_tools_internal.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "tools/file_tool_helpers.hpp"
#include "tools/file_tools.hpp"
#include "tools/file_view.hpp"
#include "tools/substrate_offload.hpp"

namespace kiv::engine::detail {

namespace asio = boost::asio;

namespace {

ToolOutcome fail(std::string text) { return ToolOutcome::failure(std::move(text)); }

// A path that is absent or is not a JSON string becomes ".", so the tools then work on the current
// directory instead of failing. A string is passed on as it stands, even when empty.
std::string path_param_or_dot(const json::Value& params) {
  const std::string* path = string_param(params, "path");
  return path == nullptr ? std::string(".") : *path;
}

// Takes the list by value so that each string can be moved into the JSON array. A caller that also
// reports the number of items must read the size before handing the list over.
json::Value string_array(std::vector<std::string> items) {
  json::Value out = json::Value::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// The unsigned decimal line number of a grep output line ("+" allowed once in front).
std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  // Strips the one "+" that from_chars would itself reject. "+12" gives 12, while "+" alone leaves
  // nothing and gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" stops from_chars before the end and is rejected, as is
  // a number too large for 64 bits.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// In-process forms. Each runs whole on the blocking pool and owns its inputs.

ToolOutcome list_dir_local(const std::string& dir) {
  // opendir takes a C string and would stop at the first NUL, opening a different, shorter path.
  // Such a name is therefore refused before any system call.
  if (dir.find('\0') != std::string::npos) {
    return fail(fmt::format("failed to read dir {}: file name contained an unexpected NUL byte",
                            base::utf8::quoted_excerpt(utf8_lossy(dir))));
  }
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    return fail(fmt::format("failed to read dir {}: {}",
                            base::utf8::quoted_excerpt(utf8_lossy(dir)), os_error_text(errno)));
  }
  // Closes the directory stream on each way out of the function, including the error returns
  // inside the loop below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{handle};

  json::Value entries = json::Value::array();
  for (;;) {
    // readdir returns null both at the end of the directory and on an error, and leaves errno
    // alone at the end. Clearing errno before each call is what lets the check below tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) return fail(fmt::format("failed to read dir entry: {}", os_error_text(errno)));
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name = utf8_lossy(raw);
    if (is_ignored_dir_name(name)) continue;
    std::string full = dir;
    if (full.empty() || full.back() != '/') full.push_back('/');
    // The path is built from the raw bytes and not from the UTF-8 form in `name`, so that lstat
    // also finds an entry whose name is not valid UTF-8. A directory given as "src/" gets no
    // second slash.
    full.append(raw);
    struct stat st {};
    // lstat describes a symbolic link itself and not its target, so a link to a directory is
    // listed with is_dir false and a null size. One entry that cannot be examined, for example
    // because it was just deleted, fails the whole listing.
    if (::lstat(full.c_str(), &st) != 0) {
      return fail(
          fmt::format("failed to read metadata for '{}': {}", name, os_error_text(errno)));
    }
    json::Value item = json::Value::object();
    item.set("name", std::move(name));
    item.set("path", utf8_lossy(full));
    item.set("is_dir", S_ISDIR(st.st_mode));
    // Only regular files report a size; directories, links and devices get null.
    item.set("size_bytes", S_ISREG(st.st_mode)
                               ? json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))
                               : json::Value(nullptr));
    entries.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out.set("path", utf8_lossy(dir));
  out.set("entries", std::move(entries));
  return ToolOutcome::success(std::move(out));
}

// Runs the glob over each file walk_files hands to the callback and keeps the matching paths. A
// walk error discards what was collected and is returned in its place.
ToolOutcome find_files_local(const std::string& root, std::shared_ptr<const re2::RE2> glob,
                             bool relative, std::uint64_t max_results) {
  std::vector<std::string> files;
  auto walked = walk_files(root, [&](const std::string& file) {
    // The callback returns nothing and so cannot end the walk: once the limit is reached, the
    // remaining files are merely skipped. Paths that are not valid UTF-8 are left out, not
    // converted.
    if (files.size() >= max_results || !is_valid_utf8(file)) return;
    if (regex_search(*glob, path_match_text(relative, file, root))) files.push_back(file);
  });
  if (!walked) return ToolOutcome::failure_of(std::move(walked));
  // Read before the list is moved into the JSON output on the next lines.
  const std::uint64_t count = files.size();
  json::Value out = json::Value::object();
  out.set("files", string_array(std::move(files)));
  out.set("count", json::Value::from_u64(count));
  // Reaching the limit counts as truncated: with max_results 2, two matching files already report
  // true. With max_results 0 the list is empty and the flag is true.
  out.set("truncated", count >= max_results);
  return ToolOutcome::success(std::move(out));
}

// The text of a file the search may read: small enough and valid UTF-8.
std::optional<std::string> searchable_content(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Measured before reading, so that a huge file is never loaded into memory. A file of exactly
  // 524,288 bytes is still searched; one byte more rules it out.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSearchedFileBytes) return std::nullopt;
  std::string content;
  try {
    content = base::read_file(file);
  } catch (const base::FileError&) {
    // An unreadable file is skipped like one that is too large, so a single failure does not end
    // the search.
    return std::nullopt;
  }
  // The file may have grown since it was measured.
  if (content.size() > kMaxSearchedFileBytes || !is_valid_utf8(content)) return std::nullopt;
  return content;
}

ToolOutcome grep_files_local(const std::string& root, std::shared_ptr<const re2::RE2> regex,
                             std::uint64_t max_results) {
  json::Value matches = json::Value::array();
  std::uint64_t count = 0;
  auto walked = walk_files(root, [&](const std::string& file) {
    if (count >= max_results || !is_searchable_text_file(file)) return;
    const auto content = searchable_content(file);
    if (!content) return;
    // The lines are views into `content`, which must stay alive and unchanged for the whole loop.
    // The text of a match is copied into the JSON value for that reason.
    const auto lines = split_terminated_lines(*content);
    // The limit is tested per line as well as per file, so a file with many matches cannot push
    // the count past max_results.
    for (std::size_t i = 0; i < lines.size() && count < max_results; ++i) {
      if (!regex_search(*regex, lines[i])) continue;
      json::Value match = json::Value::object();
      match.set("path", utf8_lossy(file));
      match.set("line", json::Value::from_u64(i + 1));
      match.set("text", std::string(lines[i]));
      matches.push_back(std::move(match));
      ++count;
    }
  });
  if (!walked) return ToolOutcome::failure_of(std::move(walked));
  json::Value out = json::Value::object();
  out.set("matches", std::move(matches));
  out.set("count", json::Value::from_u64(count));
  out.set("truncated", count >= max_results);
  return ToolOutcome::success(std::move(out));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// list_dir

asio::awaitable<ToolOutcome> list_dir_tool(std::shared_ptr<Substrate> substrate,
                                           const json::Value& params, std::shared_ptr<SessionLedger>) {
  const std::string path = path_param_or_dot(params);
  // The two forms differ in what they report: the local one returns the resolved directory and the
  // sizes of regular files, the shell one returns the path as the caller gave it and null sizes.
  if (substrate->is_local()) {
    auto resolved = resolve_working_path(path);
    if (!resolved) co_return ToolOutcome::failure_of(std::move(resolved));
    // A named job: GCC 12 miscompiles closure temporaries inside a co_await expression.
    auto job = [dir = std::move(resolved).value()] { return list_dir_local(dir); };
    co_return co_await offload(std::move(job));
  }
  // -1 prints one name per line, -A leaves out "." and "..", and -p ends directory names with "/",
  // which is the only sign of a directory parse_ls_listing has. The "--" ends the options before
  // the operand.
  const std::string command = "ls -1Ap -- " + shell_quote(shell_path_operand(path));
  auto run = co_await substrate->run_command(command, kFileToolCommandTimeoutSecs);
  if (!run) co_return ToolOutcome::failure_of(std::move(run));
  json::Value entries = json::Value::array();
  // Gets the caller's path and not the shell operand, so a "./" prefix added for the command does
  // not show up in the entries.
  for (auto& entry : parse_ls_listing(run.value().stdout_text, path)) {
    entries.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out.set("path", path);
  out.set("entries", std::move(entries));
  co_return ToolOutcome::success(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// find_files

asio::awaitable<ToolOutcome> find_files_tool(std::shared_ptr<Substrate> substrate,
                                             const json::Value& params, std::shared_ptr<SessionLedger>) {
  const std::string* pattern = string_param(params, "pattern");
  if (pattern == nullptr) co_return fail("missing 'pattern' parameter");
  const std::string path = path_param_or_dot(params);
  const std::uint64_t max_results =
      count_param(params, "max_results").value_or(kDefaultFindMaxResults);
  const bool relative = pattern->find('/') != std::string::npos;

  if (substrate->is_local()) {
    auto resolved = resolve_working_path(path);
    if (!resolved) co_return ToolOutcome::failure_of(std::move(resolved));
    // The glob is compiled before the job is queued, so a bad pattern fails without walking any
    // directory.
    auto glob = glob_to_regex(*pattern);
    if (!glob) co_return ToolOutcome::failure_of(std::move(glob));
    // The job owns the root and a share of the compiled glob, so it depends on neither the
    // borrowed parameters nor the locals of this coroutine.
    auto job = [root = std::move(resolved).value(), glob = std::move(glob).value(), relative,
                max_results] { return find_files_local(root, glob, relative, max_results); };
    co_return co_await offload(std::move(job));
  }

  // find starts each output line with the operand it was given. The prefixed form is kept for
  // matching, so that a path "-x", listed as "./-x/a.txt", is compared against the root "./-x".
  const std::string root = shell_path_operand(path);
  auto run = co_await substrate->run_command("find " + shell_quote(root) + " -type f",
                                             kFileToolCommandTimeoutSecs);
  if (!run) co_return ToolOutcome::failure_of(std::move(run));
  // Here the pattern is compiled after the command, so when both would fail, the command's error
  // is the one returned.
  auto glob = glob_to_regex(*pattern);
  if (!glob) co_return ToolOutcome::failure_of(std::move(glob));
  std::vector<std::string> files;
  // A listing cut by the substrate's output cap is incomplete.
  bool truncated = run.value().stdout_truncated;
  for (const std::string_view line : split_terminated_lines(run.value().stdout_text)) {
    if (line.empty()) continue;
    // Takes the part after the last slash or backslash, "a.cpp" for "./src/a.cpp"; a line without
    // either is itself the name.
    const auto sep = line.find_last_of("/\\");
    const std::string_view name = sep == std::string_view::npos ? line : line.substr(sep + 1);
    if (is_ignored_dir_name(name)) continue;
    if (!regex_search(*glob.value(), path_match_text(relative, line, root))) continue;
    // Tested only after a line has matched, so the flag means that a further match exists. With
    // max_results 2, two matches leave it as it was, and a third sets it and is not added.
    if (files.size() >= max_results) {
      truncated = true;
      break;
    }
    files.emplace_back(line);
  }
  const std::uint64_t count = files.size();
  json::Value out = json::Value::object();
  out.set("files", string_array(std::move(files)));
  out.set("count", json::Value::from_u64(count));
  out.set("truncated", truncated);
  co_return ToolOutcome::success(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// grep_files

asio::awaitable<ToolOutcome> grep_files_tool(std::shared_ptr<Substrate> substrate,
                                             const json::Value& params, std::shared_ptr<SessionLedger>) {
  const std::string* pattern = string_param(params, "pattern");
  if (pattern == nullptr) co_return fail("missing 'pattern' parameter");
  const std::string path = path_param_or_dot(params);
  const std::uint64_t max_results =
      count_param(params, "max_results").value_or(kDefaultGrepMaxResults);

  if (substrate->is_local()) {
    auto resolved = resolve_working_path(path);
    if (!resolved) co_return ToolOutcome::failure_of(std::move(resolved));
    // On a local substrate the pattern is compiled by compile_regex and its errors are reported
    // here; otherwise grep interprets it as an extended regular expression.
    auto regex = compile_regex(*pattern);
    if (!regex) co_return fail(fmt::format("invalid regex pattern: {}", regex.error()));
    auto job = [root = std::move(resolved).value(), regex = std::move(regex).value(),
                max_results] { return grep_files_local(root, regex, max_results); };
    co_return co_await offload(std::move(job));
  }

  // -H: name the file on every line, also when the path is a single file.
  const std::string command = "grep -rnHE -e " + shell_quote(*pattern) + " -- " +
                              shell_quote(shell_path_operand(path));
  auto run = co_await substrate->run_command(command, kFileToolCommandTimeoutSecs);
  if (!run) co_return ToolOutcome::failure_of(std::move(run));
  json::Value matches = json::Value::array();
  std::uint64_t count = 0;
  for (const std::string_view line : split_terminated_lines(run.value().stdout_text)) {
    // The command itself carries no result limit, so it is applied here while the output is
    // parsed.
    if (count >= max_results) break;
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // A line has the form path:number:text. In "src/a.cpp:12:int x: 3" the colons are at 9 and 12,
    // which gives the number 12 and the text "int x: 3"; later colons stay in the text. Lines
    // without two colons or a valid number between them are dropped.
    const auto number = parse_line_number(line.substr(first + 1, second - first - 1));
    if (!number) continue;
    json::Value match = json::Value::object();
    match.set("path", std::string(line.substr(0, first)));
    match.set("line", json::Value::from_u64(*number));
    match.set("text", std::string(line.substr(second + 1)));
    matches.push_back(std::move(match));
    ++count;
  }
  json::Value out = json::Value::object();
  out.set("matches", std::move(matches));
  out.set("count", json::Value::from_u64(count));
  // True when the limit was reached or when the substrate cut the output, since matches may then
  // be lost that the parser never saw.
  out.set("truncated", count >= max_results || run.value().stdout_truncated);
  co_return ToolOutcome::success(std::move(out));
}

}  // namespace kiv::engine::detail
