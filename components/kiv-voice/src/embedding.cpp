// The "fbank-stats-v1" embedder. Built with -ffp-contract=off: every product and sum below is
// rounded to 32 bits on its own, in the order written, so the vector is reproducible bit for bit.
#include "kiv/voice/embedding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/voice/wav.hpp"

namespace kiv::voice {

namespace {

// At 16 kHz a frame of 400 samples covers 25 ms and a hop of 160 covers 10 ms, so neighbouring
// frames share 240 samples.
constexpr std::size_t kFrame = 400;
constexpr std::size_t kHop = 160;
// Bins 0 to 256 of a 512-point transform, 512 / 2 + 1 of them. At 16 kHz one bin is 31.25 Hz wide,
// so the last one sits at 8000 Hz.
constexpr std::size_t kBins = 257;
constexpr float kTwoPi = 6.2831855f;
constexpr float kLowMel = 121.95607f;
constexpr float kMelSpan = 2718.0671f;
constexpr float kSampleScale = 1.0f / 32768.0f;
constexpr float kMinSide = 1e-6f;
constexpr float kLogFloor = 1e-6f;
constexpr float kMinNorm = 1.1920929e-7f;

// cos and sin of (l × −2π × 2^-9) × m for every bin l and every m inside the 400-sample frame:
// the padding beyond it is zero and adds nothing to the sums.
struct Twiddles {
  // Both tables hold one row of 400 values per bin, at l * kFrame + m, so the inner loop of
  // compute_embedding walks memory in order. Each has 257 × 400 = 102,800 floats.
  std::vector<float> cos_table;
  std::vector<float> sin_table;
  Twiddles() : cos_table(kBins * kFrame), sin_table(kBins * kFrame) {
    for (std::size_t l = 0; l < kBins; ++l) {
      const float step = static_cast<float>(l) * -kTwoPi * (1.0f / 512.0f);
      for (std::size_t m = 0; m < kFrame; ++m) {
        const float angle = step * static_cast<float>(m);
        cos_table[l * kFrame + m] = std::cos(angle);
        sin_table[l * kFrame + m] = std::sin(angle);
      }
    }
  }
};

// The table is built on the first call and only read afterwards. Initialisation of a local static
// makes concurrent first callers wait for the one building it.
const Twiddles& twiddles() {
  static const base::NoDestroy<Twiddles> table;
  return *table;
}

const std::array<float, kFrame>& hann_window() {
  static const std::array<float, kFrame> window = [] {
    std::array<float, kFrame> w{};
    // The divisor is kFrame - 1, which makes the window symmetric: it starts at 0 for k = 0 and
    // comes back to about 0 for k = 399.
    for (std::size_t k = 0; k < kFrame; ++k) w[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * kTwoPi / 399.0f);
    return w;
  }();
  return window;
}

// Refuses a rate of 0 and audio longer than the limit once at 16 kHz.
VoiceStatus check_length(std::uint64_t mono_samples, std::uint32_t rate) {
  if (rate == 0) return VoiceError::config("sample rate must be at least 1 Hz");
  // The count is worked out with the same expression as the output length in resample_to_16k, so
  // the limit applies to what the embedder would get. For example, 320001 samples at 32 kHz give
  // floor(0.5 × 320001) = 160000. Using double lets a huge claimed count be compared without
  // integer overflow.
  const double at_16k = rate == kEmbeddingSampleRate
                            ? static_cast<double>(mono_samples)
                            : std::floor(static_cast<double>(kEmbeddingSampleRate) / rate * static_cast<double>(mono_samples));
  if (at_16k > static_cast<double>(kMaxSamples16k)) {
    return VoiceError::config("audio longer than " + std::to_string(kMaxSeconds) + " s (" +
                              std::to_string(kMaxSamples16k) + " samples at 16 kHz) is not accepted");
  }
  return voice_ok();
}

std::int16_t clamp16(float y) {
  // Truncation toward zero, then the 16-bit range.
  const float t = std::trunc(y);
  // The negated test catches NaN as well as values below the range, since every comparison with
  // NaN is false. Both must be caught before the cast, which is undefined for a value that does
  // not fit. In range, -2.7 becomes -2.
  if (!(t >= -32768.0f)) return std::isnan(t) ? 0 : -32768;
  if (t > 32767.0f) return 32767;
  return static_cast<std::int16_t>(t);
}

}  // namespace

// Gives n_mels + 2 edges, equally spaced in mel and expressed as fractional bin positions, because
// band j spans edges j to j + 2 with its peak at j + 1. The first edge comes out near 80 Hz, which
// is bin 2.56, and the last near 8000 Hz, which is bin 256.
std::vector<float> mel_band_edges(std::size_t n_mels) {
  std::vector<float> edges(n_mels + 2);
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const float mel = static_cast<float>(j) * kMelSpan / static_cast<float>(n_mels + 1) + kLowMel;
    const float hz = (std::pow(10.0f, mel / 2595.0f) - 1.0f) * 700.0f;
    edges[j] = hz * 512.0f / 16000.0f;
  }
  return edges;
}

