// The file steps shared by the local model loaders: opening model.gguf, reading it, loading
// tokenizer.json, each failing with its InferenceError.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "backend/gguf_file.hpp"
#include "kiv/inference/backend/tokenizer.hpp"

namespace kiv::inference::detail {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OpenFile = std::unique_ptr<std::FILE, CloseFile>;

// Inference failed "{step}: {I/O error}".
OpenFile open_model_file(const std::filesystem::path& path, std::string_view step);
// Inference failed "read gguf: {}".
GgufFile read_gguf(const OpenFile& file);
// Tokenization error "load tokenizer: {}".
Tokenizer load_tokenizer(const std::filesystem::path& path);

}  // namespace kiv::inference::detail
