/*
 * Runs AppleScript and JavaScript source through osascript and holds the rules for output, limits
 * and error texts that go with it. Both run_applescript and local_notification end in
 * run_osascript, which makes its refusals first and only then hands a filled ChildRun to
 * run_child. The script travels on standard input and its arguments on the command line, so no
 * value is spliced into source text. An outcome is either a CommandOutput or an AutomationError,
 * and a failed subprocess keeps its output inside the error.
 */
#include "kiv/automation/runners.hpp"

#include <cstdlib>
#include <utility>

#include "child_run.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::automation {

namespace {

// Only line feeds at the very end go, however many there are: "done\n\n" becomes "done", but
// "done\r\n" keeps its carriage return and " warn \n" keeps its last space.
std::string strip_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// The values come in through argv, so quotes and backslashes in a title need no escaping. All four
// items are read unconditionally, so the caller must pass four arguments, with an empty string for
// an absent subtitle or sound; the branches then leave out the clause for each empty one.
const std::string_view NOTIFICATION_APPLESCRIPT = R"kivas(on run argv
  set notificationTitle to item 1 of argv
  set notificationBody to item 2 of argv
  set notificationSubtitle to item 3 of argv
  set notificationSound to item 4 of argv

  if notificationSubtitle is "" and notificationSound is "" then
    display notification notificationBody with title notificationTitle
  else if notificationSubtitle is "" then
    display notification notificationBody with title notificationTitle sound name notificationSound
  else if notificationSound is "" then
    display notification notificationBody with title notificationTitle subtitle notificationSubtitle
  else
    display notification notificationBody with title notificationTitle subtitle notificationSubtitle sound name notificationSound
  end if

end run
)kivas";

std::string AutomationError::display() const {
  switch (kind_) {
    case Kind::unsupported:
      return "automation backend not supported on this platform: " + detail_;
    case Kind::subprocess_failed: {
      // An exit code of 1 shows as "Some(1)"; a child that ended without one, as after a signal or
      // a time-out, shows as "None".
      const std::string code =
          output_.exit_code ? "Some(" + std::to_string(*output_.exit_code) + ")" : std::string("None");
      // Only the message is shortened: the error's output still holds the whole stderr.
      return "subprocess failed (exit " + code + "): " + base::utf8::excerpt(output_.stderr_text);
    }
    case Kind::spawn_failed:
      return "could not spawn subprocess: " + detail_;
    case Kind::invalid_input:
      return "invalid input: " + detail_;
    case Kind::io:
      return "i/o error: " + detail_;
  }
  // Reached only if kind_ matches none of the cases above; it keeps a return on that path.
  return detail_;
}

std::string_view language_name(ScriptLanguage language) {
  return language == ScriptLanguage::java_script ? "JavaScript" : "AppleScript";
}

// The variable's presence decides, not its value: set to an empty string it still counts as
// sandboxed.
bool in_app_sandbox() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

// Bytes are decoded first, with invalid UTF-8 replaced, and stripped afterwards. Success and
// failure carry the same cleaned output, so a caller can still read what a failed child printed.
AutomationResult<CommandOutput> command_output(std::string_view out, std::string_view err,
                                               std::optional<int> exit_code, std::optional<int> signal) {
  CommandOutput output{strip_line_feeds(kiv::base::utf8::lossy(out)), strip_line_feeds(kiv::base::utf8::lossy(err)),
                       exit_code};
  // An empty exit_code does not compare equal to 0, so a child that has no exit code fails here
  // even if no signal was given.
  if (exit_code == 0 && !signal) return output;
  return AutomationError::subprocess_failed(std::move(output));
}

