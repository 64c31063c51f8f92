#pragma once
// The WAV reader shared by speaker enrollment and in-process transcription.
//
// Reads RIFF/WAVE files: the "fmt " chunk (PCM integer samples of 8, 16, 24 or 32 bits, IEEE
// float samples of 32 or 64 bits, and the extensible form of both) and the "data" chunk; other
// chunks are skipped. The file is read through an 8 KiB buffer; samples are read on demand, so
// a data chunk that claims more bytes than the file holds fails when the samples are read, not
// before, and nothing is allocated from a length the file merely claims.
//
// open() refuses what is not a usable WAV header with WavError (the system's text when the file
// cannot be opened); the read_* functions fail with WavError when the samples are not of the
// asked kind or the data ends early. Garbage input gives an error, never a crash. One reader is
// used by one thread at a time; readers of different files are independent.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::voice {

class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class WavSampleFormat { integer, floating };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::integer;
  bool operator==(const WavSpec&) const = default;
};

class WavReader {
 public:
  static WavReader open(const std::filesystem::path& path);
  // Reads WAV bytes held in memory (the bytes must outlive the reader).
  static WavReader from_memory(std::string_view bytes);

  const WavSpec& spec() const noexcept { return spec_; }
  // Samples of the data chunk, all channels interleaved, as the header gives them.
  std::uint64_t sample_count() const noexcept { return sample_count_; }

  // All samples. read_i16: 16-bit integer files only; read_f32: 32-bit float files only;
  // read_i32: integer files of any width (8-bit samples centred on zero).
  std::vector<std::int16_t> read_i16();
  std::vector<float> read_f32();
  std::vector<std::int32_t> read_i32();

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  explicit WavReader(std::FILE* file);
  void read_header();
  void read_exact(void* out, std::size_t n, const char* what);
  void skip(std::uint64_t n);
  template <class T, class Convert>
  std::vector<T> read_all(Convert convert);

  std::unique_ptr<char[]> buffer_;  // the file's buffer: outlives the file
  std::unique_ptr<std::FILE, Closer> file_;
  WavSpec spec_;
  std::uint16_t bytes_per_sample_ = 0;
  std::uint64_t sample_count_ = 0;
  bool consumed_ = false;
};

}  // namespace kiv::voice
