// The non-template parts of the method proxies: argument parsing, message filling and the
// result checks the conversions share.
#include "kiv/daemon_client/proxy.hpp"

#include <exception>

#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::daemon_client::proxy::detail {

// Replaces only the first "{}": fill("bad {}: {}", "x") gives "bad x: {}". The detail is copied in
// without being searched, so braces inside it stay as they are. A message without "{}" comes back
// unchanged and the detail is dropped.
std::string fill(std::string_view message, std::string_view detail) {
  const std::size_t at = message.find("{}");
  if (at == std::string_view::npos) return std::string(message);
  std::string out;
  out.reserve(message.size() + detail.size());
  out.append(message.substr(0, at)).append(detail).append(message.substr(at + 2));
  return out;
}

json::Value parse_argument(std::string_view text, std::string_view message) {
  try {
    return json::parse(text);
  } catch (const json::Error& e) {
    throw ParamsError(fill(message, e.what()));
  }
}

// Has no normal return: it ends in a DaemonError. The excerpt bounds how much of a large result is
// quoted.
void shape_error(std::string_view message, const json::Value& result) {
  throw DaemonError(fill(message, base::utf8::excerpt(json::to_string(result))));
}

// Catches std::exception, wider than the json::Error caught by the parsing helpers, so other
// standard exceptions from the writer also become a DaemonError.
std::string write_result(const json::Value& result, std::string_view message) {
  try {
    return json::to_string(result);
  } catch (const std::exception& e) {
    throw DaemonError(fill(message, e.what()));
  }
}

// A result not held as unsigned gives nullopt instead of an exception, which leaves the wording of
// the error to the caller.
std::optional<std::uint64_t> as_u64(const json::Value& result) {
  if (result.is_unsigned()) return result.raw_u64();
  return std::nullopt;
}

std::vector<std::string> text_list(const json::Value& result, std::string_view message) {
  try {
    return json::from_value<std::vector<std::string>>(result);
  } catch (const json::Error& e) {
    throw DaemonError(fill(message, e.what()));
  }
}

}  // namespace kiv::daemon_client::proxy::detail
