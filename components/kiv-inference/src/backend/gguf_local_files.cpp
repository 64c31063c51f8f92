/*
 * Opens and reads the files of a local model, turning each failure into an InferenceError that
 * names the step.
 */
#include <cerrno>

#include <fmt/format.h>

#include "backend/local_files.hpp"
#include "kiv/inference/inference_error.hpp"

namespace kiv::inference::detail {

OpenFile open_model_file(const std::filesystem::path& path, std::string_view step) {
  std::error_code ec;
  // On Linux, opening a directory for reading succeeds and fails at the first read, so it is
  // refused here. A missing path makes this test false and is left for fopen to report.
  if (std::filesystem::is_directory(path, ec))
    throw InferenceError::inference_failed(fmt::format("{}: {}", step, io_error_text(EISDIR)));
  OpenFile file(std::fopen(path.c_str(), "rb"));
  if (!file) throw InferenceError::inference_failed(fmt::format("{}: {}", step, io_error_text(errno)));
  return file;
}

GgufFile read_gguf(const OpenFile& file) {
  try {
    return GgufFile::read(file.get());
  } catch (const GgufError& e) {
    throw InferenceError::inference_failed(fmt::format("read gguf: {}", e.what()));
  }
}

Tokenizer load_tokenizer(const std::filesystem::path& path) {
  auto tokenizer = Tokenizer::from_file(path);
  if (!tokenizer) throw InferenceError::tokenization(fmt::format("load tokenizer: {}", tokenizer.error()));
  return std::move(tokenizer).value();
}

}  // namespace kiv::inference::detail
