// A GGUF file read whole through the tensor library: its metadata and every tensor, with the
// data in memory (read by the recorded offsets once the directory fits in the file). Lookups fail with the texts local model loads report ("cannot find {} in
// metadata", "not a u32 {}", "not a f32 {}", "cannot find tensor info for {}").
//
// Reading never aborts the process: a damaged file gives a GgufError with the reader's reason.
// Owned by one model; not synchronised.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace kiv::inference::detail {

struct GgufError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The text of an I/O error as the loaders show it: "No such file or directory (os error 2)".
std::string io_error_text(int error_number);

class GgufFile {
 public:
  // Reads the header, metadata and all tensor data from an open file.
  static GgufFile read(std::FILE* file);

  GgufFile(GgufFile&& other) noexcept;
  GgufFile& operator=(GgufFile&& other) noexcept;
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;
  ~GgufFile();

  bool has_key(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  float f32(std::string_view key) const;
  // The value when the key holds a string (none when absent or of another type).
  std::optional<std::string> string(std::string_view key) const;
  // The value when the key holds a UINT32.
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;

  bool has_tensor(std::string_view name) const;
  ggml_tensor* tensor(std::string_view name) const;

 private:
  GgufFile(gguf_context* gguf, ggml_context* data) : gguf_(gguf), data_(data) {}
  std::string value_text(std::int64_t key_id) const;

  gguf_context* gguf_ = nullptr;
  ggml_context* data_ = nullptr;
  void* memory_ = nullptr;  // the tensor context's memory
};

// Routes the tensor library's log lines: dropped, or collected while a LogCapture lives on the
// calling thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The error lines logged so far, trimmed, joined by "; ".
  std::string text() const;

 private:
  std::string lines_;
  LogCapture* previous_;
};

}  // namespace kiv::inference::detail
