// Tiny whisper model files for tests and benchmarks, in the layout of the ggml whisper model
// files: the magic, eleven hyper-parameters, the mel filter bank, the vocabulary and the named
// tensors with random weights. The vocabulary has the real sizes (50256 listed tokens of plain
// ASCII text, 51864 in the hyper-parameters, so the special and timestamp tokens sit where the
// library expects them) and the dimensions are small, so a file weighs a few MiB and a
// transcription of half a minute takes a fraction of a second. Transcripts mean nothing.
// The same options give the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kiv::testing {

struct TinyWhisperOptions {
  std::int32_t n_vocab = 51864;
  std::int32_t n_vocab_listed = 50256;  // tokens written into the file's vocabulary
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 64;
  std::int32_t n_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  bool f16 = true;  // weight matrices in 16-bit floats (else everything in 32-bit floats)
  std::uint32_t seed = 1;
};

// The whole file as bytes.
std::string tiny_whisper_model_bytes(const TinyWhisperOptions& options = {});
// Writes the file (its directory must exist). Throws std::runtime_error.
void write_tiny_whisper_model(const std::filesystem::path& path, const TinyWhisperOptions& options = {});

// Where the tensor records start in a file of these options (after the vocabulary).
std::size_t tiny_whisper_tensors_offset(const TinyWhisperOptions& options = {});

}  // namespace kiv::testing
