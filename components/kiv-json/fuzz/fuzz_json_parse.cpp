// Fuzz target: the generic parser and writers on arbitrary bytes.
// Checks that a parsed value writes back to text that parses to the same value;
// also the strict base64 decoder (whatever decodes must encode back to the
// same text) and the timestamp reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/json/base64.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (kiv::json::try_base64_decode(text, decoded) && kiv::json::base64_encode(decoded) != text) std::abort();
  kiv::json::Timestamp t;
  if (kiv::json::try_parse_rfc3339(text, t)) {
    kiv::json::Timestamp back;
    if (!kiv::json::try_parse_rfc3339(kiv::json::format_rfc3339(t), back) || back != t) std::abort();
  }
  kiv::json::Value v;
  try {
    v = kiv::json::parse(text);
  } catch (const kiv::json::Error& e) {
    if (e.message().empty() || !e.has_position()) std::abort();
    return 0;
  }
  const std::string compact = kiv::json::to_string(v);
  const kiv::json::Value again = kiv::json::parse(compact);
  if (!(again == v)) std::abort();
  if (kiv::json::to_string(again) != compact) std::abort();
  if (!(kiv::json::parse(kiv::json::to_string_pretty(v)) == v)) std::abort();
  (void)kiv::json::display(v);
  return 0;
}
