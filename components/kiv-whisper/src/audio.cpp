// WAV files to mono samples, and the FFT resampler to 16 kHz.
//
// The resampler works on blocks of N_in input samples, N_in the smallest multiple of
// rate/gcd(rate, 16000) that is at least 1024; each block gives N_out = N_in * 16000 / rate
// output samples. A block is zero-padded to 2 N_in, transformed, multiplied by the spectrum of a
// windowed-sinc low-pass filter of N_in taps (cut-off at 95 % of the lower Nyquist frequency),
// cut or padded to the bins of 2 N_out, transformed back, and overlap-added with the previous
// block's second half. The output keeps the filter's delay of (N_in - 1) / 2 input samples.
// Input is handed over in blocks of 1024 samples; whatever is left of the last blocks short of
// N_in is not emitted.
#include <kiss_fftr.h>

#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/voice/wav.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {

namespace fs = std::filesystem;

namespace {

struct FftrFree {
  void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
};
using Fftr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrFree>;

class FftResampler {
 public:
  FftResampler(std::uint32_t rate_in, std::uint32_t rate_out) {
    const std::uint32_t g = std::gcd(rate_in, rate_out);
    const std::size_t a = rate_in / g;
    const std::size_t b = rate_out / g;
    const std::size_t chunks = (kResampleBlock + a - 1) / a;
    n_in_ = chunks * a;
    n_out_ = chunks * b;
    forward_.reset(kiss_fftr_alloc(static_cast<int>(2 * n_in_), 0, nullptr, nullptr));
    inverse_.reset(kiss_fftr_alloc(static_cast<int>(2 * n_out_), 1, nullptr, nullptr));
    if (!forward_ || !inverse_) throw WhisperError::other("resampler init: cannot allocate the transforms");
    // The low-pass filter, as a spectrum over 2 N_in points.
    const double cutoff = 0.5 * 0.95 * std::min(1.0, static_cast<double>(b) / static_cast<double>(a));
    std::vector<float> taps(2 * n_in_, 0.0f);
    const double centre = (static_cast<double>(n_in_) - 1.0) / 2.0;
    double sum = 0.0;
    std::vector<double> h(n_in_);
    for (std::size_t i = 0; i < n_in_; ++i) {
      const double x = static_cast<double>(i) - centre;
      const double sinc = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * x) / (M_PI * x);
      const double w = n_in_ > 1 ? 0.42 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (n_in_ - 1)) +
                                       0.08 * std::cos(4.0 * M_PI * static_cast<double>(i) / (n_in_ - 1))
                                 : 1.0;
      h[i] = sinc * w;
      sum += h[i];
    }
    for (std::size_t i = 0; i < n_in_; ++i) taps[i] = static_cast<float>(h[i] / sum);
    filter_.resize(n_in_ + 1);
    kiss_fftr(forward_.get(), taps.data(), filter_.data());
    time_.assign(2 * n_in_, 0.0f);
    spectrum_.resize(n_in_ + 1);
    out_spectrum_.resize(n_out_ + 1);
    out_time_.resize(2 * n_out_);
    overlap_.assign(n_out_, 0.0f);
  }

  std::size_t n_in() const noexcept { return n_in_; }
  std::size_t n_out() const noexcept { return n_out_; }

  // Takes one block of input; appends the output of every whole FFT block now available.
  void feed(const float* samples, std::size_t count, std::vector<float>& out) {
    pending_.insert(pending_.end(), samples, samples + count);
    std::size_t used = 0;
    while (pending_.size() - used >= n_in_) {
      process(pending_.data() + used, out);
      used += n_in_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }

 private:
  void process(const float* block, std::vector<float>& out) {
    std::copy(block, block + n_in_, time_.begin());
    std::fill(time_.begin() + static_cast<std::ptrdiff_t>(n_in_), time_.end(), 0.0f);
    kiss_fftr(forward_.get(), time_.data(), spectrum_.data());
    const std::size_t bins = std::min(n_in_, n_out_);
    for (std::size_t k = 0; k <= n_out_; ++k) {
      if (k < bins || (k == bins && n_in_ == n_out_)) {
        const kiss_fft_cpx x = spectrum_[k];
        const kiss_fft_cpx f = filter_[k];
        out_spectrum_[k].r = x.r * f.r - x.i * f.i;
        out_spectrum_[k].i = x.r * f.i + x.i * f.r;
      } else {
        out_spectrum_[k].r = 0.0f;
        out_spectrum_[k].i = 0.0f;
      }
    }
    kiss_fftri(inverse_.get(), out_spectrum_.data(), out_time_.data());
    const float scale = 1.0f / static_cast<float>(2 * n_in_);
    for (std::size_t i = 0; i < n_out_; ++i) out.push_back(out_time_[i] * scale + overlap_[i]);
    for (std::size_t i = 0; i < n_out_; ++i) overlap_[i] = out_time_[n_out_ + i] * scale;
  }

  std::size_t n_in_ = 0;
  std::size_t n_out_ = 0;
  Fftr forward_;
  Fftr inverse_;
  std::vector<kiss_fft_cpx> filter_;
  std::vector<float> time_;
  std::vector<kiss_fft_cpx> spectrum_;
  std::vector<kiss_fft_cpx> out_spectrum_;
  std::vector<float> out_time_;
  std::vector<float> overlap_;
  std::vector<float> pending_;
};

}  // namespace

