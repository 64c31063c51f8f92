// Speaker embedding: frame counts, band edges, silence, channel mixing, resampling, limits, and
// the WAV paths into it (widths, float scaling, broken files).
#include "kiv/voice/embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "kiv/testing/temp_dir.hpp"
#include "wav_fixture.hpp"

namespace kiv::voice {
namespace embedding_test {

using testing::voiced_signal;

// Goes straight to the embedder, past the mixing, resampling and length checks of enroll_from_pcm,
// so the samples count as 16 kHz mono.
std::vector<float> embed(const std::vector<std::int16_t>& mono) { return FbankStatsEmbedder{}.compute_embedding(mono); }

TEST(Embedder, FrameCountsAndTheEmptyVector) {
  // A frame takes 400 samples, so 399 give no frame at all, and that shows as an empty vector
  // rather than an error.
  EXPECT_TRUE(embed(std::vector<std::int16_t>(399, 1000)).empty());
  EXPECT_TRUE(embed({}).empty());

  // One frame: every standard deviation is 0, and the means carry the whole unit length.
  std::vector<float> one = embed(voiced_signal(400));
  ASSERT_EQ(one.size(), 80u);
  // The vector holds 40 band means followed by the 40 standard deviations of the same bands. With
  // a single frame there is nothing to deviate from, so the second half is compared exactly.
  for (std::size_t j = 40; j < 80; ++j) EXPECT_EQ(one[j], 0.0f) << j;
  double squares = 0;
  for (float v : one) squares += double(v) * v;
  EXPECT_NEAR(squares, 1.0, 1e-5);

  // Silence up to sample 400, sound after it: the second frame (160 … 559) is the first to hear it.
  std::vector<std::int16_t> late(560, 0);
  const std::vector<std::int16_t> sound = voiced_signal(160, 7);
  std::copy(sound.begin(), sound.end(), late.begin() + 400);
  // Frames start 160 samples apart, so a second one needs 400 + 160 = 560 samples. At 559 only the
  // silent first frame exists and the sound behind it goes unheard.
  std::vector<std::int16_t> cut(late.begin(), late.begin() + 559);
  std::vector<float> one_frame = embed(cut), two_frames = embed(late);
  for (std::size_t j = 40; j < 80; ++j) EXPECT_EQ(one_frame[j], 0.0f) << j;
  // The second frame differs from the silent first one, so at least one band has to show a spread
  // above 0.
  EXPECT_GT(std::accumulate(two_frames.begin() + 40, two_frames.end(), 0.0f), 0.0f);
}

TEST(Embedder, SilenceGivesEqualMeansAndNoSpread) {
  // In silence the 40 means share one negative value and the deviations vanish. Scaling to unit
  // length leaves each mean at -1/√40, about -0.158, whatever the common value was.
  const float expected = -1.0f / std::sqrt(40.0f);
  // 400 samples make one frame and 16000 make 1 + 15600 / 160 = 98 after rounding down, so the
  // second case also exercises the averaging.
  for (std::size_t n : {400u, 16000u}) {
    std::vector<float> v = embed(std::vector<std::int16_t>(n, 0));
    ASSERT_EQ(v.size(), 80u);
    for (std::size_t j = 0; j < 40; ++j) EXPECT_NEAR(v[j], expected, 1e-6) << n << " " << j;
    // Summing many equal logarithms in 32 bits leaves a spread of rounding size only.
    for (std::size_t j = 40; j < 80; ++j) EXPECT_NEAR(v[j], 0.0f, 1e-6) << n << " " << j;
  }
}

TEST(Embedder, BandEdgesRunFrom80HzTo8kHzOnTheMelScale) {
  // 40 bands need 42 edges, since a triangle reaches from the edge before its centre to the edge
  // after it.
  const std::vector<float> e = mel_band_edges(40);
  ASSERT_EQ(e.size(), 42u);
  // Edges are fractional FFT bins of 31.25 Hz: 80 / 31.25 = 2.56 and 8000 / 31.25 = 256. Edge 1,
  // at 4.072, lies near 127 Hz, one of 41 equal mel steps above 80 Hz.
  struct Case {
    std::size_t index;
    double bin;
  } cases[] = {{0, 2.56}, {1, 4.072}, {2, 5.676}, {40, 240.1}, {41, 256.0}};
  for (const Case& c : cases) EXPECT_NEAR(e[c.index], c.bin, 0.01) << c.index;
  // Edges that rise strictly keep every band wider than zero.
  for (std::size_t j = 1; j < e.size(); ++j) EXPECT_GT(e[j], e[j - 1]);
}

TEST(Embedder, SameInputSameBits) {
  const auto signal = voiced_signal(16000, 3);
  // Compared with ==, not within a tolerance, so two runs over one signal must agree in every
  // value. The second check keeps an embedder that ignores its input from passing.
  EXPECT_EQ(embed(signal), embed(signal));
  EXPECT_NE(embed(signal), embed(voiced_signal(16000, 4)));
}

TEST(Downmix, TruncatesTowardZeroAndDropsAnIncompleteFrame) {
  // The sum is divided as an integer: -3 / 2 gives -1, where rounding down would give -2. Two
  // samples of 32767 add up to 65534, so the sum needs more than 16 bits. Seven samples in three
  // channels make the frames 6 / 3 = 2 and 15 / 3 = 5, and the leftover 7 is dropped.
  struct Case {
    std::vector<std::int16_t> in;
    std::uint16_t channels;
    std::vector<std::int16_t> out;
  } cases[] = {
      {{1000, 0}, 2, {500}},
      {{-3, 0}, 2, {-1}},
      {{32767, 32767}, 2, {32767}},
      {{-32768, -32768, -32768}, 3, {-32768}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, {2, 5}},
      {{9}, 2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out) << c.in.size();
}

TEST(Resample, LengthsAndEndpoints) {
  // One second of input gives 16000 samples whether the rate has to go up or down, also for 44100
  // Hz, where the ratio is not a whole number.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(8000, 5), 8000).size(), 16000u);
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(44100, 5), 44100).size(), 16000u);
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(48000, 5), 48000).size(), 16000u);
  // Doubling the rate puts the midpoint between neighbours, truncated toward zero; the last
  // sample is held.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>{0, 101, -101}, 8000),
            (std::vector<std::int16_t>{0, 50, 101, 0, -101, -101}));
}

