/*
 * Runs and lists macOS Shortcuts through the shortcuts command and turns listed entries into tool
 * records. run_shortcut puts optional input text into a temporary file, passes its path to the
 * child and removes the file once the child has ended, on errors and cancellation too.
 * list_shortcuts feeds the child's output to parse_shortcut_list, whose entries shortcut_tool can
 * describe. Both commands go through invoke_shortcuts_cli for the sandbox check and the child run.
 * The InputFile is shared between the coroutine and jobs on the blocking pool, with its mutex
 * ordering creation against removal.
 */
#include "kiv/automation/shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "child_run.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/base/file.hpp"

namespace kiv::automation {

namespace {

using kiv::json::Value;

const char* const kSandboxRefusal =
    "process is running inside the macOS App Sandbox; `shortcuts(1)` invocation is denied by TCC and would fail "
    "silently. Disable the sandbox or call this from a non-sandboxed host.";

// The input file of one run: created and filled on the blocking pool, removed by its owner. A
// removal that comes while the file is being made waits for it, so a cancelled run leaves nothing.
struct InputFile {
  std::mutex mutex;
  // Set as soon as the file exists, even if writing it fails later, so that the removal also finds
  // a half-written file.
  std::optional<std::string> path;
  // Goes from false to true and is not set back: a creation that gets the lock after the removal
  // must make nothing, as nobody would delete it.
  bool removed = false;
};

// Creates "{tmp}/kiv-shortcut-input-XXXXXX" exclusively, owner-only, and writes `text` to it.
std::optional<AutomationError> make_input_file(InputFile& file, const std::string& text) {
  std::lock_guard lock(file.mutex);
  if (file.removed) return AutomationError::io(detail::os_error_text(ECANCELED));
  std::string templ =
      (kiv::integrations::temporary_directory() / (std::string(kShortcutInputPrefix) + "XXXXXX")).string();
  // mkostemp replaces the six X in templ in place, so afterwards templ holds the real path.
  // O_CLOEXEC keeps the descriptor out of children started meanwhile by other threads.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // O_EXCL, 0600
  if (fd < 0) return AutomationError::io(detail::os_error_text(errno));
  // Recorded before the write, because the error returns below leave the deletion to
  // remove_input_file.
  file.path = templ;
  if (const int error = kiv::base::write_all(fd, text); error != 0) {
    ::close(fd);
    return AutomationError::io(detail::os_error_text(error));
  }
  // An interrupted close counts as done. On Linux the descriptor is already released then, and
  // closing it again could hit one that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return AutomationError::io(detail::os_error_text(errno));
  return std::nullopt;
}

// May be called when no file was made, and more than once: the path is cleared, so a second call
// unlinks nothing.
void remove_input_file(InputFile& file) {
  std::lock_guard lock(file.mutex);
  file.removed = true;
  if (file.path) ::unlink(file.path->c_str());  // a failed removal is ignored
  file.path.reset();
}

// The shortcuts child: the sandbox rule, then the run with standard input from the null device.
boost::asio::awaitable<AutomationResult<CommandOutput>> invoke_shortcuts_cli(std::filesystem::path program,
                                                                             std::vector<std::string> args,
                                                                             std::optional<std::chrono::nanoseconds> limit) {
  // For run_shortcut this refusal comes after the input file has been written; its common clean-up
  // then removes the file as after a real run.
  if (in_app_sandbox()) co_return AutomationError::unsupported(kSandboxRefusal);
  detail::ChildRun run;
  run.program = std::move(program);
  run.args = std::move(args);
  run.limit = limit;
  run.name = "shortcuts";
  run.timeout_text = "shortcuts run timed out after ";
  co_return co_await detail::run_child(std::move(run));
}

// Plain ASCII ranges, so the answer does not depend on the locale and code points beyond a char
// can be passed in.
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

boost::asio::awaitable<AutomationResult<CommandOutput>> run_shortcut(RunShortcutArgs args) {
  if (args.name_or_id.empty()) co_return AutomationError::invalid_input("shortcut name/identifier is empty");
  AutomationResult<std::filesystem::path> program = detail::platform_program("shortcuts");
  if (!program) co_return std::move(program).error();
  const std::optional<std::chrono::nanoseconds> limit = time_limit(args.timeout_ms);

  // Shared ownership, because the job on the blocking pool may still be using the file after a
  // cancelled await has returned here. Each job holds its own reference.
  auto file = std::make_shared<InputFile>();
  // Presence decides, not length: an empty input text still gets a file and an --input-path
  // argument.
  if (args.input) {
    auto make = [file, text = std::move(*args.input)] { return make_input_file(*file, text); };
    std::optional<AutomationError> failed;
    // C++ forbids co_await inside a catch block, so the exception is kept here and the clean-up
    // awaits after the handler.
    std::exception_ptr abandoned;
    try {
      failed = co_await kiv::base::run_blocking(std::move(make));
    } catch (...) {
      abandoned = std::current_exception();
    }
    if (failed || abandoned) {
      // A cancelled coroutine stays marked as cancelled, and its next co_await would throw by
      // default. Resetting the state lets the removal run.
      co_await boost::asio::this_coro::reset_cancellation_state();
      auto remove = [file] { remove_input_file(*file); };
      // The removal can wait on the mutex for a creation still in progress, so it runs on the pool
      // and does not block an event loop thread.
      co_await kiv::base::run_blocking(std::move(remove));
      // The exception goes on to the caller only after the removal; in that case failed was not
      // assigned and must not be read.
      if (abandoned) std::rethrow_exception(abandoned);
      co_return std::move(*failed);
    }
  }

  // With a name "Resize", an input and an output type "public.plain-text", the list becomes: run,
  // Resize, --input-path, the file, --output-path, -, --output-type, public.plain-text.
  std::vector<std::string> argv{"run", std::move(args.name_or_id)};
  // Read without the lock, since the creating job has finished by now and the removal has not been
  // started.
  if (file->path) {
    argv.push_back("--input-path");
    argv.push_back(*file->path);
  }
  argv.push_back("--output-path");
  argv.push_back("-");
  if (args.output_type) {
    argv.push_back("--output-type");
    argv.push_back(std::move(*args.output_type));
  }

  std::optional<AutomationResult<CommandOutput>> result;
  std::exception_ptr abandoned;
  try {
    std::filesystem::path path = std::move(program).value();
    result.emplace(co_await invoke_shortcuts_cli(std::move(path), std::move(argv), limit));
  } catch (...) {
    abandoned = std::current_exception();
  }
  // The child has ended here (run_child reaps it on every path), so the file can go.
  if (args.input) {
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto remove = [file] { remove_input_file(*file); };
    co_await kiv::base::run_blocking(std::move(remove));
  }
  // Past this line the run threw nothing, so result holds a value and can be dereferenced.
  if (abandoned) std::rethrow_exception(abandoned);
  co_return std::move(*result);
}

boost::asio::awaitable<AutomationResult<std::vector<ShortcutEntry>>> list_shortcuts(ListShortcutsArgs args) {
  AutomationResult<std::filesystem::path> program = detail::platform_program("shortcuts");
  if (!program) co_return std::move(program).error();
  std::vector<std::string> argv{"list"};
  if (args.folder) {
    argv.push_back("--folder-name");
    argv.push_back(std::move(*args.folder));
  }
  if (args.with_identifiers) argv.push_back("--show-identifiers");
  std::filesystem::path path = std::move(program).value();
  // Listing has no time limit: it lasts until the child ends or the awaiting task is cancelled.
  const std::optional<std::chrono::nanoseconds> no_limit;
  AutomationResult<CommandOutput> listed = co_await invoke_shortcuts_cli(std::move(path), std::move(argv), no_limit);
  if (!listed) co_return std::move(listed).error();
  co_return parse_shortcut_list(listed.value().stdout_text, args.with_identifiers);
}

// One entry per line that is not blank, in the order printed. With identifiers, "Make GIF (ID-1)"
// gives the name "Make GIF" and the id "ID-1"; without them the same line is a name as a whole.
std::vector<ShortcutEntry> parse_shortcut_list(std::string_view stdout_text, bool with_identifiers) {
  std::vector<ShortcutEntry> entries;
  std::size_t from = 0;
  while (from < stdout_text.size()) {
    std::size_t end = stdout_text.find('\n', from);
    // The last line need not end in a line feed; from then becomes one more than the size, which
    // ends the loop.
    if (end == std::string_view::npos) end = stdout_text.size();
    std::string_view line = stdout_text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r' && end < stdout_text.size()) line.remove_suffix(1);
    line = kiv::base::utf8::trim_white_space(line);
    if (line.empty()) continue;
    if (with_identifiers && line.back() == ')') {
      // The last " (" is taken, so parentheses in the name survive: "Resize (big) (ID-1)" splits
      // into "Resize (big)" and "ID-1". The line is trimmed and cannot start with a space, so the
      // name is not empty. The closing parenthesis lies at open + 2 or later, so the length of the
      // id cannot wrap; it is 0 for "X ()".
      if (const std::size_t open = line.rfind(" ("); open != std::string_view::npos) {
        entries.push_back({std::string(line.substr(0, open)),
                           std::string(line.substr(open + 2, line.size() - 1 - (open + 2)))});
        continue;
      }
    }
    // Also taken when identifiers were asked for but the line has no such ending: the whole line
    // is the name and the id stays absent.
    entries.push_back({std::string(line), std::nullopt});
  }
  return entries;
}

// Lowercases ASCII letters, keeps digits and turns each run of other characters into one
// underscore: "Make GIF" gives "shortcut_make_gif". A name without ASCII letters or digits gives
// just "shortcut". Different names can give the same result, as "A B" and "A-B" do, so it does not
// identify a shortcut by itself.
std::string shortcut_tool_name(const ShortcutEntry& entry) {
  std::string name = "shortcut_";
  std::size_t i = 0;
  while (i < entry.name.size()) {
    const kiv::base::utf8::Decoded decoded = kiv::base::utf8::decode(entry.name, i);
    const char32_t c = decoded.code_point;
    // A decoded length of 0 still advances by one byte, or the loop would not end.
    i += decoded.length == 0 ? 1 : decoded.length;
    if (is_ascii_alnum(c)) {
      // c is known to be ASCII here, so the cast to char loses nothing.
      name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (name.back() != '_') {
      // name starts with the prefix's underscore, so back() is valid from the first step and
      // leading punctuation adds no second underscore.
      name.push_back('_');
    }
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

std::string shortcut_tool_description(const ShortcutEntry& entry) {
  if (entry.id) return "Run the macOS Shortcut \"" + entry.name + "\" (id=" + *entry.id + ").";
  return "Run the macOS Shortcut \"" + entry.name + "\".";
}

// No "required" list is given, so a call without input fits the schema; this matches run_shortcut,
// where the input is optional.
Value shortcut_tool_schema() {
  return Value::object(
      {{"type", "object"},
       {"properties",
        Value::object({{"input", Value::object({{"type", "string"},
                                                {"description",
                                                 "Optional input text passed to the shortcut as Shortcut Input."}})}})}});
}

// The values are matched by position with ToolkitTool's members, so the order here must follow the
// struct: name, identifier, slug, description, schema.
ToolkitTool shortcut_tool(const ShortcutEntry& entry) {
  return {entry.name, entry.id, shortcut_tool_name(entry), shortcut_tool_description(entry), shortcut_tool_schema()};
}

}  // namespace kiv::automation
