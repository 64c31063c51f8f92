#pragma once
// Speaker embedding from audio: mono mix-down, linear resampling to 16 kHz and the
// "fbank-stats-v1" embedder (per 25 ms frame every 10 ms: a Hann window, a direct 512-point
// transform of the zero-padded frame, 40 triangular mel bands over the magnitudes, their
// logarithms; then each band's mean and population standard deviation over the frames, scaled
// to unit length). Every step is fixed in 32-bit floats, so the vector is the same bit for bit
// on every run; no model file is used.
//
// enroll_from_pcm refuses, with Config: no samples ("empty PCM buffer"), no channels
// ("channels must be ≥ 1"), a sample rate of 0, and audio that would be longer than
// kMaxSeconds at 16 kHz (both naming their limit). Too little audio for one frame (400 samples
// at 16 kHz) is SttProvider "embedder returned empty vector — sample too short or too quiet".
// enroll_from_wav reads 16-bit integer or 32-bit float WAV files ("open WAV {}: {}",
// "unsupported WAV bit depth {} (only 16-bit signed and 32-bit float)", "read WAV samples: {}");
// float samples are clamped to −1 … 1 and scaled by 32767, NaN counting as 0.
//
// The transform is a direct sum (about 100,000 products per frame): callers run it on a
// blocking thread. Pure functions; safe on any thread.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/voice/enrollment.hpp"
#include "kiv/voice/error.hpp"

namespace kiv::voice {

inline constexpr std::string_view kFbankStatsModel = "fbank-stats-v1";
inline constexpr std::uint32_t kEmbeddingSampleRate = 16000;
// The longest recording accepted for an enrollment, and that length in samples at 16 kHz.
inline constexpr std::uint64_t kMaxSeconds = 600;
inline constexpr std::uint64_t kMaxSamples16k = kMaxSeconds * kEmbeddingSampleRate;

struct FbankStatsEmbedder {
  std::string model = std::string(kFbankStatsModel);
  std::size_t n_mels = 40;

  // 2 × n_mels values from mono 16 kHz samples; empty when no 400-sample frame fits.
  std::vector<float> compute_embedding(std::span<const std::int16_t> samples) const;
};

// The n_mels + 2 band edges as fractional bins of the 512-point transform: from 80 Hz to 8000 Hz,
// evenly spaced on the mel scale (mel = 2595 × log10(1 + hz / 700)).
std::vector<float> mel_band_edges(std::size_t n_mels);

// Interleaved samples of `channels` (≥ 2) channels, each whole frame summed and divided by the
// channel count (truncating toward zero); an incomplete last frame is dropped.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

// Linear interpolation from `rate` (> 0) to 16 kHz, clamped to the 16-bit range.
std::vector<std::int16_t> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate);

VoiceResult<Enrollment> enroll_from_pcm(std::string label, std::span<const std::int16_t> samples,
                                        std::uint32_t sample_rate, std::uint16_t channels);
VoiceResult<Enrollment> enroll_from_wav(std::string label, const std::filesystem::path& path);

}  // namespace kiv::voice
