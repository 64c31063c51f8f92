// Inside the tokenizer, for its tests: the pieces the Qwen pre-tokenizer pattern splits a text
// into (valid UTF-8, not normalised).
#pragma once

#include <string_view>
#include <vector>

namespace kiv::inference::detail {

std::vector<std::string_view> pre_tokenize_qwen(std::string_view text);

}  // namespace kiv::inference::detail
