/*
 * Runs one external coding agent from detection to clean-up. run_external_agent finds the binary
 * and picks run_claude, run_codex or run_gemini, which build the arguments, start the child and
 * race its reader against a time limit and a cancel flag. For claude and codex the task is written
 * to standard input while the reader drains the output, since doing one after the other could
 * leave both processes blocked on full pipes. What the child depends on sits in RunState and is
 * released after the attempt to kill and reap the child.
 */
#include "kiv/external_agents/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/run_on.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/toml_text.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/detection.hpp"
#include "kiv/external_agents/images.hpp"
#include "kiv/base/file.hpp"

namespace kiv::external_agents {

namespace asio = boost::asio;
using kiv::json::Value;

namespace {

constexpr std::string_view kRunnerTarget = "kiv_external_agents::runner";

// Blocking reads and writes left behind by an abandoned run end at the latest this long after
// the time limit.
constexpr std::chrono::seconds kBlockingGrace{1};

// An absent, empty or all-whitespace text counts as not given, so no model flag is passed for it.
bool non_blank(const std::optional<std::string>& text) {
  return text && !base::utf8::trim_white_space(*text).empty();
}

// The comparison guards the unsigned subtraction: 5 attachments with 3 used give 2, and more used
// than attached gives 0 instead of a huge number. Larger results stop at UINT32_MAX.
std::uint32_t dropped(std::size_t attachments, std::size_t used) {
  const std::size_t n = attachments > used ? attachments - used : 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// The owner-only MCP configuration file of a claude run: open for the whole run, removed when
// released.
class McpConfigFile {
 public:
  // Takes over both the descriptor and the file behind the path; the caller must not close or
  // remove them.
  McpConfigFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Two copies would close the same descriptor twice, and the second close could hit an unrelated
  // file that had reused the number.
  McpConfigFile(const McpConfigFile&) = delete;
  McpConfigFile& operator=(const McpConfigFile&) = delete;
  ~McpConfigFile() {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int fd_;
  std::string path_;
};

std::string system_error_text(int error) { return std::strerror(error); }

// Creates and fills the MCP configuration file; the error is SetupFailed.
base::Expected<std::unique_ptr<McpConfigFile>, SubprocessError> write_mcp_config(std::string_view endpoint) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / "kiv-mcp-config-XXXXXX.json").string();
  // The 5 is the length of ".json", which tells mkostemps that the six X before it are to be
  // replaced. The chosen name is written into templ, so templ is the real path from here on.
  const int fd = ::mkostemps(templ.data(), 5, O_CLOEXEC);  // created 0600
  if (fd < 0) return SubprocessError::setup_failed(fmt::format("mcp config tempfile: {}", system_error_text(errno)));
  // The file gets its owner before it is written, so the error return below also unlinks and
  // closes it.
  auto file = std::make_unique<McpConfigFile>(fd, templ);
  const std::string text = build_mcp_config_json(endpoint);
  if (const int error = base::write_all(fd, text); error != 0) {
    return SubprocessError::setup_failed(fmt::format("mcp config write: {}", system_error_text(error)));
  }
  return file;
}

// What a run made and must release.
struct RunState {
  // Shared, because the blocking jobs, the output reader and the stderr collector hold the same
  // handle and can outlast the coroutine that started them.
  std::shared_ptr<base::Process> child;
  std::unique_ptr<McpConfigFile> mcp_config;
  std::optional<StagingDir> staging;
};

// A failed delivery of the task, carried out of the delivery task.
struct DeliveryFailed : std::exception {
  explicit DeliveryFailed(SubprocessError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "task delivery failed"; }
  SubprocessError error;
};

struct StdinPiece {
  std::string bytes;
  // Formatted at run time through fmt::runtime, so the compiler does not check it; it has to
  // contain exactly one placeholder for the error text.
  std::string_view error_format;  // "stdin write: {}", "stdin newline: {}"
};

// Writes the pieces in order in one blocking job and stops at the first failure, whose text names
// the piece that failed.
boost::asio::awaitable<void> deliver(std::shared_ptr<base::Process> child, std::vector<StdinPiece> pieces,
                                     base::WaitDeadline bound) {
  auto job = [child, pieces = std::move(pieces), bound]() -> std::optional<SubprocessError> {
    for (const StdinPiece& piece : pieces) {
      base::WriteStatus status;
      try {
        status = child->write_stdin(piece.bytes, bound);
      } catch (const std::exception& e) {
        return SubprocessError::setup_failed(fmt::format(fmt::runtime(piece.error_format), e.what()));
      }
      if (status == base::WriteStatus::closed) {
        // A closed pipe arrives as a status without an errno, so EPIPE supplies the usual system
        // text.
        return SubprocessError::setup_failed(fmt::format(fmt::runtime(piece.error_format), system_error_text(EPIPE)));
      }
      if (status == base::WriteStatus::timed_out) {
        return SubprocessError::setup_failed(fmt::format(fmt::runtime(piece.error_format), "timed out"));
      }
    }
    // Closing tells the child that its input is complete; an agent that reads up to end of file
    // would otherwise go on waiting.
    child->close_stdin();
    return std::nullopt;
  };
  std::optional<SubprocessError> failure = co_await base::run_blocking(std::move(job));
  // Thrown, not returned, because the parallel group reacts to a branch that ends with an
  // exception. A returned error would look like success and leave the reader running.
  if (failure) throw DeliveryFailed(std::move(*failure));
}

// The branches run on the calling coroutine's executor, which must run one handler at a time.
boost::asio::awaitable<RunOutcome> deliver_and_read_group(std::shared_ptr<base::Process> child,
                                                          std::vector<StdinPiece> pieces,
                                                          boost::asio::awaitable<RunOutcome> reader,
                                                          base::WaitDeadline bound) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, deliver(std::move(child), std::move(pieces), bound), asio::deferred),
      asio::co_spawn(ex, std::move(reader), asio::deferred));
  // wait_for_one_error lets both branches finish normally and cancels the other one when either
  // throws. A completed delivery therefore does not disturb the reader, whose outcome is the
  // result.
  auto [order, delivery_error, reader_error, outcome] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  // Looked at before the reader's error, since a failed delivery cancels the reader and the
  // reader's exception would then be a mere consequence. Exceptions other than DeliveryFailed pass
  // through the catch to the caller.
  if (delivery_error) {
    try {
      std::rethrow_exception(delivery_error);
    } catch (const DeliveryFailed& failed) {
      co_return failed.error;
    }
  }
  if (reader_error) std::rethrow_exception(reader_error);
  co_return std::move(outcome);
}

