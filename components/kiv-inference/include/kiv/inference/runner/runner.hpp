// Process-level pieces of the inference runners:
//   RunnerError      the error of an external inference runner ("runner
//                    declined: {}" / "runner failed: {}");
//   unique_temp_path a private scratch directory "kiv-inference-{tag}-{nanos}"
//                    in the system's temporary directory, for code that
//                    exchanges files with child processes.
//
// unique_temp_path creates the directory itself, exclusively and with mode
// 0700, so two callers (threads or processes) never share one and no other
// user can have made it first; on a name clash it takes a later timestamp.
// The caller owns and removes the directory. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/base/clock.hpp"

namespace kiv::inference {

class RunnerError {
 public:
  enum class Kind { declined, failed };

  static RunnerError declined(std::string message) { return RunnerError(Kind::declined, std::move(message)); }
  static RunnerError failed(std::string message) { return RunnerError(Kind::failed, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "runner declined: {}" or "runner failed: {}".
  std::string display() const;

 private:
  RunnerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Creates and returns a new private scratch directory. Throws InferenceError:
// InferenceFailed "clock error: ..." when the clock reads before 1970, the Io
// kind when the directory cannot be made.
std::filesystem::path unique_temp_path(std::string_view tag, const kiv::base::Clock& clock = kiv::base::real_clock());

}  // namespace kiv::inference
