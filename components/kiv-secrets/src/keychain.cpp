/*
 * Runs the macOS security tool as a child process to read, find, store and delete secrets, one run
 * per operation. The operations that take names refuse NUL bytes first, then give an argument list
 * to run_helper, which spawns the tool, polls it and kills it on cancellation or past a time
 * limit. Each operation sorts the exit code into success, item not found or a failure text; a read
 * also parses the password line the tool printed. Failures come back as SecretError values. Tool
 * path, prompt watch and limits are taken from the environment when the configuration is built.
 */
#include "kiv/secrets/keychain.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::secrets {
namespace {

namespace utf8 = base::utf8;
using Clock = std::chrono::steady_clock;

// The same words serve as arguments or command text for the tool and as the sub-command named in
// error texts.
constexpr std::string_view kFind = "find-generic-password";
constexpr std::string_view kAdd = "add-generic-password";
constexpr std::string_view kDelete = "delete-generic-password";

// How long the output pipes may stay open after the tool has ended (a descendant holding them).
constexpr std::chrono::seconds kOutputDrain{2};
// Limit of one pgrep run.
constexpr std::chrono::seconds kPgrepLimit{2};

// The array size must equal the number of names. A spare slot would hold an empty name, and
// is_reserved_keychain_account would then reserve the empty account too.
constexpr std::array<std::string_view, 10> kReservedAccounts = {
    "ZEMBRIX_API_BASE",          "ZEMBRIX_ACCOUNTS",        "ZEMBRIX_ACCESS_TOKEN",
    "ZEMBRIX_REFRESH_TOKEN",     "ZEMBRIX_AUTH_STATE_V2",   "ZEMBRIX_AUTH_GENERATION",
    "ZEMBRIX_AUTH_COMPLETION",   "OPENROUTER_OAUTH_API_KEY", "ZEMBRIX_ACTIVE_ACCOUNT_ID",
    "ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT",
};

#if defined(__APPLE__)
// Both tools, security and pgrep, are searched for on PATH only on macOS.
constexpr bool kSearchPath = true;
#else
constexpr bool kSearchPath = false;
#endif

// Reads a whole decimal number of milliseconds. Unset, empty, zero, negative or trailing
// characters all give nullopt, so the caller keeps its default: "1500" gives 1500 ms, "1500ms"
// gives nothing.
std::optional<std::chrono::milliseconds> positive_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

// Where the bytes stop being UTF-8, as the decoder's message.
std::string utf8_error(std::string_view bytes) {
  // Callers pass only bytes that failed is_valid, so the loop meets a bad sequence and reports its
  // offset; for FF 61 that is index 0.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = utf8::decode(bytes, i);
    if (!d.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
    i += d.length;
  }
  return "valid";
}

// Skips Unicode white space, not just ASCII blanks, and stops at the first byte sequence that does
// not decode. The result is a view into the argument.
std::string_view trim_leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    if (!d.valid || !utf8::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

// The first line of `text` that starts with "password:" (one carriage return before each line
// feed removed).
std::optional<std::string_view> find_password_line(std::string_view text) {
  // The returned view points into `text`, which must outlive it. The match is case-sensitive and
  // only at the start of a line, so "Password:" is passed over.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    // A carriage return left in place would become the last character of the field and hide the
    // closing quote: `"ab"\r` would not be recognized. On a last line without a line feed it
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 9 && line.starts_with("password:")) return line;
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Relies on the ASCII order of digits, capitals and small letters, and on is_hex having accepted
// the character: 'C' fails the first two tests and gives 12.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Program arguments end at their first NUL, so an account "a\0b" would reach the tool as "a" and
// address another item. Refusing comes before any process is started.
std::optional<SecretError> refuse_nul(std::string_view sub, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (holds_nul(t)) return SecretError::backend(fmt::format("/usr/bin/security {} refused: a text holds a NUL", sub));
  }
  return std::nullopt;
}

// A run's outcome as an error: the spawn text or the helper failure text.
SecretError run_failure(std::string_view sub, const SecretResult<HelperOutput>& run) {
  // Call only for a run that did not count as success. A run that never started keeps its own
  // error, and cancellation is tested before the exit code because a killed tool has none to
  // report.
  if (!run.ok()) return run.error();
  if (run.value().cancelled) return SecretError::backend(fmt::format("/usr/bin/security {} cancelled", sub));
  return SecretError::backend(helper_failure_text(sub, run.value()));
}

// Quoted for one command line of the tool's interactive mode.
std::string command_quoted(std::string_view s) {
  // Escapes quotes and backslashes: acct "q" becomes "acct \"q\"". Line breaks pass through
  // unchanged, so the caller must have refused them.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string SecretError::text() const {
  switch (kind) {
    case Kind::unavailable: return fmt::format("secret store unavailable: {}", message);
    case Kind::not_found:
      // Names come from callers and may be huge, so only an excerpt of each is shown.
      return fmt::format("no entry for service={} key={}", utf8::excerpt(service), utf8::excerpt(account));
    case Kind::backend: return fmt::format("secret store error: {}", message);
    case Kind::invalid_json: return fmt::format("stored value is not valid JSON: {}", message);
  }
  return message;
}

// Each variable replaces its own limit alone; one that does not parse leaves the default in place.
KeychainLimits KeychainLimits::from_environment() {
  KeychainLimits limits;
  if (auto v = positive_ms("KIV_KEYCHAIN_HELPER_LIMIT_MS")) limits.helper_limit = *v;
  if (auto v = positive_ms("KIV_KEYCHAIN_PROMPT_LIMIT_MS")) limits.prompt_limit = *v;
  if (auto v = positive_ms("KIV_KEYCHAIN_POLL_MS")) limits.poll_interval = *v;
  return limits;
}

std::shared_ptr<PgrepPromptWatch> PgrepPromptWatch::from_environment() {
  return std::make_shared<PgrepPromptWatch>(base::find_program("pgrep", {.search_path = kSearchPath}));
}

// Tells whether a keychain prompt seems open. Without pgrep, or when it cannot be run, the answer
// is no, which leaves the ordinary helper limit in force.
bool PgrepPromptWatch::prompt_showing() {
  if (!pgrep_) return false;
  base::ProcessSpec spec;
  spec.program = pgrep_->string();
  // With -x the process name must match exactly; pgrep exits with 0 only when it finds such a
  // process, so its output is not needed.
  spec.args = {"-x", "SecurityAgent"};
  spec.stdin_mode = base::Stdio::null;
  spec.stdout_mode = base::Stdio::null;
  spec.stderr_mode = base::Stdio::null;
  spec.timeout = kPgrepLimit;
  spec.kill_grace = std::chrono::milliseconds(100);
  try {
    return base::run_process(spec).success();
  } catch (const base::ProcessError&) {
    return false;
  }
}

KeychainConfig KeychainConfig::from_environment() {
  return {base::find_program("security", {.search_path = kSearchPath}), PgrepPromptWatch::from_environment(),
          KeychainLimits::from_environment()};
}

std::string kill_note(std::chrono::milliseconds limit) {
  return fmt::format(
      "KIV killed the keychain helper after {}ms. This usually means a macOS keychain prompt is open and waiting: "
      "click \"Always Allow\" (or grant access to the \"kiv\" service in Keychain Access). Until it is answered, KIV "
      "cannot read your saved credentials and will report that no account is signed in.",
      limit.count());
}

std::string helper_failure_text(std::string_view sub_command, const HelperOutput& output) {
  // A tool ended by a signal has no exit code and is shown as code=-1. Lossy decoding keeps the
  // message usable when the tool wrote bytes that are not UTF-8.
  return fmt::format("/usr/bin/security {} failed: code={} {}", sub_command, output.exit_code.value_or(-1),
                     utf8::trim_white_space(utf8::lossy(output.stderr_data)));
}

SecretResult<HelperOutput> Keychain::run_helper(const std::vector<std::string>& args,
                                                std::optional<std::string> input,
                                                const base::CancellationToken* cancel) const {
  // An upsert runs the tool with -i as first argument, so a spawn failure there names -i, while
  // its later failures name add-generic-password.
  const std::string_view sub = args.empty() ? std::string_view() : std::string_view(args.front());
  if (!config_.security) return SecretError::unavailable(std::string(kNotOnThisPlatform));
  base::ProcessSpec spec;
  spec.program = config_.security->string();
  spec.args = args;
  if (input) {
    spec.stdin_data = std::move(input);
  } else {
    // Without input the tool gets a null stdin, so it cannot take input from the caller's
    // terminal.
    spec.stdin_mode = base::Stdio::null;
  }
  std::optional<base::Process> child;
  try {
    // The optional lets the child be created inside the try block and used after it; a spawn
    // failure becomes a returned error instead of an exception.
    child.emplace(base::Process::spawn(spec));
  } catch (const std::exception& e) {
    return SecretError::backend(fmt::format("/usr/bin/security {} spawn: {}", sub, e.what()));
  }
  const auto started = Clock::now();
  HelperOutput out;
  std::optional<base::ExitStatus> status;
  std::chrono::milliseconds applied{0};
  while (true) {
    // The wait ends at the child's exit or after one poll interval, so cancellation and limits are
    // noticed up to one interval late. A tool that has already ended wins over a cancellation.
    status = child->wait(Clock::now() + config_.limits.poll_interval);
    if (status) break;
    if (cancel != nullptr && cancel->is_cancelled()) {
      out.cancelled = true;
    } else {
      // Below both limits no answer of the prompt check could end the run: pgrep is only asked
      // once one of them has passed, and then at every poll.
      const auto elapsed = Clock::now() - started;
      if (elapsed < std::min(config_.limits.helper_limit, config_.limits.prompt_limit)) continue;
      // Chosen afresh at each poll. With limits of 300 and 1200 ms, an open prompt lets the run go
      // on past 300; if the prompt closes at 700 the limit falls back to 300 and the tool is
      // killed at the next poll.
      applied = config_.prompt && config_.prompt->prompt_showing() ? config_.limits.prompt_limit
                                                                    : config_.limits.helper_limit;
      // The clock is read again because the prompt check itself takes time.
      if (Clock::now() - started < applied) continue;
      out.killed = true;
    }
    // SIGKILL cannot be caught or ignored, so the wait without a deadline ends and reaps the
    // child.
    child->send_signal(SIGKILL);
    status = child->wait();
    break;
  }
  // One deadline covers both streams, so the two reads share the two seconds.
  const auto drain = Clock::now() + kOutputDrain;
  out.stdout_data = child->read_to_end(base::OutputStream::out, drain).text;
  out.stderr_data = child->read_to_end(base::OutputStream::err, drain).text;
  if (out.killed) {
    // The note goes last, after whatever the tool wrote; with no tool output, the leading line
    // feed is trimmed in helper_failure_text.
    out.stderr_data += '\n';
    out.stderr_data += kill_note(applied);
  }
  out.exit_code = status->exit_code;
  // A missing exit code compares unequal to 0, so a killed run is never a success.
  out.success = status->exit_code == 0;
  return out;
}

// Parses the output of a successful run with -g. The field after "password:" is empty, 0x followed
// by hex digits, or text in double quotes; other forms are errors whose texts leave the field out.
SecretResult<std::string> password_from_output(const HelperOutput& output) {
  const std::string_view sub = kFind;
  if (!utf8::is_valid(output.stderr_data)) {
    return SecretError::backend(
        fmt::format("/usr/bin/security {} stderr was not valid utf-8: {}", sub, utf8_error(output.stderr_data)));
  }
  std::optional<std::string_view> line = find_password_line(output.stderr_data);
  // Standard error has priority, and standard output is searched only when it holds no password
  // line. Invalid UTF-8 is an error there but merely skips the search here.
  if (!line && utf8::is_valid(output.stdout_data)) line = find_password_line(output.stdout_data);
  if (!line) return SecretError::backend("/usr/bin/security find-generic-password -g did not print a password line");
  const std::string_view field = trim_leading_white_space(line->substr(9));
  if (field.empty()) return std::string();
  const auto unrecognized = [] {
    return SecretError::backend("/usr/bin/security find-generic-password printed an unrecognized password line");
  };
  // A field of a single character is refused here, so a lone quote cannot serve as both opening
  // and closing quote.
  if (utf8::decode(field, 0).length == field.size()) return unrecognized();
  if (field.starts_with("0x")) {
    // The digits end at the first character that is not hex, which drops the rendering the tool
    // may print after them: 0x68C3A9206C6F followed by quoted text gives twelve digits.
    std::size_t end = 2;
    while (end < field.size() && is_hex(field[end])) ++end;
    const std::string_view run = field.substr(2, end - 2);
    if (run.empty() || run.size() % 2 != 0) {
      // The digits are the password's own bytes: the message gives their number, never them.
      return SecretError::backend(fmt::format(
          "/usr/bin/security find-generic-password printed invalid password hex: {}",
          run.empty() ? std::string() : fmt::format("({} digits, not shown)", run.size())));
    }
    std::string bytes;
    bytes.reserve(run.size() / 2);
    // Two digits make one byte, and the length is known to be even here: 610A62 becomes 'a', a
    // line feed and 'b'.
    for (std::size_t i = 0; i < run.size(); i += 2) {
      bytes += static_cast<char>(hex_value(run[i]) * 16 + hex_value(run[i + 1]));
    }
    if (!utf8::is_valid(bytes)) {
      return SecretError::backend(fmt::format("/usr/bin/security find-generic-password password was not valid utf-8: {}",
                                              utf8_error(bytes)));
    }
    return bytes;
  }
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    // Only the outer quotes go; backslashes inside are returned as printed.
    return std::string(field.substr(1, field.size() - 2));
  }
  return unrecognized();
}

