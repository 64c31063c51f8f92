// Runner errors and private scratch directories.
#include "kiv/inference/runner/runner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {

std::string RunnerError::display() const {
  return (kind_ == Kind::declined ? "runner declined: " : "runner failed: ") + message_;
}

namespace {

std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// Nanoseconds since the Unix epoch as a 128-bit count.
unsigned __int128 epoch_nanos(const kiv::base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) throw InferenceError::inference_failed("clock error: system time is before the Unix epoch");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
         static_cast<unsigned __int128>(nanos.count());
}

constexpr int kMaxAttempts = 1000;

}  // namespace

std::filesystem::path unique_temp_path(std::string_view tag, const kiv::base::Clock& clock) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw InferenceError::io(ec);
  std::filesystem::create_directories(base, ec);
  if (ec) throw InferenceError::io(ec, ec.message() + ": " + base.string());

  unsigned __int128 stamp = epoch_nanos(clock);
  const std::string prefix = "kiv-inference-" + std::string(tag) + "-";
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path dir = base / (prefix + decimal(stamp));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    const int err = errno;
    if (err != EEXIST) {
      const std::error_code code(err, std::generic_category());
      throw InferenceError::io(code, code.message() + ": " + dir.string());
    }
    // Taken (by another caller or someone else): a later stamp, never the same name.
    const unsigned __int128 now = epoch_nanos(clock);
    stamp = now > stamp ? now : stamp + 1;
  }
  const std::error_code code(EEXIST, std::generic_category());
  throw InferenceError::io(code, "no free scratch directory name for tag " + std::string(tag));
}

}  // namespace kiv::inference
