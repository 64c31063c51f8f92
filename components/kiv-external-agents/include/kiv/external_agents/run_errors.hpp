// What a run of an external coding-agent tool and the readers of its output share:
//   SubprocessError     the one error of a run, by kind, with its display text
//   OnEvent             the optional sink through which a run's caller sees the tool's events
//   the stderr collector: a task that drains a child's standard error beside the reader of its
//                       standard output and keeps the first STDERR_CAPTURE_LIMIT bytes.
//
// The collector keeps reading after the limit (discarding), so the child never blocks on a full
// standard-error pipe. It shares only the child's handle with the run; the handle is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/external_agents/stream_event.hpp"

namespace kiv::external_agents {

class SubprocessError {
 public:
  enum class Kind : std::uint8_t { SpawnFailed, SetupFailed, IoFailed, OutputLimit, TimedOut, Cancelled };

  static SubprocessError spawn_failed(std::string detail) { return {Kind::SpawnFailed, std::move(detail), 0}; }
  static SubprocessError setup_failed(std::string detail) { return {Kind::SetupFailed, std::move(detail), 0}; }
  static SubprocessError io_failed(std::string detail) { return {Kind::IoFailed, std::move(detail), 0}; }
  static SubprocessError output_limit(std::string detail) { return {Kind::OutputLimit, std::move(detail), 0}; }
  static SubprocessError timed_out(std::uint64_t seconds) { return {Kind::TimedOut, {}, seconds}; }
  static SubprocessError cancelled() { return {Kind::Cancelled, {}, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The text of SpawnFailed, SetupFailed, IoFailed and OutputLimit; empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  // The time limit of TimedOut, in seconds; 0 for the others.
  std::uint64_t seconds() const noexcept { return seconds_; }

  // "subprocess spawn failed: {}", "subprocess setup failed: {}", "subprocess I/O failed: {}",
  // "subprocess output limit exceeded: {}", "subprocess timed out after {}s", "subprocess cancelled".
  std::string message() const;

  bool operator==(const SubprocessError&) const = default;

 private:
  SubprocessError(Kind kind, std::string detail, std::uint64_t seconds)
      : kind_(kind), detail_(std::move(detail)), seconds_(seconds) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t seconds_;
};

// The event sink of a run: shared between the run's caller and the reader, called on the run's
// task one event at a time (so it must be callable from any worker thread). Null: no sink.
using OnEvent = std::shared_ptr<const std::function<void(StreamEvent)>>;

// Bytes of a child's standard error that are kept.
inline constexpr std::size_t STDERR_CAPTURE_LIMIT = 262'144;

// Reads the child's standard error to its end, keeping the first STDERR_CAPTURE_LIMIT bytes
// (a chunk crossing the limit is cut there; later ones are read and dropped). A read error ends
// the stream quietly with what was kept. Never fails. Blocks while it reads: runs on the blocking
// pool of the calling worker's runtime.
boost::asio::awaitable<std::string> collect_stderr(std::shared_ptr<base::Process> child);

// The blocking body of `collect_stderr`, for callers already off the async workers.
std::string collect_stderr_blocking(base::Process& child);

// The handle of a running collector.
class StderrCollector {
 public:
  // The kept bytes; none when the collector task failed or was cancelled. Once only.
  boost::asio::awaitable<std::optional<std::string>> join();

 private:
  friend StderrCollector spawn_stderr_collector(base::AsyncRuntime&, std::shared_ptr<base::Process>);
  explicit StderrCollector(base::OneshotReceiver<std::string> rx) : rx_(std::move(rx)) {}
  base::OneshotReceiver<std::string> rx_;
};

// Starts `collect_stderr` on the child's standard error as a task of its own on `runtime`.
// Dropping the handle leaves the task to end by itself at the end of the stream.
StderrCollector spawn_stderr_collector(base::AsyncRuntime& runtime, std::shared_ptr<base::Process> child);

}  // namespace kiv::external_agents
