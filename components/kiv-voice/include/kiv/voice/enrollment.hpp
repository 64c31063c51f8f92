#pragma once
// Speaker enrollments ("voiceprints"): a label and a speaker embedding, and their TOML form.
//
// The file is a UTF-8 TOML document: the key `label`, then the table `embedding` with `values`
// (an array of floats on one line) and `model`. Each 32-bit value is widened to 64 bits and
// written in plain decimal notation with the fewest digits that read back to that 64-bit value,
// ".0" added to integral values; so a value read back and narrowed is the value saved.
//
// Reading is more lenient: only `label` is required; a missing `embedding`, `values` or `model`
// reads as empty; integer elements are accepted; unknown keys are ignored. A key given twice or
// a value of the wrong type is a parse error. Pure functions; plain value types.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/voice/error.hpp"

namespace kiv::voice {

struct SpeakerEmbedding {
  std::vector<float> values;
  std::string model;  // the embedder that made the vector, e.g. "fbank-stats-v1"
  bool operator==(const SpeakerEmbedding&) const = default;
};

struct Enrollment {
  std::string label;
  SpeakerEmbedding embedding;
  bool operator==(const Enrollment&) const = default;
};

// One item of a listing: the label read from inside the file, the file, the embedder id.
struct EnrollmentSummary {
  std::string label;
  std::filesystem::path path;
  std::string model;
  bool operator==(const EnrollmentSummary&) const = default;
};

// The TOML text of an enrollment.
std::string enrollment_toml(const Enrollment& enrollment);

// Reads the bytes of an enrollment file: Config "enrollment not UTF-8: {}" or
// "enrollment parse: {}" (the TOML reader's message with its line and column).
VoiceResult<Enrollment> parse_enrollment(std::string_view bytes);

}  // namespace kiv::voice