// The result has 2 × n_mels values: the mean log energy of each band, then the standard deviation
// of each band, scaled together to unit length. Fewer than 400 samples give an empty vector, which
// enroll_from_pcm turns into an error.
std::vector<float> FbankStatsEmbedder::compute_embedding(std::span<const std::int16_t> samples) const {
  if (samples.size() < kFrame) return {};
  std::vector<float> x(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) x[i] = static_cast<float>(samples[i]) * kSampleScale;

  const std::size_t bands = n_mels;
  const std::vector<float> edges = mel_band_edges(bands);
  // Each band's weight of each bin.
  std::vector<float> weights(bands * kBins, 0.0f);
  for (std::size_t j = 0; j < bands; ++j) {
    const float left = edges[j], centre = edges[j + 1], right = edges[j + 2];
    // The lower bound keeps the slopes below from dividing by zero when two edges fall on the same
    // position.
    const float rise = std::max(centre - left, kMinSide);
    const float fall = std::max(right - centre, kMinSide);
    for (std::size_t l = 0; l < kBins; ++l) {
      const float f = static_cast<float>(l);
      float w = 0.0f;
      // A triangle that is zero at both outer edges. With edges 10, 12 and 16, bin 11 weighs 0.5,
      // bin 12 weighs 1, bin 14 weighs 0.5 and bin 16 weighs 0.
      if (f <= left || f >= right) {
        w = 0.0f;
      } else if (f <= centre) {
        w = (f - left) / rise;
      } else {
        w = (right - f) / fall;
      }
      weights[j * kBins + l] = w;
    }
  }

  const Twiddles& tw = twiddles();
  const auto& window = hann_window();
  // Only whole frames count; the size check at the top keeps the subtraction from wrapping. 16000
  // samples give 15600 / 160 + 1 = 98 frames, and the last 80 samples are not used.
  const std::size_t frames = (samples.size() - kFrame) / kHop + 1;
  std::vector<float> logs(frames * bands);
  std::array<float, kFrame> g{};
  std::array<float, kBins> magnitude{};
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = x.data() + t * kHop;
    for (std::size_t k = 0; k < kFrame; ++k) g[k] = frame[k] * window[k];
    for (std::size_t l = 0; l < kBins; ++l) {
      const float* c = tw.cos_table.data() + l * kFrame;
      const float* s = tw.sin_table.data() + l * kFrame;
      float re = 0.0f, im = 0.0f;
      // A direct sum over the frame, not a fast transform. The order of the additions decides the
      // rounding, so regrouping or vectorising them would change the resulting vector.
      for (std::size_t m = 0; m < kFrame; ++m) {
        re += g[m] * c[m];
        im += g[m] * s[m];
      }
      magnitude[l] = std::sqrt(re * re + im * im);
    }
    for (std::size_t j = 0; j < bands; ++j) {
      const float* w = weights.data() + j * kBins;
      float energy = 0.0f;
      for (std::size_t l = 0; l < kBins; ++l) energy += w[l] * magnitude[l];
      // The floor keeps the logarithm finite for digital silence: an energy of 0 gives ln(1e-6),
      // about -13.8.
      logs[t * bands + j] = std::log(energy + kLogFloor);
    }
  }

  std::vector<float> out(2 * bands);
  const float count = static_cast<float>(frames);
  for (std::size_t j = 0; j < bands; ++j) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) sum += logs[t * bands + j];
    const float mean = sum / count;
    float spread = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) {
      const float d = logs[t * bands + j] - mean;
      spread += d * d;
    }
    out[j] = mean;
    // Dividing by the frame count, not by one less, gives a single frame a deviation of 0 where
    // the other form would divide by zero.
    out[bands + j] = std::sqrt(spread / count);
  }
  float squares = 0.0f;
  for (float v : out) squares += v * v;
  const float norm = std::sqrt(squares);
  // A vector of almost no length is left unscaled, since dividing by its norm could blow up. After
  // scaling, the dot product of two vectors is their cosine similarity.
  if (norm > kMinNorm) {
    for (float& v : out) v /= norm;
  }
  return out;
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  std::vector<std::int16_t> out;
  if (channels == 0) return out;
  // An incomplete frame at the end is dropped by the integer division; the check above keeps a
  // channel count of 0 from reaching it.
  const std::size_t frames = samples.size() / channels;
  out.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // 32 bits are enough for the largest channel count: 65535 × 32768 is 2147450880, just below
    // the limit. The mean then fits 16 bits again.
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
  }
  return out;
}

