// Arbitrary bytes as a WAV file: the header is refused or read, then every sample of its kind;
// each failure must be a WavError, never a crash, a hang or an allocation the bytes only claim.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/voice/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    kiv::voice::WavReader reader = kiv::voice::WavReader::from_memory(bytes);
    const kiv::voice::WavSpec spec = reader.spec();
    if (spec.format == kiv::voice::WavSampleFormat::floating) {
      (void)reader.read_f32();
    } else if (spec.bits_per_sample == 16) {
      (void)reader.read_i16();
    } else {
      (void)reader.read_i32();
    }
  } catch (const kiv::voice::WavError&) {
  }
  return 0;
}