// Writes the task while the reader drains the output; a failed delivery ends the reader.
boost::asio::awaitable<RunOutcome> deliver_and_read(std::shared_ptr<base::Process> child,
                                                    std::vector<StdinPiece> pieces,
                                                    boost::asio::awaitable<RunOutcome> reader,
                                                    base::WaitDeadline bound) {
  co_return co_await base::on_a_strand(
      deliver_and_read_group(std::move(child), std::move(pieces), std::move(reader), bound));
}

// The branches run on the calling coroutine's executor, which must run one handler at a time.
boost::asio::awaitable<RunOutcome> race_group(boost::asio::awaitable<RunOutcome> work, std::uint64_t limit_secs,
                                              CancelFlag cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(work), asio::deferred),
      asio::co_spawn(ex, base::sleep_for(base::real_clock(), std::chrono::seconds(limit_secs)), asio::deferred),
      asio::co_spawn(ex, wait_for_cancel(std::move(cancel)), asio::deferred));
  // wait_for_one cancels the two losing branches as soon as one completes, and async_wait returns
  // when all three have ended. order[0] is the position of the winner in the list above: 0 for the
  // work, 1 for the timer, 2 for the flag.
  auto [order, work_error, outcome, sleep_error, cancel_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)sleep_error;
  (void)cancel_error;
  switch (order[0]) {
    case 0:
      // An exception from the work is passed on and not turned into a SubprocessError;
      // run_external_agent catches it for the clean-up.
      if (work_error) std::rethrow_exception(work_error);
      co_return std::move(outcome);
    case 1:
      co_return SubprocessError::timed_out(limit_secs);
    default:
      co_return SubprocessError::cancelled();
  }
}

// The work against the time limit and the flag; the first to finish decides.
boost::asio::awaitable<RunOutcome> race(boost::asio::awaitable<RunOutcome> work, std::uint64_t limit_secs,
                                        CancelFlag cancel) {
  co_return co_await base::on_a_strand(race_group(std::move(work), limit_secs, std::move(cancel)));
}

