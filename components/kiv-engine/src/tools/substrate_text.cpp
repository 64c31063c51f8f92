// Text helpers of the substrate: UTF-8 checks, system error texts, working-directory paths and
// the time-out message.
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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or the length of its maximal invalid
// prefix as a negative number (at least one byte).
int utf8_sequence(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  int taken = 1;
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + static_cast<std::size_t>(k);
    if (at >= s.size()) return -taken;
    const unsigned char b = byte(at);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return -taken;
    ++taken;
  }
  return taken;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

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
