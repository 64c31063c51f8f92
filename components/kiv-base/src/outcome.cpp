/*
 * Classifies error text by its opening words.
 */
#include "kiv/base/outcome.hpp"

namespace kiv::base {

// Matching is case-sensitive; empty text yields `none`.
ErrorCode error_code_of_text(std::string_view error) noexcept {
  return error.starts_with("unknown tool") ? ErrorCode::unknown_tool : ErrorCode::none;
}

}  // namespace kiv::base
