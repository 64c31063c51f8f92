// Substrate: the engine's single point of contact with the machine that actions act on. It runs
// shell commands under an optional time limit, reads and writes whole files, tells whether a path
// exists and turns relative paths into absolute ones.
//
// `LocalSubstrate` acts on the host that runs the engine. Other implementations may reach their
// files only through their commands (`is_local()` false); the built-in file tools then list and
// search by running shell commands through `run_command` instead of walking the host file system.
//
// Conventions of every implementation:
// - Failures are message texts (`Outcome<T>::failure`), never exceptions. Operating-system errors
//   are rendered "{description} (os error {number})" (see `os_error_text`).
// - Arguments are borrowed until the returned awaitable completes or is destroyed.
// - Cancellation: an await may be abandoned at any suspension point. `LocalSubstrate` runs its
//   blocking work on the async runtime's blocking pool; an abandoned command has its process
//   group killed and reaped, an abandoned file operation finishes on the pool unobserved.
//
// Thread safety: a substrate is shared by every task of a runtime and must tolerate concurrent
// calls; `LocalSubstrate` holds nothing but its settings, fixed at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/utf8.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

// Success without a value, or an error text.
using StatusOutcome = Outcome<std::monostate>;

// The result of a command that ran to its end.
struct RunOutput {
  std::string stdout_text;  // standard output; invalid UTF-8 sequences become U+FFFD
  std::string stderr_text;  // standard error, decoded the same way
  int exit_code = 0;        // the exit status (0-255), or -1 when a signal ended the process
  // The stream produced more than the substrate keeps: its text is the first bytes only.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool operator==(const RunOutput&) const = default;
};

// The most bytes of each output stream of a command that LocalSubstrate keeps by default.
inline constexpr std::size_t kDefaultMaxCommandOutputBytes = std::size_t{10} * 1024 * 1024;

struct LocalSubstrateSettings {
  // The most bytes kept of each output stream of a command (before decoding); the rest is read
  // and discarded, and the result says the stream was truncated.
  std::size_t max_output_bytes = kDefaultMaxCommandOutputBytes;
};

// The error of every pseudo-terminal operation a substrate does not support.
inline constexpr std::string_view kPtyNotSupported = "pty not supported by this substrate";

class Substrate {
 public:
  virtual ~Substrate() = default;

  // The substrate's name ("local" for LocalSubstrate).
  virtual std::string name() const = 0;

  // Runs `sh -c command`. A time limit applies when `timeout_secs` is present, finite and above
  // zero; otherwise the command runs without one. A non-zero exit is a result, not an error.
  // Errors: "failed to run command: {}", "command timed out after {}s".
  virtual boost::asio::awaitable<Outcome<RunOutput>> run_command(
      std::string_view command, std::optional<double> timeout_secs) = 0;

  // The whole file as UTF-8 text. Error: "failed to read file '{}': {}".
  virtual boost::asio::awaitable<Outcome<std::string>> read_text(std::string_view path) = 0;

  // Replaces the file with `content`, creating missing parent directories first.
  // Errors: "failed to create parent dir '{}': {}", "failed to write file '{}': {}".
  virtual boost::asio::awaitable<StatusOutcome> write_text(std::string_view path,
                                                           std::string_view content) = 0;

  // Whether the path exists, without following a final symbolic link (a dangling link exists).
  // Error (anything but "not found"): "failed to inspect '{}': {}".
  virtual boost::asio::awaitable<Outcome<bool>> exists(std::string_view path) = 0;

  // Bytes [offset, offset + limit) of the file, clipped to its end (empty past the end).
  virtual boost::asio::awaitable<Outcome<std::string>> read_bytes(
      std::string_view path, std::optional<std::uint64_t> offset,
      std::optional<std::uint64_t> limit) = 0;

  // As write_text, for any bytes.
  virtual boost::asio::awaitable<StatusOutcome> write_bytes(std::string_view path,
                                                            std::string_view content) = 0;

