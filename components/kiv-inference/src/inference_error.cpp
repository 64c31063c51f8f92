// The inference error's display texts and the error-text classifiers.
#include "kiv/inference/inference_error.hpp"

#include <array>

#include "kiv/base/utf8.hpp"

namespace kiv::inference {

namespace {

using base::utf8::ascii_lower;

// Compares bytes exactly, so a caller that wants to ignore case lowers the text first and keeps
// its needles in lower case.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

// Takes the text as the caller received it, not the lowered copy used for matching, so the
// underlying error is quoted with its own capitals.
std::string reauthentication_guidance(std::string_view error_text) {
  std::string out =
      "your Zembrix session has expired or was rejected — re-authenticate:\n"
      "    kiv auth login\n"
      "Or install a tool-capable on-device model so KIV can answer (including tool use) without an account:\n"
      "    kiv models pull qwen/qwen3-4b:q4_k_m\n"
      "(underlying error: ";
  out += error_text;
  out += ')';
  return out;
}

}  // namespace

// Sets only the kind and the message. Each factory below fills display_ and the optional fields
// its kind needs, so a new factory must build display_ itself.
InferenceError::InferenceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

InferenceError InferenceError::model_not_found(std::string model) {
  InferenceError e(Kind::model_not_found, std::move(model));
  // Reads e.message_ because the parameter has already been moved from; the other factories follow
  // the same pattern. Only the display text goes through excerpt, while message_ keeps the full
  // name.
  e.display_ = prefixed("model not found: ", base::utf8::excerpt(e.message_));
  return e;
}

InferenceError InferenceError::download_failed(std::string message) {
  InferenceError e(Kind::download_failed, std::move(message));
  e.display_ = prefixed("model download failed: ", e.message_);
  return e;
}

InferenceError InferenceError::inference_failed(std::string message) {
  InferenceError e(Kind::inference_failed, std::move(message));
  e.display_ = prefixed("inference failed: ", e.message_);
  return e;
}

// The status does not appear in the display text, but it changes classification: the overloads
// below that take an InferenceError decide by status when there is one and do not search the text
// for cues.
InferenceError InferenceError::inference_failed(std::string message, std::uint16_t status) {
  InferenceError e = inference_failed(std::move(message));
  e.status_ = status;
  return e;
}

InferenceError InferenceError::transient_remote(std::string message, std::optional<std::uint16_t> status) {
  InferenceError e(Kind::transient_remote, std::move(message));
  e.status_ = status;
  e.display_ = "transient remote failure after retries (status=";
  // Gives "(status=Some(503))" for a known status and "(status=None)" when there was none.
  e.display_ += status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
  e.display_ += "): ";
  e.display_ += e.message_;
  return e;
}

InferenceError InferenceError::mode_not_implemented(std::string_view mode, std::string_view backend,
                                                    std::string_view reason) {
  InferenceError e(Kind::mode_not_implemented, std::string(reason));
  e.mode_ = mode;
  e.backend_ = backend;
  e.display_ = "mode " + e.mode_ + " not implemented on backend " + e.backend_ + ": " + e.message_;
  return e;
}

// Because a status is set and the kind is not inference_failed, is_auth_error returns nothing for
// this error, even for a 401.
InferenceError InferenceError::account_rejected(std::string account, std::string message, std::uint16_t status) {
  InferenceError e(Kind::account_rejected, std::move(message));
  e.account_ = std::move(account);
  e.status_ = status;
  e.display_ = e.account_ + " account rejected the request (HTTP " + std::to_string(status) + "): " + e.message_;
  return e;
}

InferenceError InferenceError::tokenization(std::string message) {
  InferenceError e(Kind::tokenization, std::move(message));
  e.display_ = prefixed("tokenization error: ", e.message_);
  return e;
}

InferenceError InferenceError::device(std::string message) {
  InferenceError e(Kind::device, std::move(message));
  e.display_ = prefixed("device error: ", e.message_);
  return e;
}

InferenceError InferenceError::io(std::error_code code) { return io(code, code.message()); }

// The given text replaces the system's message in the display, while io_code_ still carries the
// code for callers that test it.
InferenceError InferenceError::io(std::error_code code, std::string text) {
  InferenceError e(Kind::io, std::move(text));
  e.io_code_ = code;
  e.display_ = prefixed("io error: ", e.message_);
  return e;
}

// The markers are matched with their exact case, unlike in is_auth_error. "model not found" is
// also the prefix that the model_not_found factory writes, so the display text of that kind
// matches.
std::optional<std::string> unavailability_reason(std::string_view error_text) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"no credential", "model not found",
                                                               "no models available", "no inference runner"};
  bool matched = false;
  for (std::string_view m : kMarkers) matched = matched || contains(error_text, m);
  if (!matched) return std::nullopt;
  std::string out =
      "no inference backend is available. To install a local, tool-capable model (no account required, works on "
      "Windows/Linux/macOS), run:\n"
      "    kiv models pull qwen/qwen3-4b:q4_k_m\n"
      "To use Zembrix's hosted models instead, run:\n"
      "    kiv auth login\n"
      "(underlying error: ";
  out += error_text;
  out += ')';
  return out;
}

