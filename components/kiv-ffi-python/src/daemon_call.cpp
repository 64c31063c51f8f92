#include "daemon_call.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "kiv/json/error.hpp"

namespace kiv::ffi_python::daemon {

namespace {

// The length of the white-space code point at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::uint32_t cp = 0;
  std::size_t len = 1;
  if (c < 0x80) {
    cp = c;
  } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
    cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    len = 2;
  } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
    cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    len = 3;
  } else {
    return 0;
  }
  bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
               cp == 0x3000;
  return space ? len : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last code point that is not white space
  for (std::size_t i = begin; i < text.size();) {
    std::size_t n = space_at(text, i);
    if (n == 0) {
      auto c = static_cast<unsigned char>(text[i]);
      n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      end = std::min(i + n, text.size());
    }
    i += n;
  }
  return text.substr(begin, end - begin);
}

bool blank(std::string_view text) { return trim(text).empty(); }

kiv::json::Value call(Self self, std::string method, kiv::json::Value params) {
  RuntimeState& rt = runtime_state(self.object);
  return wait_for_call(rt.client, std::move(method), std::move(params));
}

std::string call_json(Self self, std::string method, kiv::json::Value params, std::string_view what) {
  kiv::json::Value result = call(self, method, std::move(params));
  try {
    return kiv::json::to_string(result);
  } catch (const std::exception& e) {
    throw runtime_error("serialize " + method + " " + std::string(what) + ": " + e.what());
  }
}

kiv::json::Value parse(const std::string& text, std::string_view message, PyErrorKind kind) {
  try {
    return kiv::json::parse(text);
  } catch (const kiv::json::Error& e) {
    throw EntryError(kind, daemon_client::proxy::detail::fill(message, e.what()));
  }
}

}  // namespace kiv::ffi_python::daemon
