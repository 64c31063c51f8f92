#pragma once
// Small WAV files made in the tests: a header for any format tag and width, and the samples.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kiv::voice::testing {

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A RIFF/WAVE image with a "fmt " chunk and a data chunk holding `data` (raw sample bytes).
inline std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             const std::string& data) {
  std::string fmt;
  put16(fmt, tag);
  put16(fmt, channels);
  put32(fmt, rate);
  put32(fmt, rate * channels * (bits / 8));
  put16(fmt, static_cast<std::uint16_t>(channels * (bits / 8)));
  put16(fmt, bits);
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

inline std::string pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
  std::string data;
  for (std::int16_t s : samples) put16(data, static_cast<std::uint16_t>(s));
  return wav_bytes(1, channels, rate, 16, data);
}

inline std::string float32_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
  std::string data;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put32(data, bits);
  }
  return wav_bytes(3, channels, rate, 32, data);
}

// A deterministic, speech-like test signal: two tones under a slow swell, plus noise.
inline std::vector<std::int16_t> voiced_signal(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(n);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double swell = 0.6 + 0.4 * std::sin(2 * 3.141592653589793 * 3 * t);
    const double v = swell * (6000 * std::sin(2 * 3.141592653589793 * 220 * t) +
                              3000 * std::sin(2 * 3.141592653589793 * 1330 * t)) +
                     static_cast<double>(static_cast<std::int32_t>(state >> 20) - 2048);
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

}  // namespace kiv::voice::testing