TEST(EnrollFromPcm, RefusalsNameTheirCause) {
  const std::vector<std::int16_t> some(1000, 1);
  // The rows follow the argument checks first, then the inputs that pass them but yield no
  // embedding. These last ones carry the kind stt_provider instead of config, so callers can tell
  // bad arguments from unusable audio.
  struct Case {
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    std::uint16_t channels;
    VoiceErrorKind kind;
    std::string text;
  } cases[] = {
      {{}, 16000, 1, VoiceErrorKind::config, "configuration error: empty PCM buffer"},
      {some, 16000, 0, VoiceErrorKind::config, "configuration error: channels must be ≥ 1"},
      {some, 0, 1, VoiceErrorKind::config, "configuration error: sample rate must be at least 1 Hz"},
      // 601 samples at 1 Hz would be 601 s at 16 kHz: refused before anything is resampled.
      {std::vector<std::int16_t>(601, 1), 1, 1, VoiceErrorKind::config,
       "configuration error: audio longer than 600 s (9600000 samples at 16 kHz) is not accepted"},
      {std::vector<std::int16_t>(399, 500), 16000, 1, VoiceErrorKind::stt_provider,
       "STT provider error: embedder returned empty vector — sample too short or too quiet"},
      // Fewer samples than channels: nothing left after mixing.
      {{1, 2}, 16000, 3, VoiceErrorKind::stt_provider,
       "STT provider error: embedder returned empty vector — sample too short or too quiet"},
  };
  for (const Case& c : cases) {
    auto result = enroll_from_pcm("x", c.samples, c.rate, c.channels);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }
}

// Mixing gives (s + s) / 2 = s without rounding, so the two embeddings can be compared exactly.
// The labels differ on purpose: they must not influence the values.
TEST(EnrollFromPcm, StereoOfEqualChannelsEmbedsLikeMono) {
  const auto mono = voiced_signal(8000, 11);
  std::vector<std::int16_t> stereo;
  for (std::int16_t s : mono) stereo.insert(stereo.end(), {s, s});
  auto a = enroll_from_pcm("left", mono, 16000, 1);
  auto b = enroll_from_pcm("right", stereo, 16000, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value().embedding.values, b.value().embedding.values);
  EXPECT_EQ(a.value().embedding.model, "fbank-stats-v1");
  EXPECT_EQ(a.value().label, "left");
  // At 8 kHz the same samples are resampled first: another vector, of the same length.
  auto c = enroll_from_pcm("slow", mono, 8000, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().embedding.values.size(), 80u);
  EXPECT_NE(c.value().embedding.values, a.value().embedding.values);
}

// Gives each test its own temporary directory to write WAV files into, because enroll_from_wav
// takes a path and not bytes.
class EnrollFromWav : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir;
  std::string file(const std::string& name, const std::string& bytes) const { return dir.write(name, bytes); }
};