SecretResult<std::string> Keychain::read_password(std::string_view service, std::string_view account,
                                                  const base::CancellationToken* cancel) const {
  if (auto refused = refuse_nul(kFind, {service, account})) return *refused;
  // The -g option makes the tool print the password; find_item and probe leave it out and so never
  // ask for the value.
  auto run = run_helper({std::string(kFind), "-s", std::string(service), "-a", std::string(account), "-g"},
                        std::nullopt, cancel);
  if (!run.ok() || !run.value().success) {
    // Only a run that was not cancelled may report a missing item; any other unsuccessful run is a
    // backend failure or the spawn error.
    if (run.ok() && !run.value().cancelled && run.value().exit_code == kItemNotFoundExitCode) {
      return SecretError::not_found(std::string(service), std::string(account));
    }
    return run_failure(kFind, run);
  }
  return password_from_output(run.value());
}

// A missing item is a successful answer with `exists` false; an error means that the question
// could not be answered.
SecretResult<SecretStatus> Keychain::find_item(std::string_view service, std::string_view account,
                                               const base::CancellationToken* cancel) const {
  if (auto refused = refuse_nul(kFind, {service, account})) return *refused;
  auto run =
      run_helper({std::string(kFind), "-s", std::string(service), "-a", std::string(account)}, std::nullopt, cancel);
  if (run.ok() && !run.value().cancelled &&
      (run.value().success || run.value().exit_code == kItemNotFoundExitCode)) {
    return SecretStatus{std::string(service), std::string(account), run.value().success};
  }
  return run_failure(kFind, run);
}

