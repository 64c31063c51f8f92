// WAV files to mono samples, the resampler's blocks and what it makes of a tone, and the thread
// count setting.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kiv/testing/temp_dir.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {
namespace audio_test {

namespace fs = std::filesystem;

// A WAV file: format 1 (integer) or 3 (float), with `data` already encoded.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& data) {
  // Both helpers copy the bytes in host order, which on a little-endian machine is the order WAV
  // files use.
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  // The size of all that follows this field: 4 bytes for "WAVE", 8 + 16 for the format chunk and 8
  // for the data header make 36, plus the data.
  u32(static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  // Bytes per second; for 44100 Hz, two channels and 32 bits that is 352800. The next field is the
  // bytes per frame, here 8.
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  out += "data";
  u32(static_cast<std::uint32_t>(data.size()));
  return out + data;
}

// The element type sets the width of each sample, so callers name it: two values as std::int16_t
// give 4 bytes, as float 8.
template <class T>
std::string encode(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// The placeholder makes a missing exception show up as a readable mismatch. Exceptions of other
// types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WhisperError& e) {
    return e.what();
  }
  return "(no error)";
}

class AudioTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) { return tmp.write(name, bytes); }
  kiv::testing::TempDir tmp;
};

// Integers are divided by half their range: 16384 / 32768, (192 - 128) / 128 and 4194304 / 8388608
// all give 0.5. Channels are averaged over the channel count even when the last frame is
// incomplete, so a lone 0.8 in a stereo file gives 0.4. Three channels of 0.5, 0.5 and -0.5 give
// 1/6.
TEST_F(AudioTest, SamplesAreScaledAndChannelsAveraged) {
  // The explicit length is needed because the literal starts with NUL bytes, at which the plain
  // constructor would stop.
  const std::string i24 = std::string("\x00\x00\x40", 3);  // 4194304
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<float> mono;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"16-bit 16384 is 0.5", wav(1, 1, 16000, 16, encode<std::int16_t>({16384, -32768})), {0.5f, -1.0f}, 16000},
      {"8-bit centred", wav(1, 1, 8000, 8, encode<std::uint8_t>({192, 128})), {0.5f, 0.0f}, 8000},
      {"24-bit", wav(1, 1, 48000, 24, i24), {0.5f}, 48000},
      {"32-bit integer", wav(1, 1, 22050, 32, encode<std::int32_t>({1 << 30})), {0.5f}, 22050},
      {"float stereo frame 1.0, 0.0", wav(3, 2, 44100, 32, encode<float>({1.0f, 0.0f})), {0.5f}, 44100},
      {"stereo with a short last run", wav(3, 2, 16000, 32, encode<float>({0.2f, 0.4f, 0.8f})), {0.3f, 0.4f}, 16000},
      {"three channels", wav(1, 3, 16000, 16, encode<std::int16_t>({16384, 16384, -16384})), {1.0f / 6.0f}, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MonoAudio audio = read_wav_mono(file("a.wav", c.bytes));
    EXPECT_EQ(audio.sample_rate, c.rate);
    // Stops the test here on a mismatch, since the loop below indexes both vectors by the expected
    // size.
    ASSERT_EQ(audio.samples.size(), c.mono.size());
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_NEAR(audio.samples[i], c.mono[i], 1e-6f) << i;
  }
}

// Only the text up to the path is compared, so the wording of the reason behind it may vary.
TEST_F(AudioTest, UnreadableFilesNameThePath) {
  const fs::path garbage = file("garbage.wav", "RIFF....WAVEjunk");
  EXPECT_TRUE(error_of([&] { read_wav_mono(garbage); }).starts_with("whisper: open wav " + garbage.string() + ": "));
  const fs::path missing = tmp / "missing.wav";
  EXPECT_TRUE(error_of([&] { read_wav_mono(missing); }).starts_with("whisper: open wav " + missing.string() + ": "));
}