std::optional<std::string> unavailability_reason(const InferenceError& error) {
  // A status rules the guidance out whatever the text says: inference_failed("model not found",
  // 404) yields nothing here, though its text alone would match.
  if (error.status()) return std::nullopt;
  return unavailability_reason(error.display());
}

std::optional<std::string> is_auth_error(std::string_view error_text) {
  const std::string t = ascii_lower(error_text);
  // The numbers count only together with their word, so "took 401 ms" does not match while "HTTP
  // 401 Unauthorized" does.
  const bool matched = contains(t, "org lookup failed") || contains(t, "authentication required") ||
                       (contains(t, "401") && contains(t, "unauthorized")) ||
                       (contains(t, "403") && contains(t, "forbidden")) || contains(t, "invalid_grant") ||
                       contains(t, "token expired");
  if (!matched) return std::nullopt;
  return reauthentication_guidance(error_text);
}

std::optional<std::string> is_auth_error(const InferenceError& error) {
  const std::optional<std::uint16_t> status = error.status();
  // Only an error without a status is judged by its wording. With a status the text is ignored, so
  // a 500 whose message says "token expired" gets no guidance.
  if (!status) return is_auth_error(error.display());
  if (error.kind() != InferenceError::Kind::inference_failed || (*status != 401 && *status != 403)) return std::nullopt;
  return reauthentication_guidance(error.display());
}

bool is_transient_error(std::optional<std::uint16_t> status, std::string_view error_text) {
  // A known status settles the answer and the text is not read: 400 with "timeout" in its text is
  // not transient, 503 with an empty text is.
  if (status) return *status == 429 || *status == 408 || *status >= 500;
  // The phrases must stay in lower case, since they are searched in lowered text. "api returned 5"
  // is a prefix that covers the whole 5xx range, such as "API returned 503".
  static constexpr std::array<std::string_view, 10> kPhrases = {
      "timed out",   "timeout",        "connection reset", "connection refused", "connection closed",
      "broken pipe", "unexpected eof", "api returned 5",   "api returned 429",   "api returned 408"};
  const std::string t = ascii_lower(error_text);
  for (std::string_view p : kPhrases)
    if (contains(t, p)) return true;
  return false;
}

bool is_transient_error(const InferenceError& error) {
  if (error.kind() == InferenceError::Kind::transient_remote) return true;
  const std::optional<std::uint16_t> status = error.status();
  // There is no fallback to the text here: an inference_failed error without a status is not
  // transient even if it says "timed out", whereas the overload above would accept that text.
  return status && is_transient_error(status, {});
}

FailureClass classify_failure(std::optional<std::uint16_t> status, std::string_view error_text) {
  if (status) {
    // Tested before the list below, since 429 has a class of its own. Statuses outside both tests,
    // such as 404 or 422, count as quality failures.
    if (*status == 429) return FailureClass::rate_limit;
    const bool not_quality = *status == 400 || *status == 401 || *status == 403 || *status == 408 || *status >= 500;
    return not_quality ? FailureClass::not_quality : FailureClass::quality;
  }
  // Searches the text before it is lowered, because RESOURCE_EXHAUSTED is matched in capitals. It
  // also has to precede the cues: "429: connection closed" is a rate limit, not merely
  // not_quality.
  if (contains(error_text, "429") || contains(error_text, "RESOURCE_EXHAUSTED")) return FailureClass::rate_limit;
  static constexpr std::string_view kNotQualityCues[] = {
      "timeout", "timed out", "deadline",
      "connection", "connect error", "reset by peer", "broken pipe", "network", "unreachable", "eof",
      "stream closed", "socket",
      "503", "502", "504", "internal server error", "service unavailable", "temporarily unavailable", "overloaded",
      "unauthorized", "unauthenticated", "forbidden", "permission denied", "authentication", "invalid_client",
      "invalid api key",
      "bad request"};
  const std::string t = ascii_lower(error_text);
  for (std::string_view cue : kNotQualityCues)
    if (contains(t, cue)) return FailureClass::not_quality;
  // Text without a known cue, including an empty one, is put down to quality.
  return FailureClass::quality;
}

}  // namespace kiv::inference