SecretResult<Done> Keychain::upsert_password(std::string_view service, std::string_view account,
                                             std::string_view value, const base::CancellationToken* cancel) const {
  if (auto refused = refuse_nul(kAdd, {service, account, value})) return *refused;
  // A line break would end the command line early and the tool would read the rest as another
  // command. The value may hold line breaks, since it travels as hex.
  if (service.find_first_of("\r\n") != std::string_view::npos ||
      account.find_first_of("\r\n") != std::string_view::npos) {
    return SecretError::backend("/usr/bin/security add-generic-password refused: a line break in the service or account");
  }
  // The value goes on standard input only, hex-encoded in one command line of the interactive
  // mode: the argument list is visible to every local user.
  std::string hex;
  hex.reserve(value.size() * 2);
  // The unsigned type keeps bytes from 0x80 up positive, so 0xC3 gives "c3". Each byte gives
  // exactly two digits.
  for (unsigned char c : value) hex += fmt::format("{:02x}", c);
  // -U updates an item that already exists, and -X takes the password as hex. An empty value is
  // sent as a pair of quotes, so the option still has its argument.
  std::string line = fmt::format("{} -U -s {} -a {} -X {}\n", kAdd, command_quoted(service), command_quoted(account), command_quoted(hex));
  auto run = run_helper({"-i"}, std::move(line), cancel);
  if (run.ok() && run.value().success && !run.value().cancelled) return Done{};
  return run_failure(kAdd, run);
}

