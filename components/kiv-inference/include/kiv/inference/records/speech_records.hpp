// Speech records: the parameters of "synthesize" (`SynthesizeRequest`) and
// "transcribe" (`TranscribeRequest`), their results (`SynthesizeResult`,
// `Transcription` with `TranscriptWord`s) and `EnrollAudioSpec`, the audio of
// one speaker enrollment.
//
// The requests follow the reading rules of the media requests (object or array
// form, first element required). `reference_audio_path`, `reference_text` and
// `voice_instruction` are also read as `ref_audio`, `ref_text` and `instruct`;
// giving both spellings is a duplicate. The results are written as compact JSON
// with their members in order, unknown ones (no model, no voice, no language,
// no words) left out; a word time that is not finite is written as null.
//
// `EnrollAudioSpec` is tagged by "kind" ("pcm": sample_rate, channels = 1,
// data_b64; "wav": path). A sample rate of 0 is refused when the record is
// read, since enrollment divides by it; the channel count is any 16-bit value
// (the enrollment refuses 0 channels itself, after an empty buffer).
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

struct SynthesizeRequest {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> output_path;
  std::string format = "wav";
  std::optional<std::string> reference_audio_path;  // also "ref_audio"
  std::optional<std::string> reference_text;        // also "ref_text"
  std::optional<std::string> voice_instruction;     // also "instruct"
  bool strict_capabilities = false;
  bool operator==(const SynthesizeRequest&) const = default;
};
KIV_JSON_DECLARE(SynthesizeRequest);

struct TranscribeRequest {
  std::string audio_path;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  bool timestamps = false;
  bool operator==(const TranscribeRequest&) const = default;
};
KIV_JSON_DECLARE(TranscribeRequest);

struct SynthesizeResult {
  std::string audio_path;
  std::string media_type;
  std::optional<std::string> model_used;
  std::optional<std::string> voice_used;
  bool operator==(const SynthesizeResult&) const = default;
};
KIV_JSON_DECLARE(SynthesizeResult);

struct TranscriptWord {
  float start = 0.0f;
  float end = 0.0f;
  std::string text;
  bool operator==(const TranscriptWord&) const = default;
};
KIV_JSON_DECLARE(TranscriptWord);

struct Transcription {
  std::string text;
  std::optional<std::string> model_used;
  std::optional<std::string> language;
  std::vector<TranscriptWord> words;
  bool operator==(const Transcription&) const = default;
};
KIV_JSON_DECLARE(Transcription);

// Raw 16-bit little-endian PCM samples in base64.
struct PcmAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  std::string data_b64;
  bool operator==(const PcmAudio&) const = default;
};
// A WAV file on the local disk.
struct WavAudio {
  std::string path;
  bool operator==(const WavAudio&) const = default;
};
using EnrollAudioSpec = std::variant<PcmAudio, WavAudio>;
KIV_JSON_DECLARE(PcmAudio);
KIV_JSON_DECLARE(WavAudio);
KIV_JSON_DECLARE(EnrollAudioSpec);

// Reads the `audio_json` argument of a speaker enrollment; fails with
// kiv::json::Error (an empty array with "invalid length 0, expected internally
// tagged enum EnrollAudioSpec").
EnrollAudioSpec parse_enroll_audio_spec(std::string_view json_text);

}  // namespace kiv::inference