std::vector<std::int16_t> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate) {
  std::vector<std::int16_t> out;
  if (rate == 0 || samples.empty()) return out;
  const std::size_t n = samples.size();
  const double ratio = static_cast<double>(kEmbeddingSampleRate) / static_cast<double>(rate);
  const auto length = static_cast<std::size_t>(ratio * static_cast<double>(n));
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The place of output sample i in the input. From 8 kHz the ratio is 2, so i = 3 gives p =
    // 1.5, halfway between samples 1 and 2.
    const double p = static_cast<double>(i) / ratio;
    const double floor_p = std::floor(p);
    const std::size_t k = std::min(static_cast<std::size_t>(floor_p), n - 1);
    const auto frac = static_cast<float>(p - floor_p);
    const auto a = static_cast<float>(samples[k]);
    // Past the last input sample there is no right neighbour, so the last one is repeated. With 4
    // samples at 8 kHz, output 7 lies at 3.5 and uses sample 3 twice.
    const auto b = static_cast<float>(samples[std::min(k + 1, n - 1)]);
    out.push_back(clamp16((1.0f - frac) * a + frac * b));
  }
  return out;
}

VoiceResult<Enrollment> enroll_from_pcm(std::string label, std::span<const std::int16_t> samples,
                                        std::uint32_t sample_rate, std::uint16_t channels) {
  if (samples.empty()) return VoiceError::config("empty PCM buffer");
  if (channels == 0) return VoiceError::config("channels must be ≥ 1");
  if (auto fits = check_length(samples.size() / channels, sample_rate); !fits) return fits.error();
  std::vector<std::int16_t> mixed;
  // This view moves from the caller's samples to the mixed and then the resampled buffer, so both
  // vectors are declared out here to outlive the embedding call. Mixing comes first because
  // resample_to_16k interpolates between neighbours and would blend interleaved channels.
  std::span<const std::int16_t> mono = samples;
  if (channels > 1) {
    mixed = downmix_to_mono(samples, channels);
    mono = mixed;
  }
  std::vector<std::int16_t> resampled;
  if (sample_rate != kEmbeddingSampleRate) {
    resampled = resample_to_16k(mono, sample_rate);
    mono = resampled;
  }
  const FbankStatsEmbedder embedder;
  std::vector<float> values = embedder.compute_embedding(mono);
  if (values.empty()) {
    return VoiceError::stt_provider("embedder returned empty vector — sample too short or too quiet");
  }
  return Enrollment{std::move(label), SpeakerEmbedding{std::move(values), embedder.model}};
}

VoiceResult<Enrollment> enroll_from_wav(std::string label, const std::filesystem::path& path) {
  // The optional lets the reader be created inside the try block and still be used after it.
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(path));
  } catch (const WavError& e) {
    return VoiceError::config("open WAV " + base::utf8::excerpt(path.native()) + ": " + e.what());
  }
  const WavSpec spec = reader->spec();
  // Only integer files are judged by width here. A 64-bit float file passes, and read_f32 then
  // refuses it with the WavError caught below.
  if (spec.format == WavSampleFormat::integer && spec.bits_per_sample != 16) {
    return VoiceError::config("unsupported WAV bit depth " + std::to_string(spec.bits_per_sample) +
                              " (only 16-bit signed and 32-bit float)");
  }
  // The header's claim is checked before any sample is read.
  if (auto fits = check_length(reader->sample_count() / spec.channels, spec.sample_rate); !fits) return fits.error();
  std::vector<std::int16_t> samples;
  try {
    if (spec.format == WavSampleFormat::integer) {
      samples = reader->read_i16();
    } else {
      const std::vector<float> floats = reader->read_f32();
      samples.reserve(floats.size());
      for (float v : floats) {
        // NaN is replaced first because std::clamp would pass it through to the integer cast. Full
        // scale maps to ±32767, and 0.5 becomes 16383.
        const float clamped = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
        samples.push_back(static_cast<std::int16_t>(clamped * 32767.0f));
      }
    }
  } catch (const WavError& e) {
    return VoiceError::config(std::string("read WAV samples: ") + e.what());
  }
  return enroll_from_pcm(std::move(label), samples, spec.sample_rate, spec.channels);
}

}  // namespace kiv::voice
