/*
 * Reads RIFF/WAVE audio from disk or memory into vectors of samples. Both factories open a C
 * stream and hand it to the constructor, which parses the header at once, so a finished WavReader
 * has a checked format and stands at the first byte of sample data. The caller then picks the
 * typed read that fits the stored format. Those reads share one loop, which runs once per reader.
 * Failures, from a missing file to a short read, surface as WavError.
 */
#include "kiv/voice/wav.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kiv::voice {

namespace {

constexpr std::size_t kBufferSize = 8 * 1024;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// With this tag the real format is found in the sub-format GUID, whose first two bytes hold one of
// the two tags above.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the sub-format GUIDs of PCM and IEEE float.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // The bytes are widened to unsigned 32 bits before shifting: as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

WavReader::WavReader(std::FILE* file) : buffer_(new char[kBufferSize]), file_(file) {
  // setvbuf has to come before the first read, which read_header makes. The stream uses this
  // memory until it is closed, so buffer_ must outlive file_.
  std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
  read_header();
}

WavReader WavReader::open(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw WavError(std::strerror(errno));
  return WavReader(f);
}

// The stream reads the caller's bytes in place, so they must stay alive until the samples have
// been read. The const_cast only satisfies fmemopen's signature; the mode is read-only.
WavReader WavReader::from_memory(std::string_view bytes) {
  // fmemopen refuses a size of 0; an empty input is simply a file that ends at once.
  static const char kEmpty[1] = {0};
  std::FILE* f = bytes.empty() ? fmemopen(const_cast<char*>(kEmpty), 1, "rb")
                               : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (f == nullptr) throw WavError(std::strerror(errno));
  // Steps over the one placeholder byte, so the first read gets nothing and read_header reports
  // the missing RIFF header.
  if (bytes.empty()) std::fseek(f, 1, SEEK_SET);
  return WavReader(f);
}

void WavReader::read_exact(void* out, std::size_t n, const char* what) {
  if (std::fread(out, 1, n, file_.get()) != n) throw WavError(what);
}

// Reads and discards rather than seeking, because a seek past the end can succeed; this way a
// chunk that claims more than the file holds is an error. The 64-bit count lets a size of
// 0xFFFFFFFF plus its pad byte pass without wrapping.
void WavReader::skip(std::uint64_t n) {
  char scratch[512];
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    read_exact(scratch, step, "unexpected end of file inside a chunk");
    n -= step;
  }
}

void WavReader::read_header() {
  unsigned char riff[12];
  read_exact(riff, sizeof riff, "unexpected end of file: no RIFF header");
  // Bytes 4 to 7, the RIFF size, are not consulted: the walk over the chunks decides where the
  // header ends.
  if (std::memcmp(riff, "RIFF", 4) != 0) throw WavError("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) throw WavError("no WAVE tag found");
  bool have_format = false;
  for (;;) {
    unsigned char head[8];
    read_exact(head, sizeof head, "unexpected end of file: no data chunk");
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (have_format) throw WavError("more than one fmt chunk");
      if (size < 16) throw WavError("fmt chunk too short");
      unsigned char fmt[40] = {};
      const std::uint32_t kept = std::min<std::uint32_t>(size, sizeof fmt);
      read_exact(fmt, kept, "unexpected end of file inside the fmt chunk");
      // Chunks are padded to even length and the pad byte is not part of size. A 41-byte fmt chunk
      // keeps 40 bytes, then skips 1 + 1.
      skip(static_cast<std::uint64_t>(size - kept) + (size & 1u));
      std::uint16_t tag = le16(fmt);
      spec_.channels = le16(fmt + 2);
      spec_.sample_rate = le32(fmt + 4);
      const std::uint16_t block_align = le16(fmt + 12);
      spec_.bits_per_sample = le16(fmt + 14);
      // The extension fills bytes 16 to 39: its own length, at least 22, and from byte 24 the
      // GUID, made of a two-byte tag and the fixed tail. Once unwrapped, the tag goes through the
      // same checks as a plain one.
      if (tag == kFormatExtensible) {
        if (kept < 40 || le16(fmt + 16) < 22) throw WavError("extensible fmt chunk too short");
        if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0) throw WavError("unsupported sub-format");
        tag = le16(fmt + 24);
      }
      if (tag == kFormatPcm) {
        spec_.format = WavSampleFormat::integer;
        const std::uint16_t b = spec_.bits_per_sample;
        if (b != 8 && b != 16 && b != 24 && b != 32) {
          throw WavError("unsupported bits per sample " + std::to_string(b));
        }
      } else if (tag == kFormatFloat) {
        spec_.format = WavSampleFormat::floating;
        if (spec_.bits_per_sample != 32 && spec_.bits_per_sample != 64) {
          throw WavError("unsupported float width " + std::to_string(spec_.bits_per_sample));
        }
      } else {
        throw WavError("unsupported format tag " + std::to_string(tag));
      }
      if (spec_.channels == 0) throw WavError("invalid number of channels: 0");
      bytes_per_sample_ = static_cast<std::uint16_t>(spec_.bits_per_sample / 8);
      // Multiplied in 32 bits, since up to 65535 channels would overflow 16. Stereo at 16 bits
      // must give 2 * 2 = 4.
      if (static_cast<std::uint32_t>(block_align) != static_cast<std::uint32_t>(bytes_per_sample_) * spec_.channels) {
        throw WavError("block align " + std::to_string(block_align) + " does not match " +
                       std::to_string(spec_.channels) + " channels of " + std::to_string(spec_.bits_per_sample) +
                       " bits");
      }
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      // The division below needs bytes_per_sample_, which is known and at least 1 only after a fmt
      // chunk was accepted.
      if (!have_format) throw WavError("data chunk before the fmt chunk");
      if (size % bytes_per_sample_ != 0) throw WavError("data chunk length is not a multiple of the sample size");
      // Counts single samples across channels, not frames: 800 bytes of 16-bit stereo give 400.
      // Returning here leaves the stream at the first sample.
      sample_count_ = size / bytes_per_sample_;
      return;
    } else {
      skip(static_cast<std::uint64_t>(size) + (size & 1u));
    }
  }
}