  // True when the paths this substrate resolves may be walked on the host file system directly.
  virtual bool is_local() const = 0;

  // The resolved path as text, for messages and tool results.
  virtual std::string display_path(std::string_view path) const = 0;

  // Pseudo-terminal operations. No caller in the engine uses them; by default each fails at once
  // with kPtyNotSupported.
  virtual boost::asio::awaitable<Outcome<json::Value>> pty_open(const json::Value& options);
  virtual boost::asio::awaitable<StatusOutcome> pty_write(std::string_view terminal_id,
                                                          std::string_view data);
  virtual boost::asio::awaitable<Outcome<json::Value>> pty_read(std::string_view terminal_id);
  virtual boost::asio::awaitable<StatusOutcome> pty_resize(std::string_view terminal_id,
                                                           std::uint16_t columns,
                                                           std::uint16_t rows);
  virtual boost::asio::awaitable<StatusOutcome> pty_close(std::string_view terminal_id);
};

// The host machine. Paths resolve against the process's current working directory.
//
// Commands run through kiv::base's child-process runner as the leader of their own process
// group, inheriting this process's environment, working directory and standard input; of each
// output stream at most `max_output_bytes` of the settings is kept (memory stays bounded however
// much a command prints) and the result says when a stream was cut. On time-out, or when the caller abandons the await, the whole group is
// terminated and the child reaped before anything further is reported.
//
// Files are written atomically: a temporary sibling is written, synced and renamed over the
// target (an existing file keeps its permission bits; writing through a symbolic link replaces
// the file it points to). A failed write leaves the previous content in place.
class LocalSubstrate final : public Substrate {
 public:
  explicit LocalSubstrate(LocalSubstrateSettings settings = {}) : settings_(settings) {}
  const LocalSubstrateSettings& settings() const noexcept { return settings_; }

  std::string name() const override;
  boost::asio::awaitable<Outcome<RunOutput>> run_command(
      std::string_view command, std::optional<double> timeout_secs) override;
  boost::asio::awaitable<Outcome<std::string>> read_text(std::string_view path) override;
  boost::asio::awaitable<StatusOutcome> write_text(std::string_view path,
                                                   std::string_view content) override;
  boost::asio::awaitable<Outcome<bool>> exists(std::string_view path) override;
  boost::asio::awaitable<Outcome<std::string>> read_bytes(
      std::string_view path, std::optional<std::uint64_t> offset,
      std::optional<std::uint64_t> limit) override;
  boost::asio::awaitable<StatusOutcome> write_bytes(std::string_view path,
                                                    std::string_view content) override;
  bool is_local() const override;
  std::string display_path(std::string_view path) const override;

 private:
  LocalSubstrateSettings settings_;
};

std::shared_ptr<Substrate> make_local_substrate(LocalSubstrateSettings settings = {});

// An absolute path: `path` unchanged when it begins with "/", otherwise the current working
// directory, a "/" unless it already ends in one, and `path` as given ("." and ".." are kept,
// links are not resolved). Error: "failed to resolve working directory: {}".
Outcome<std::string> resolve_working_path(std::string_view path);

// "{strerror(error_number)} (os error {error_number})".
std::string os_error_text(int error_number);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (kiv/base/utf8.hpp).
inline std::string utf8_lossy(std::string_view bytes) { return kiv::base::utf8::lossy(bytes); }

// Whether the bytes are valid UTF-8 (kiv/base/utf8.hpp).
inline bool is_valid_utf8(std::string_view bytes) noexcept { return kiv::base::utf8::is_valid(bytes); }

// The time-out message for a limit of `timeout_secs` seconds, the number in its shortest
// round-trip decimal form without exponent ("command timed out after 0.5s", "... after 30s").
std::string command_timed_out_message(double timeout_secs);

}  // namespace kiv::engine