// Input is padded to whole blocks of 1024, and each full transform of n_in samples yields n_out.
// 44100 samples become 44 blocks, or 45056 samples, which hold 34 transforms of 1323. The ratio
// n_in to n_out equals the rate to 16000, as in 1026 / 342 = 3 for 48 kHz.
TEST(Resampler, BlocksAndLengths) {
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
    std::size_t n_in, n_out, produced;
  };
  const Case cases[] = {
      // One full block and one padded block of 1024 each give 2048 samples.
      {8000, 1500, 1024, 2048, 4096},
      {16000, 1024, 1024, 1024, 1024},
      {16000, 1, 1024, 1024, 1024},
      {48000, 3000, 1026, 342, 2 * 342},
      // 1323 input samples per transform: three blocks of 1024 (the last padded) give two.
      {44100, 2500, 1323, 480, 2 * 480},
      {44100, 44100, 1323, 480, 34 * 480},
      {22050, 0, 1323, 960, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(resampler_block_sizes(c.rate), std::make_pair(c.n_in, c.n_out));
    EXPECT_EQ(resample_to_16k(std::vector<float>(c.samples, 0.25f), c.rate).size(), c.produced);
  }
}

TEST(Resampler, ATonePassesWithTheFilterDelayAndNothingTrimmed) {
  for (const std::uint32_t rate : {8000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const double f = 440.0;
    std::vector<float> in(rate);  // one second
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * f * i / rate));
    const std::vector<float> out = resample_to_16k(in, rate);
    const auto [n_in, n_out] = resampler_block_sizes(rate);
    // At 48 kHz this is 1025 / 2 = 512.5 input samples, about 10.7 ms or 171 output samples.
    const double delay = (static_cast<double>(n_in) - 1.0) / 2.0 / rate;  // seconds
    // Away from both ends the output is the tone at 16 kHz, late by the filter's delay.
    double worst = 0.0;
    // Leaves out the first output block and the last two, where the signal starts and ends. The
    // bound adds to i instead of subtracting from the size, which is unsigned and could wrap.
    for (std::size_t i = n_out; i + 2 * n_out < out.size() && i < 14000; ++i) {
      const double expected = 0.5 * std::sin(2 * M_PI * f * (static_cast<double>(i) / 16000.0 - delay));
      worst = std::max(worst, std::abs(out[i] - expected));
    }
    EXPECT_LT(worst, 0.01);
    // The start holds the delay: the first output samples are near zero, not the tone.
    EXPECT_LT(std::abs(out[0]), 0.01);
  }
}

// The rate matters only when there are samples: an empty input returns empty even for rate zero.
TEST(Resampler, ZeroRateIsRefused) {
  EXPECT_EQ(error_of([] { resample_to_16k({0.1f, 0.2f}, 0); }),
            "whisper: resampler init: sample rate must be at least 1 Hz");
  EXPECT_TRUE(resample_to_16k({}, 0).empty());  // nothing to do, no resampler made
}

// Surrounding white space and one plus sign are accepted. Zero, negative numbers, trailing text,
// values too large for an int and an unset variable all fall back to 1.
TEST(ThreadCount, ReadFromTheSetting) {
  struct Case {
    std::optional<std::string> value;
    int threads;
  };
  const Case cases[] = {
      {std::nullopt, 1}, {" 4 ", 4}, {"8", 8}, {"+3", 3}, {"\t2\n", 2}, {"0", 1}, {"-2", 1}, {"four", 1},
      {"", 1},           {"4x", 1},  {"+-4", 1}, {"--4", 1}, {"99999999999", 1}, {std::string("\xff", 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(parse_thread_count(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.threads);
  }
}

// Set only in the child process, so the child's test skips itself in a normal run of the suite.
constexpr const char* kOneCpuChild = "KIV_WHISPER_ONE_CPU_CHILD";

// Run by the test below in a child allowed one CPU, with 8 threads asked for.
TEST(ThreadCountChild, AtMostTheUsableCpus) {
  if (std::getenv(kOneCpuChild) == nullptr) GTEST_SKIP() << "run by ThreadCount.AtMostTheCpusTheProcessMayUse";
  EXPECT_EQ(whisper_thread_count(), 1);
}

// More threads than allowed CPUs make every step wait for the others: the setting is capped.
TEST(ThreadCount, AtMostTheCpusTheProcessMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // The process may not be allowed on CPU 0, so the child is pinned to the first CPU in the
  // parent's own set.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The pinning happens in a separate process, so the other tests keep all their CPUs. The CPU
  // mask survives the exec that follows.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Codes 126 and 127 tell a failed pinning from a failed exec. _Exit leaves without running the
    // exit handlers copied from the parent.
    if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(126);
    ::setenv(kOneCpuChild, "1", 1);
    ::setenv("WHISPER_N_THREADS", "8", 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=ThreadCountChild.AtMostTheUsableCpus",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A skipped test also exits with 0, so the check depends on the child having its marker variable
  // set.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv::whisper