template <class T, class Convert>
std::vector<T> WavReader::read_all(Convert convert) {
  if (consumed_) throw WavError("samples already read");
  // Set before any byte is read, so a read that fails halfway cannot be started again from the
  // middle of the data.
  consumed_ = true;
  std::vector<T> out;
  // Grown as the bytes arrive: the count in the header is only a claim.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sample_count_, 1u << 16)));
  unsigned char chunk[kBufferSize];
  // Rounded down so that no sample is split between two chunks: 24-bit data goes 8192 / 3 = 2730
  // samples, or 8190 bytes, at a time.
  const std::size_t per_chunk = kBufferSize / bytes_per_sample_;
  std::uint64_t left = sample_count_;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, per_chunk));
    read_exact(chunk, n * bytes_per_sample_, "failed to read enough bytes");
    for (std::size_t i = 0; i < n; ++i) out.push_back(convert(chunk + i * bytes_per_sample_));
    left -= n;
  }
  return out;
}

std::vector<std::int16_t> WavReader::read_i16() {
  // Checked ahead of read_all, so asking for the wrong type does not use up the single read.
  if (spec_.format != WavSampleFormat::integer || spec_.bits_per_sample != 16) {
    throw WavError("samples are not 16-bit integers");
  }
  return read_all<std::int16_t>([](const unsigned char* p) { return static_cast<std::int16_t>(le16(p)); });
}

std::vector<float> WavReader::read_f32() {
  if (spec_.format != WavSampleFormat::floating || spec_.bits_per_sample != 32) {
    throw WavError("samples are not 32-bit floats");
  }
  return read_all<float>([](const unsigned char* p) {
    const std::uint32_t bits = le32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  });
}

std::vector<std::int32_t> WavReader::read_i32() {
  if (spec_.format != WavSampleFormat::integer) throw WavError("samples are not integers");
  switch (bytes_per_sample_) {
    // 8-bit WAV samples are unsigned with their midpoint at 128: 0 becomes -128, 128 becomes 0 and
    // 255 becomes 127.
    case 1: return read_all<std::int32_t>([](const unsigned char* p) { return static_cast<std::int32_t>(p[0]) - 128; });
    case 2:
      return read_all<std::int32_t>([](const unsigned char* p) { return static_cast<std::int32_t>(static_cast<std::int16_t>(le16(p))); });
    case 3:
      return read_all<std::int32_t>([](const unsigned char* p) {
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        // Moves bit 23 into the sign bit and shifts back arithmetically to extend the sign:
        // 0xFFFFFF becomes 0xFFFFFF00, which is -256, and then -1.
        return static_cast<std::int32_t>(u << 8) >> 8;
      });
    // This is the 4-byte case: read_header lets integer files through only at 8, 16, 24 or 32
    // bits.
    default: return read_all<std::int32_t>([](const unsigned char* p) { return static_cast<std::int32_t>(le32(p)); });
  }
}

}  // namespace kiv::voice
