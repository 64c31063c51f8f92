// InferenceError: the one error of every inference operation (model
// resolution, remote provider calls, local models, speech, downloads), with
// nine kinds and their fixed display texts, and the pure classifiers of a
// failure:
//   unavailability_reason / is_auth_error  guidance for a generate request that
//                                          no model could serve;
//   is_transient_error                     whether a failed call counts as
//                                          transient;
//   classify_failure                       what a failed call says about the
//                                          model that made it.
// Each decides on the status when the error carries one (a provider's or the
// hosted account's failed HTTP answer) and on the kind; only a failure without
// a status (a transport failure, a runner's or a local model's failure) is read
// as text, here and nowhere else.
//
// Display texts ({} filled in order):
//   ModelNotFound        "model not found: {}"
//   DownloadFailed       "model download failed: {}"
//   InferenceFailed      "inference failed: {}"
//   TransientRemote      "transient remote failure after retries (status={}): {}"
//                        status as Some(503) or None
//   ModeNotImplemented   "mode {} not implemented on backend {}: {}"
//   AccountRejected      "{} account rejected the request (HTTP {}): {}"
//   Tokenization         "tokenization error: {}"
//   Device               "device error: {}"
//   Io                   "io error: {}"
//
// InferenceError derives from std::exception (what() is the display text) so
// that it can be thrown across the engine's boundaries. Plain value; the
// classifiers are pure and thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::inference {

class InferenceError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    model_not_found,
    download_failed,
    inference_failed,
    transient_remote,
    mode_not_implemented,
    account_rejected,
    tokenization,
    device,
    io,
  };

  static InferenceError model_not_found(std::string model);
  static InferenceError download_failed(std::string message);
  static InferenceError inference_failed(std::string message);
  // A provider's failed HTTP answer: the same text, and the status kept for decisions.
  static InferenceError inference_failed(std::string message, std::uint16_t status);
  static InferenceError transient_remote(std::string message, std::optional<std::uint16_t> status);
  // mode, backend and reason are fixed texts of the program.
  static InferenceError mode_not_implemented(std::string_view mode, std::string_view backend,
                                             std::string_view reason);
  static InferenceError account_rejected(std::string account, std::string message, std::uint16_t status);
  static InferenceError tokenization(std::string message);
  static InferenceError device(std::string message);
  // The platform's I/O error; its text is the error code's message.
  static InferenceError io(std::error_code code);
  // An I/O error whose own text is already known (e.g. with the path).
  static InferenceError io(std::error_code code, std::string text);

  Kind kind() const noexcept { return kind_; }
  // The display text.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // The carried text: the model for ModelNotFound, the message otherwise, the
  // reason for ModeNotImplemented, the I/O error's text for Io.
  const std::string& message() const noexcept { return message_; }
  // TransientRemote: the status when known; AccountRejected: always set; InferenceFailed: set for
  // a provider's failed HTTP answer.
  std::optional<std::uint16_t> status() const noexcept { return status_; }
  // ModeNotImplemented only.
  const std::string& mode() const noexcept { return mode_; }
  const std::string& backend() const noexcept { return backend_; }
  // AccountRejected only.
  const std::string& account() const noexcept { return account_; }
  // Io only.
  std::error_code io_code() const noexcept { return io_code_; }

 private:
  InferenceError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string display_;
  std::optional<std::uint16_t> status_;
  std::string mode_;
  std::string backend_;
  std::string account_;
  std::error_code io_code_;
};

// The no-backend guidance (five lines quoting error_text) when the text contains,
// case-sensitively, "no credential", "model not found", "no models available" or
// "no inference runner"; otherwise nothing.
std::optional<std::string> unavailability_reason(std::string_view error_text);
// For an error: nothing when it carries a status (a provider answered), else as
// above on its display text.
std::optional<std::string> unavailability_reason(const InferenceError& error);

// The re-authentication guidance (five lines quoting error_text) when the text,
// ASCII-lower-cased, contains "org lookup failed", "authentication required",
// "invalid_grant", "token expired", or both "401" and "unauthorized", or both
// "403" and "forbidden"; otherwise nothing.
std::optional<std::string> is_auth_error(std::string_view error_text);
// For an error with a status: the guidance (quoting its display text) for a 401 or
// 403 of the hosted account (kind InferenceFailed; a provider's refused key is an
// AccountRejected, whose own text says what to do), else nothing. Without a
// status: as above on its display text.
std::optional<std::string> is_auth_error(const InferenceError& error);

// With a status: 429, 408 or 500 and above. Without: the folded text names a
// time-out, a reset/refused/closed connection, a broken pipe, an unexpected EOF
// or an "api returned" 5xx, 429 or 408.
bool is_transient_error(std::optional<std::uint16_t> status, std::string_view error_text);
// For an error: a TransientRemote (the remote call failed after its retries) is transient; with
// a status, as above; any other error is not.
bool is_transient_error(const InferenceError& error);

// What a failed call says about the model that made it.
enum class FailureClass : std::uint8_t {
  rate_limit,   // the model rests for the outcome tracker's cooldown
  not_quality,  // the network, the provider or the account failed, not the model
  quality,      // counts against the model's quality
};
// With a status: 429 is a rate limit; 400, 401, 403, 408 and 500 and above are
// not about quality; any other status is. Without: a text containing "429" or
// "RESOURCE_EXHAUSTED" is a rate limit; one whose ASCII-lower-cased form names a
// time-out, a connection or network failure, an unavailable or overloaded
// service, a refused credential or a bad request is not about quality; any other
// text is.
FailureClass classify_failure(std::optional<std::uint16_t> status, std::string_view error_text);

}  // namespace kiv::inference