TEST_F(EnrollFromWav, IntegerAndFloatFilesMeetTheSameSamples) {
  const auto samples = voiced_signal(4000, 5);
  auto from_pcm = enroll_from_pcm("a", samples, 16000, 1);
  auto from_int = enroll_from_wav("a", file("int.wav", testing::pcm16_wav(samples, 16000)));
  ASSERT_TRUE(from_pcm && from_int);
  // Whole enrollments are compared, so both calls use the same label.
  EXPECT_EQ(from_int.value(), from_pcm.value());

  // Float samples scale by 32767, clamp at ±1 and treat NaN as 0. Full scale maps to ±32767.
  std::vector<float> floats;
  std::vector<std::int16_t> expected;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int16_t s = samples[i];
    floats.push_back(static_cast<float>(s) / 32767.0f);
    // -32768 / 32767 lies just below -1 and is clamped, so the lowest 16-bit value comes back as
    // -32767. The others survive the division and the scaling back unchanged.
    expected.push_back(s == -32768 ? -32767 : s);
  }
  // The first four samples are replaced by the edge cases: above 1, exactly -1, NaN and far below
  // -1.
  floats[0] = 1.5f, expected[0] = 32767;
  floats[1] = -1.0f, expected[1] = -32767;
  floats[2] = std::numeric_limits<float>::quiet_NaN(), expected[2] = 0;
  floats[3] = -7.0f, expected[3] = -32767;
  auto from_float = enroll_from_wav("a", file("float.wav", testing::float32_wav(floats, 16000)));
  auto from_expected = enroll_from_pcm("a", expected, 16000, 1);
  ASSERT_TRUE(from_float && from_expected);
  EXPECT_EQ(from_float.value(), from_expected.value());
}

TEST_F(EnrollFromWav, RefusedFilesNameThePathAndTheCause) {
  const std::string data16(800, '\x01');
  std::string truncated = testing::pcm16_wav(std::vector<std::int16_t>(2000, 3), 16000);
  // Only sample bytes are cut. The header still claims 4000 bytes and 3990 follow, so opening
  // succeeds and the failure comes while samples are read.
  truncated.resize(truncated.size() - 10);
  std::string odd_data = testing::wav_bytes(1, 1, 16000, 16, std::string(801, '\x01'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // after the file's path where the text names it
  } cases[] = {
      {"eight.wav", testing::wav_bytes(1, 1, 16000, 8, data16),
       "unsupported WAV bit depth 8 (only 16-bit signed and 32-bit float)"},
      {"twenty-four.wav", testing::wav_bytes(1, 1, 16000, 24, std::string(801, '\x01')),
       "unsupported WAV bit depth 24 (only 16-bit signed and 32-bit float)"},
      {"double.wav", testing::wav_bytes(3, 1, 16000, 64, data16), "read WAV samples: samples are not 32-bit floats"},
      {"truncated.wav", truncated, "read WAV samples: failed to read enough bytes"},
      {"zero-rate.wav", testing::wav_bytes(1, 1, 0, 16, data16), "sample rate must be at least 1 Hz"},
      {"empty.wav", "", "open WAV {}: unexpected end of file: no RIFF header"},
      {"garbage.wav", std::string("RIFX\x10\0\0\0WAVEfmt ", 16), "open WAV {}: no RIFF tag found"},
      {"no-data.wav", testing::wav_bytes(1, 1, 16000, 16, "").substr(0, 36), "open WAV {}: unexpected end of file: no data chunk"},
      {"odd-data.wav", odd_data, "open WAV {}: data chunk length is not a multiple of the sample size"},
      {"no-channels.wav", testing::wav_bytes(1, 0, 16000, 16, ""), "open WAV {}: invalid number of channels: 0"},
      {"mu-law.wav", testing::wav_bytes(7, 1, 8000, 8, data16), "open WAV {}: unsupported format tag 7"},
  };
  for (const Case& c : cases) {
    const std::string path = file(c.name, c.bytes);
    std::string text = c.text;
    // The path is known only once the file is written, so the expected text carries a {} that is
    // filled in here.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
    auto result = enroll_from_wav("x", path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, VoiceErrorKind::config) << c.name;
    EXPECT_EQ(result.error().display(), "configuration error: " + text) << c.name;
  }
  auto missing = enroll_from_wav("x", dir / "absent.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "configuration error: open WAV " + (dir / "absent.wav").string() + ": No such file or directory");
  // A long path is shown by its start and length.
  auto long_path = enroll_from_wav("x", "/" + std::string(2'000'000, 'w'));
  ASSERT_FALSE(long_path);
  // The path has 2000001 bytes, the slash included, so the first 200 are the slash and 199
  // letters.
  EXPECT_EQ(long_path.error().display(), "configuration error: open WAV /" + std::string(199, 'w') +
                                             " (first 200 of 2000001 bytes): File name too long");
}

TEST_F(EnrollFromWav, OtherChunksAreSkippedAndChannelsMixed) {
  const auto left = voiced_signal(3000, 8);
  std::vector<std::int16_t> stereo;
  for (std::int16_t s : left) stereo.insert(stereo.end(), {s, s});
  std::string bytes = testing::pcm16_wav(stereo, 16000, 2);
  // A "LIST" chunk of odd length (with its pad byte) between the header and the format.
  bytes.insert(12, std::string("LIST\x03\0\0\0abc\0", 12));
  auto from_wav = enroll_from_wav("a", file("listed.wav", bytes));
  auto from_pcm = enroll_from_pcm("a", left, 16000, 1);
  ASSERT_TRUE(from_wav && from_pcm) << (from_wav ? "" : from_wav.error().display());
  EXPECT_EQ(from_wav.value(), from_pcm.value());
}

}  // namespace
}  // namespace kiv::voice