std::string duration_text(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  // Zero and negative durations share this text, so the code below deals with positive values
  // only.
  if (duration <= nanoseconds::zero()) return "0ns";
  if (duration >= seconds(1)) {
    const auto whole = duration_cast<seconds>(duration);
    std::string fraction = std::to_string((duration - whole).count());
    std::string text = std::to_string(whole.count());
    if ((duration - whole).count() != 0) {
      // The remainder is below 1,000,000,000 and so has at most nine digits, which keeps the
      // subtraction from wrapping. For 1001 ms the remainder 1000000 is padded to "001000000" and
      // then cut to "001", giving "1.001s"; without the padding it would read "1.1s". A nonzero
      // remainder has a nonzero digit, which stops the trimming loop.
      fraction.insert(0, 9 - fraction.size(), '0');
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + "s";
  }
  // Below one second the text is in whole milliseconds, with a smaller part dropped: 250 ms gives
  // "250ms".
  return std::to_string(duration_cast<milliseconds>(duration).count()) + "ms";
}

std::optional<std::chrono::nanoseconds> time_limit(std::optional<std::uint64_t> ms) {
  using namespace std::chrono;
  if (!ms) return std::nullopt;
  // Past this the limit cannot be added to any instant of the steady clock.
  constexpr std::uint64_t kMost = static_cast<std::uint64_t>(duration_cast<milliseconds>(nanoseconds::max()).count());
  // With 64-bit nanoseconds kMost is 9223372036854 ms, about 292 years. A larger request becomes
  // no limit, since the multiplication below would overflow.
  if (*ms > kMost) return std::nullopt;
  return duration_cast<nanoseconds>(milliseconds(static_cast<milliseconds::rep>(*ms)));
}

// Returns the text of the first failed check, title before body, or nothing when both pass.
// Trimming is for the test alone; the arguments stay as they were.
std::optional<std::string> validate_notification(const LocalNotificationArgs& args) {
  if (kiv::base::utf8::trim_white_space(args.title).empty()) return "title is required";
  if (kiv::base::utf8::trim_white_space(args.body).empty()) return "body is required";
  return std::nullopt;
}

boost::asio::awaitable<AutomationResult<CommandOutput>> run_osascript(ScriptLanguage language, std::string script,
                                                                      std::vector<std::string> args,
                                                                      std::optional<std::chrono::nanoseconds> timeout) {
  // This check precedes the platform and sandbox ones, so an empty script is invalid input
  // everywhere. A script of one space is not empty and is run.
  if (script.empty()) co_return AutomationError::invalid_input("script source is empty");
  AutomationResult<std::filesystem::path> program = detail::platform_program("osascript");
  if (!program) co_return std::move(program).error();
  if (in_app_sandbox()) {
    co_return AutomationError::unsupported(
        "process is running inside the macOS App Sandbox; AppleScript automation is denied by TCC and would fail "
        "silently. Disable the sandbox or call this from a non-sandboxed host.");
  }
  detail::ChildRun run;
  run.program = std::move(program).value();
  // The dash makes osascript read the script from standard input, so what follows it goes to the
  // script's run handler as argv instead of being taken for a file name.
  run.args = {"-l", std::string(language_name(language)), "-"};
  run.args.insert(run.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  run.stdin_text = std::move(script);
  run.limit = timeout;
  // The limit then measures the script's run, not the time spent feeding a long source through the
  // pipe.
  run.limit_after_stdin = true;
  run.name = "osascript";
  run.timeout_text = "osascript timed out after ";
  co_return co_await detail::run_child(std::move(run));
}

boost::asio::awaitable<AutomationResult<CommandOutput>> run_applescript(RunAppleScriptArgs args) {
  const ScriptLanguage language = runs_as_javascript(args) ? ScriptLanguage::java_script : ScriptLanguage::apple_script;
  const std::optional<std::chrono::nanoseconds> limit = time_limit(args.timeout_ms);
  co_return co_await run_osascript(language, std::move(args.script), std::move(args.args), limit);
}

// Absent options become empty strings because the script reads items 1 to 4. What the script
// prints is dropped; only whether the run succeeded counts.
boost::asio::awaitable<AutomationResult<NotificationResult>> local_notification(LocalNotificationArgs args) {
  std::vector<std::string> argv{std::move(args.title), std::move(args.body), args.subtitle.value_or(""),
                                args.sound.value_or("")};
  const std::optional<std::chrono::nanoseconds> limit = NOTIFICATION_TIMEOUT;
  std::string script(NOTIFICATION_APPLESCRIPT);
  AutomationResult<CommandOutput> ran =
      co_await run_osascript(ScriptLanguage::apple_script, std::move(script), std::move(argv), limit);
  if (!ran) co_return std::move(ran).error();
  // The default values are the success report, so a delivered notification here means that
  // osascript exited with 0.
  co_return NotificationResult{};
}

// Gives the error itself, not a result, since there is no success case; the arguments are not
// looked at.
AutomationError run_powershell(const RunPowerShellArgs&) {
  return AutomationError::unsupported("powershell.exe is only available on Windows");
}

}  // namespace kiv::automation