SecretResult<Done> Keychain::delete_password(std::string_view service, std::string_view account,
                                             const base::CancellationToken* cancel) const {
  if (auto refused = refuse_nul(kDelete, {service, account})) return *refused;
  auto run =
      run_helper({std::string(kDelete), "-s", std::string(service), "-a", std::string(account)}, std::nullopt, cancel);
  // Deleting an item that is not there counts as done, so a delete can be repeated.
  if (run.ok() && !run.value().cancelled &&
      (run.value().success || run.value().exit_code == kItemNotFoundExitCode)) {
    return Done{};
  }
  return run_failure(kDelete, run);
}

// Looks up a fixed probe item. It need not exist: the not-found exit code also proves that the
// tool ran and the keychain answered.
KeychainAvailability Keychain::probe(const base::CancellationToken* cancel) const {
  auto run = run_helper({std::string(kFind), "-s", std::string(kProbeService), "-a", std::string(kProbeAccount)},
                        std::nullopt, cancel);
  if (!run.ok()) {
    const SecretError& e = run.error();
    // The unavailable reason is given bare, without the "secret store unavailable: " prefix that
    // text() would add.
    return {false, e.kind == SecretError::Kind::unavailable ? e.message : e.text()};
  }
  if (!run.value().cancelled && (run.value().success || run.value().exit_code == kItemNotFoundExitCode)) {
    return {true, std::nullopt};
  }
  return {false, fmt::format("platform failure: {}", run_failure(kFind, run).message)};
}

// Applies to the module's own service only, and comparisons are case-sensitive.
bool is_reserved_keychain_account(std::string_view service, std::string_view account) {
  if (service != kKeychainService) return false;
  if (account.starts_with("ZEMBRIX_TOKENS_")) return true;
  for (std::string_view name : kReservedAccounts) {
    if (account == name) return true;
    // Covers numbered pieces of a reserved name: ZEMBRIX_REFRESH_TOKEN#chunk3 is reserved, while
    // ZEMBRIX_API_BASEx is not, because its rest "x" does not start with "#chunk".
    if (account.starts_with(name) && account.substr(name.size()).starts_with("#chunk")) return true;
  }
  return false;
}

}  // namespace kiv::secrets
