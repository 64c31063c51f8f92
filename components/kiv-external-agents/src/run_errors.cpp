/*
 * Renders run errors as text and captures a child's standard error in the background.
 * spawn_stderr_collector starts a task that drains the stream from that moment on and sends the
 * kept text through a one-shot channel; StderrCollector::join receives it later.
 */
#include "kiv/external_agents/run_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kiv::external_agents {

std::string SubprocessError::message() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return fmt::format("subprocess spawn failed: {}", detail_);
    case Kind::SetupFailed:
      return fmt::format("subprocess setup failed: {}", detail_);
    case Kind::IoFailed:
      return fmt::format("subprocess I/O failed: {}", detail_);
    case Kind::OutputLimit:
      return fmt::format("subprocess output limit exceeded: {}", detail_);
    case Kind::TimedOut:
      return fmt::format("subprocess timed out after {}s", seconds_);
    case Kind::Cancelled:
      break;
  }
  // Cancelled leaves the switch by break and ends here, as it has no detail to add.
  return "subprocess cancelled";
}

std::string collect_stderr_blocking(base::Process& child) {
  std::string kept;
  for (;;) {
    base::StreamRead chunk;
    try {
      chunk = child.read_some(base::OutputStream::err);
    } catch (...) {
      break;  // a failed read ends the stream with what was kept
    }
    if (chunk.status != base::StreamRead::Status::data) break;
    // Reading continues after the limit is reached and the surplus is thrown away, because a child
    // blocked on a full stderr pipe would never finish. With 10 bytes of room and a chunk of 25,
    // the first 10 are kept.
    if (kept.size() < STDERR_CAPTURE_LIMIT) {
      kept.append(chunk.text, 0, std::min(chunk.text.size(), STDERR_CAPTURE_LIMIT - kept.size()));
    }
  }
  return kept;
}

boost::asio::awaitable<std::string> collect_stderr(std::shared_ptr<base::Process> child) {
  auto job = [child = std::move(child)] { return collect_stderr_blocking(*child); };
  co_return co_await base::run_blocking(std::move(job));
}

namespace {

boost::asio::awaitable<void> collect_and_send(std::shared_ptr<base::Process> child,
                                              base::OneshotSender<std::string> tx) {
  std::string kept = co_await collect_stderr(std::move(child));
  tx.send(std::move(kept));
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> StderrCollector::join() { co_return co_await rx_.recv(); }

StderrCollector spawn_stderr_collector(base::AsyncRuntime& runtime, std::shared_ptr<base::Process> child) {
  auto [tx, rx] = base::make_oneshot<std::string>();
  runtime.spawn(collect_and_send(std::move(child), std::move(tx)));
  return StderrCollector(std::move(rx));
}

}  // namespace kiv::external_agents