// Holds the settings common to the three agents. run_gemini afterwards replaces the stdin mode and
// adds an environment variable.
base::ProcessSpec child_spec(const std::string& binary, std::vector<std::string> args, const InvokeOptions& options,
                             const OutputLimits& limits) {
  base::ProcessSpec spec;
  // The handle keeps one byte past the limit, so that more output than the limit shows.
  spec.max_output_bytes = limits.total == std::numeric_limits<std::size_t>::max() ? limits.total : limits.total + 1;
  // A bare name is the file in the working directory, never a PATH lookup.
  spec.program = binary.find('/') == std::string::npos ? "./" + binary : binary;
  spec.args = std::move(args);
  spec.cwd = options.cwd;
  spec.stdin_mode = base::Stdio::pipe;
  spec.stdout_mode = base::Stdio::pipe;
  spec.stderr_mode = base::Stdio::pipe;
  // With a group of its own, the child can be killed together with the helpers it started, without
  // the signal reaching this process.
  spec.group = base::ProcessGroup::own_group;
  // A coding-agent run ends with the runtime.
  spec.parent_death_signal = SIGKILL;
  return spec;
}

// Starts the child off the async workers; the error is SpawnFailed with the system's text.
boost::asio::awaitable<std::optional<SubprocessError>> start_child(RunState& state, base::ProcessSpec spec) {
  // Process::spawn reports failure by ProcessError, which is reduced to a text here. The errno
  // text is preferred; the exception's own words serve when there is no error number.
  auto job = [spec = std::move(spec)]() -> std::pair<std::shared_ptr<base::Process>, std::string> {
    try {
      return {std::make_shared<base::Process>(base::Process::spawn(spec)), {}};
    } catch (const base::ProcessError& e) {
      return {nullptr, e.error_number() != 0 ? system_error_text(e.error_number()) : std::string(e.what())};
    }
  };
  auto [child, error] = co_await base::run_blocking(std::move(job));
  if (!child) co_return SubprocessError::spawn_failed(std::move(error));
  // Stored in the state as soon as it exists, so that run_external_agent can release the child
  // even if a later step throws.
  state.child = std::move(child);
  co_return std::nullopt;
}

// The deadline lies one second past the time limit, 601 for a limit of 600, so that the timer in
// race_group normally fires first and the run is reported as timed out instead of as a failed
// read.
base::WaitDeadline blocking_bound(std::uint64_t limit_secs) {
  return base::wait_deadline(std::chrono::seconds(limit_secs) + kBlockingGrace);
}

boost::asio::awaitable<RunOutcome> run_claude(RunState& state, const std::string& binary, const std::string& task,
                                              const InvokeOptions& options, OnEvent on_event, CancelFlag cancel,
                                              std::uint64_t limit) {
  const OutputLimits limits = output_limits();
  std::optional<std::string> mcp_path;
  // An empty endpoint is treated like an absent one: no file is written and no flag is passed.
  if (options.mcp_endpoint && !options.mcp_endpoint->empty()) {
    auto written = write_mcp_config(*options.mcp_endpoint);
    if (!written) co_return written.error();
    // Kept in the state and not in a local variable, because the child opens the file by path and
    // must find it there after start_child has returned.
    state.mcp_config = std::move(written).value();
    mcp_path = state.mcp_config->path();
  }
  if (auto error = co_await start_child(state, child_spec(binary, build_claude_args(options, mcp_path), options, limits))) {
    co_return *error;
  }
  ClaudeUserMessage message = build_claude_user_message(task, options.attachments);
  // message.images counts the attachments that really loaded, so files that were missing, too
  // large or not recognized are reported as dropped.
  const std::uint32_t drop = dropped(options.attachments.size(), message.images);
  std::vector<StdinPiece> pieces;
  pieces.push_back({std::move(message.line), "stdin write: {}"});
  // A separate piece, so that a failure here reads "stdin newline" and can be told from a failure
  // within the message. The newline completes the JSON line that the stream-json input format
  // expects.
  pieces.push_back({"\n", "stdin newline: {}"});
  const base::WaitDeadline bound = blocking_bound(limit);
  // Started before the task is delivered, so stderr is being drained while the child works and
  // cannot block it.
  StderrCollector collector = spawn_stderr_collector(*base::AsyncRuntime::current(), state.child);
  auto reader = read_claude_stream(OutputLines(state.child, bound, limits), std::move(collector), state.child, drop,
                                   std::move(on_event));
  co_return co_await race(deliver_and_read(state.child, std::move(pieces), std::move(reader), bound), limit,
                          std::move(cancel));
}

