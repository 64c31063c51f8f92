// Text helpers of the substrate: system error texts, working-directory paths and the time-out
// message.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kiv/engine/tools/substrate.hpp"

namespace kiv::engine {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

Outcome<std::string> resolve_working_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Outcome<std::string>::success(std::string(path));
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE) {
      return Outcome<std::string>::failure(
          fmt::format("failed to resolve working directory: {}", os_error_text(errno)));
    }
    buffer.resize(buffer.size() * 2);
  }
  std::string out(buffer.data());
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(path);
  return Outcome<std::string>::success(std::move(out));
}

std::string command_timed_out_message(double timeout_secs) {
  // Shortest text that reads back as the same number, always in positional notation.
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, timeout_secs, std::chars_format::fixed);
  const std::string number = result.ec == std::errc() ? std::string(buffer, result.ptr)
                                                      : fmt::format("{}", timeout_secs);
  return fmt::format("command timed out after {}s", number);
}

}  // namespace kiv::engine
