/*
 * Loads a model and transcribes one file in a single blocking call. A WhisperError from either
 * step becomes an inference error whose prefix tells which step failed.
 */
#include "kiv/inference/inference_error.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {

std::string WhisperCppTranscriber::transcribe_blocking(const std::string& model, const std::string& language,
                                                       const std::filesystem::path& audio_path) {
  WhisperModel loaded;
  try {
    loaded = load_whisper_model(model, language);
  } catch (const WhisperError& e) {
    throw inference::InferenceError::inference_failed(std::string("whisper load: ") + e.what());
  }
  try {
    return transcribe_wav_file(loaded, audio_path);
  } catch (const WhisperError& e) {
    throw inference::InferenceError::inference_failed(std::string("whisper transcribe: ") + e.what());
  }
}

// An invalid model name gives false instead of an exception, because whisper_model_exists swallows
// every failure.
bool WhisperCppTranscriber::model_file_exists(const std::string& model) const {
  return whisper_model_exists(model);
}

}  // namespace kiv::whisper