std::vector<float> mix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels) {
  if (channels <= 1) return interleaved;
  std::vector<float> mono;
  mono.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    float sum = 0.0f;
    for (std::size_t c = i; c < std::min(interleaved.size(), i + channels); ++c) sum += interleaved[c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

MonoAudio read_wav_mono(const fs::path& path) {
  try {
    voice::WavReader reader = voice::WavReader::open(path);
    const voice::WavSpec spec = reader.spec();
    std::vector<float> samples;
    if (spec.format == voice::WavSampleFormat::floating) {
      samples = reader.read_f32();
    } else {
      const std::vector<std::int32_t> ints = reader.read_i32();
      const float scale = std::ldexp(1.0f, -(static_cast<int>(spec.bits_per_sample) - 1));
      samples.reserve(ints.size());
      for (std::int32_t v : ints) samples.push_back(static_cast<float>(v) * scale);
    }
    return MonoAudio{mix_to_mono(samples, spec.channels), spec.sample_rate};
  } catch (const voice::WavError& e) {
    throw WhisperError::other(fmt::format("open wav {}: {}", base::utf8::excerpt(path.native()), e.what()));
  }
}

std::pair<std::size_t, std::size_t> resampler_block_sizes(std::uint32_t sample_rate) {
  if (sample_rate == 0) throw WhisperError::other("resampler init: sample rate must be at least 1 Hz");
  const std::uint32_t g = std::gcd(sample_rate, kSampleRate);
  const std::size_t a = sample_rate / g;
  const std::size_t chunks = (kResampleBlock + a - 1) / a;
  return {chunks * a, chunks * (kSampleRate / g)};
}

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t sample_rate) {
  if (samples.empty()) return {};
  const auto [n_in, n_out] = resampler_block_sizes(sample_rate);
  // Rates whose blocks would not fit the transform's int size are refused, not truncated.
  if (n_in > (1u << 23) || n_out > (1u << 23)) {
    throw WhisperError::other(fmt::format("resampler init: cannot convert {} Hz to {} Hz", sample_rate, kSampleRate));
  }
  FftResampler resampler(sample_rate, kSampleRate);
  std::vector<float> out;
  out.reserve((samples.size() / n_in + 2) * n_out);
  std::size_t pos = 0;
  for (; pos + kResampleBlock <= samples.size(); pos += kResampleBlock) {
    resampler.feed(samples.data() + pos, kResampleBlock, out);
  }
  if (pos < samples.size()) {
    std::vector<float> tail(kResampleBlock, 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(pos), samples.end(), tail.begin());
    resampler.feed(tail.data(), tail.size(), out);
  }
  return out;
}

}  // namespace kiv::whisper
