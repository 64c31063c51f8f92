// How deep the first-symbol chain of a result goes: 1 for a top-level symbol without children,
// one more for each level of first children.
#pragma once

#include <cstddef>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast::testing {

inline std::size_t nesting_of(const std::vector<CodeSymbol>& symbols) {
  std::size_t levels = 0;
  for (const std::vector<CodeSymbol>* level = &symbols; !level->empty(); level = &level->front().children) ++levels;
  return levels;
}

}  // namespace kiv::ast::testing