boost::asio::awaitable<RunOutcome> run_codex(RunState& state, const std::string& binary, const std::string& task,
                                             const InvokeOptions& options, OnEvent on_event, CancelFlag cancel,
                                             std::uint64_t limit) {
  const OutputLimits limits = output_limits();
  std::vector<std::string> args = build_codex_args(options, options.mcp_endpoint);
  // build_codex_args returns nothing but arguments, so the accepted images are counted by their
  // flags: three attachments with one missing file give two "--image" entries and a drop of 1. It
  // has to happen before args is moved into the spec.
  const auto images = static_cast<std::size_t>(std::count(args.begin(), args.end(), std::string("--image")));
  const std::uint32_t drop = dropped(options.attachments.size(), images);
  if (auto error = co_await start_child(state, child_spec(binary, std::move(args), options, limits))) co_return *error;
  std::vector<StdinPiece> pieces;
  // Sent without an added newline; closing standard input marks the end of the prompt.
  pieces.push_back({task, "stdin write: {}"});
  const base::WaitDeadline bound = blocking_bound(limit);
  StderrCollector collector = spawn_stderr_collector(*base::AsyncRuntime::current(), state.child);
  auto reader = read_codex_output(OutputLines(state.child, bound, limits), std::move(collector), state.child, drop,
                                  std::move(on_event));
  co_return co_await race(deliver_and_read(state.child, std::move(pieces), std::move(reader), bound), limit,
                          std::move(cancel));
}

// Differs from the other two in that the task travels in the arguments. There is nothing to
// deliver, so standard input is null and the race holds just the reader.
boost::asio::awaitable<RunOutcome> run_gemini(RunState& state, const std::string& binary, const std::string& task,
                                              const InvokeOptions& options, OnEvent on_event, CancelFlag cancel,
                                              std::uint64_t limit) {
  const OutputLimits limits = output_limits();
  if (options.mcp_endpoint && !options.mcp_endpoint->empty()) {
    // A program that passes the endpoint passes it at every run: said once.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kRunnerTarget, {},
              "mcp_endpoint supplied but Gemini CLI v0.1.x doesn't support --mcp-config; agent will run "
              "without KIV's MCP namespace",
              {{"adapter", "gemini"}});
  }
  // Taken before staging, so the reported duration includes copying the images and starting the
  // child.
  const auto started = std::chrono::steady_clock::now();
  StagedImages staged = stage_gemini_images(options.attachments);
  // The directory moves into the state because the child reads the staged files during the run;
  // left in staged, it would be removed when this coroutine ends, ahead of the child's release.
  if (staged.dir) state.staging.emplace(std::move(*staged.dir));
  const std::uint32_t drop = dropped(options.attachments.size(), staged.paths.size());
  std::optional<std::string> dir_text;
  if (state.staging) dir_text = base::utf8::lossy(state.staging->path().native());
  base::ProcessSpec spec = child_spec(binary, build_gemini_args(options, task, staged.paths, dir_text), options, limits);
  // Nobody answers the tool's trust question in a non-interactive run.
  spec.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  spec.stdin_mode = base::Stdio::null;
  if (auto error = co_await start_child(state, std::move(spec))) co_return *error;
  const base::WaitDeadline bound = blocking_bound(limit);
  co_return co_await race(read_gemini_output(state.child, started, drop, std::move(on_event), bound, limits), limit,
                          std::move(cancel));
}

// Kills a child still running (its whole group) and reaps it, off the async workers.
boost::asio::awaitable<void> release_child(std::shared_ptr<base::Process> child) {
  // Nothing was started, for example because setup or spawning failed.
  if (!child) co_return;
  auto job = [child = std::move(child)] {
    try {
      // The signal has to come first: the wait below has no deadline and would otherwise last as
      // long as the child cares to run.
      child->send_signal(SIGKILL);
      child->wait();
    } catch (...) {
      // The handle's own release kills and reaps as a last resort.
    }
  };
  co_await base::run_blocking(std::move(job));
}

}  // namespace

// Clamps to 1 through MAX_TIMEOUT_SECS. A requested 0 becomes 1 second, since a timer of 0 could
// beat the work at once.
std::uint64_t effective_timeout_secs(const InvokeOptions& options) {
  return std::clamp<std::uint64_t>(options.timeout_secs.value_or(DEFAULT_TIMEOUT_SECS), 1, MAX_TIMEOUT_SECS);
}

