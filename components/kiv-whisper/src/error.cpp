/*
 * Builds the WhisperError of each failure kind, with a message prefix that names the operation.
 * Addresses go through an excerpt but keep any credentials in them, so a caller redacts them
 * first, as download_whisper_model does. Details are inserted as they come.
 */
#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {

WhisperError WhisperError::download(std::string_view address, std::string_view detail) {
  return WhisperError(Kind::download, fmt::format("whisper model download {}: {}",
                                                  base::utf8::excerpt(address), detail));
}

WhisperError WhisperError::status(std::string_view address, std::string_view status) {
  return WhisperError(Kind::status, fmt::format("whisper model download {} returned {}",
                                                base::utf8::excerpt(address), status));
}

WhisperError WhisperError::io(std::string_view context, std::string_view detail) {
  return WhisperError(Kind::io, fmt::format("whisper io {}: {}", context, detail));
}

WhisperError WhisperError::other(std::string_view message) {
  return WhisperError(Kind::other, fmt::format("whisper: {}", message));
}

}  // namespace kiv::whisper