// Polls the flag, so a cancellation is noticed after at most about one CANCEL_POLL_INTERVAL.
// Without a flag it does not complete by itself: it sleeps in 24-hour steps until the race cancels
// it.
boost::asio::awaitable<void> wait_for_cancel(CancelFlag cancel) {
  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire)) co_return;
    co_await base::sleep_for(base::real_clock(), cancel ? std::chrono::duration_cast<base::Clock::Duration>(
                                                              CANCEL_POLL_INTERVAL)
                                                        : std::chrono::duration_cast<base::Clock::Duration>(
                                                              std::chrono::hours(24)));
  }
}

std::vector<std::string> build_claude_args(const InvokeOptions& options,
                                           const std::optional<std::string>& mcp_config_path) {
  std::vector<std::string> args{"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  if (non_blank(options.model)) {
    args.push_back("--model");
    args.push_back(*options.model);
  }
  // An absent list passes no flag, whereas an empty list passes the flag with an empty value, so
  // "not specified" and "none" stay distinct.
  if (options.allowed_tools) {
    std::string joined;
    for (const std::string& name : *options.allowed_tools) {
      // Compares addresses to recognize the first element, so that an empty first name still gets
      // its separator: "Read" and "Edit" give "Read Edit", while "" and "Read" give " Read".
      if (!joined.empty() || &name != &options.allowed_tools->front()) joined += ' ';
      joined += name;
    }
    args.push_back("--allowed-tools");
    args.push_back(std::move(joined));
  }
  if (options.max_turns) {
    args.push_back("--max-turns");
    args.push_back(std::to_string(*options.max_turns));
  }
  if (mcp_config_path) {
    args.push_back("--mcp-config");
    args.push_back(*mcp_config_path);
  }
  return args;
}

// Besides flags this consults the file system: an attachment gets its "--image" pair if
// image_within_size_cap accepts it at this moment. The content is not read, so the format goes
// unchecked here.
std::vector<std::string> build_codex_args(const InvokeOptions& options,
                                          const std::optional<std::string>& mcp_endpoint) {
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox",
                                "workspace-write"};
  if (non_blank(options.model)) {
    args.push_back("-m");
    args.push_back(*options.model);
  }
  if (options.cwd) {
    args.push_back("--cd");
    args.push_back(base::utf8::lossy(*options.cwd));
  }
  if (mcp_endpoint && !mcp_endpoint->empty()) {
    args.push_back("-c");
    // Doubled braces are fmt's escape for single ones. The argument comes out as
    // mcp_servers.kiv={type="http",url=...}, with toml_string encoding the endpoint so that
    // special characters in it cannot break the TOML value.
    args.push_back(fmt::format("mcp_servers.kiv={{type=\"http\",url={}}}", kiv::base::toml_string(*mcp_endpoint)));
  }
  for (const ImageAttachment& attachment : options.attachments) {
    if (!image_within_size_cap(attachment.path)) continue;
    args.push_back("--image");
    args.push_back(base::utf8::lossy(attachment.path));
  }
  // Stands for standard input as the source of the prompt, which is where run_codex writes the
  // task.
  args.push_back("-");
  return args;
}

// Appends the staged images to the prompt as @ references: the task "Describe" with one staged
// file becomes "Describe @" followed by its path. With an empty task the prompt starts directly
// with the @.
std::vector<std::string> build_gemini_args(const InvokeOptions& options, std::string_view task,
                                           const std::vector<std::string>& staged_paths,
                                           const std::optional<std::string>& staging_dir) {
  std::string prompt(task);
  for (const std::string& path : staged_paths) {
    if (!prompt.empty()) prompt += ' ';
    prompt += '@';
    prompt += path;
  }
  std::vector<std::string> args{"-p", std::move(prompt), "--yolo"};
  if (non_blank(options.model)) {
    args.push_back("-m");
    args.push_back(*options.model);
  }
  // The directory is announced when at least one image was staged in it; an empty one would add
  // nothing.
  if (!staged_paths.empty() && staging_dir && std::filesystem::exists(*staging_dir)) {
    args.push_back("--include-directories");
    args.push_back(*staging_dir);
  }
  return args;
}

// Gives {"mcpServers":{"kiv":{"type":"http","url":...}}}, the content of the file that
// "--mcp-config" points to. The serializer takes care of escaping the endpoint.
std::string build_mcp_config_json(std::string_view endpoint) {
  return kiv::json::to_string(Value::object(
      {{"mcpServers", Value::object({{"kiv", Value::object({{"type", "http"}, {"url", std::string(endpoint)}})}})}}));
}

// Without attachments the content is a plain string, otherwise an array with the text block first
// and then the images in their given order. Attachments that fail to load are left out, and the
// array is used even if none remains.
ClaudeUserMessage build_claude_user_message(std::string_view task, const std::vector<ImageAttachment>& attachments) {
  ClaudeUserMessage out;
  Value content;
  if (attachments.empty()) {
    content = Value(std::string(task));
  } else {
    content = Value::array({});
    // An empty task adds no text block, so the array then holds just images.
    if (!task.empty()) content.as_array().push_back(Value::object({{"text", std::string(task)}, {"type", "text"}}));
    for (const ImageAttachment& attachment : attachments) {
      if (std::optional<LoadedImage> image = load_image_attachment(attachment.path)) {
        content.as_array().push_back(claude_image_block(*image));
        ++out.images;
      }
    }
  }
  out.line = kiv::json::to_string(Value::object(
      {{"type", "user"}, {"message", Value::object({{"role", "user"}, {"content", std::move(content)}})}}));
  return out;
}

// Failures to find or start the agent come back as SubprocessError values, while other exceptions
// are rethrown once clean-up is done. The parameters are taken by value because the coroutine uses
// them after the caller's arguments may be gone.
boost::asio::awaitable<RunOutcome> run_external_agent(std::string adapter_id, std::string task, InvokeOptions options,
                                                      OnEvent on_event, CancelFlag cancel) {
  std::string binary;
  {
    std::vector<AgentCliInfo> detected = co_await detect_agent_clis();
    const auto it = std::find_if(detected.begin(), detected.end(),
                                 [&](const AgentCliInfo& info) { return info.id == adapter_id; });
    if (it == detected.end()) {
      co_return SubprocessError::spawn_failed("no detected external agent with id " +
                                              base::utf8::quoted_excerpt(adapter_id, '`'));
    }
    if (const auto* unusable = std::get_if<CliUnusable>(&it->execution)) {
      co_return SubprocessError::spawn_failed(
          fmt::format("external agent {} is installed but cannot be executed: {}",
                      base::utf8::quoted_excerpt(adapter_id, '`'), unusable->reason));
    }
    // A second source for the same verdict: the health record can mark a binary as not executable
    // even when the execution entry did not.
    if (it->health && it->health->status == ExternalAgentHealthStatus::not_executable) {
      co_return SubprocessError::spawn_failed(fmt::format("external agent {} is installed but cannot be executed: {}",
                                                          base::utf8::quoted_excerpt(adapter_id, '`'),
                                                          it->health->reason.value_or("binary is not executable")));
    }
    // Guards the dispatch below: an agent that detection knows but no runner handles is refused
    // here, so the final else can stand for gemini alone.
    if (adapter_id != "claude-code" && adapter_id != "codex" && adapter_id != "gemini") {
      co_return SubprocessError::spawn_failed("unknown adapter id: " + base::utf8::excerpt(adapter_id));
    }
    binary = it->binary_path;
  }
  base::diag::info(kRunnerTarget, "external agent invocation started",
                   {{"adapter", adapter_id}, {"binary", binary}, {"task_len", task.size()}});
  const std::uint64_t limit = effective_timeout_secs(options);

  RunState state;
  RunOutcome outcome;
  // Carries the exception out of the handler, because co_await is not allowed inside a catch block
  // and the clean-up has to await the child's release.
  std::exception_ptr abandoned;
  try {
    if (adapter_id == "claude-code") {
      outcome = co_await run_claude(state, binary, task, options, std::move(on_event), std::move(cancel), limit);
    } else if (adapter_id == "codex") {
      outcome = co_await run_codex(state, binary, task, options, std::move(on_event), std::move(cancel), limit);
    } else {
      outcome = co_await run_gemini(state, binary, task, options, std::move(on_event), std::move(cancel), limit);
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Clean-up runs whatever ended the run, the cancellation of this task included.
  co_await asio::this_coro::reset_cancellation_state();
  // The child goes first, since it may still be reading the configuration file and the staged
  // images that the next two lines remove.
  co_await release_child(std::move(state.child));
  state.mcp_config.reset();
  state.staging.reset();
  // Rethrown last, so the caller sees the original exception after the resources are released.
  if (abandoned) std::rethrow_exception(abandoned);
  co_return outcome;
}

}  // namespace kiv::external_agents
