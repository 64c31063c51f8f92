// Texts that make a parser work hard, shared by the extraction tests and the symbol benchmarks.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace kiv::ast::hostile {

// Brackets opened `levels` deep and closed again, alternating round and square.
inline std::string nested_brackets(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? '[' : '(';
  for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 ? ']' : ')';
  return text;
}

// A function returning «a < a < ... < a» with `terms` terms.
inline std::string cpp_comparisons(std::size_t terms) {
  std::string text = "int f() { return a";
  for (std::size_t i = 1; i < terms; ++i) text += "<a";
  return text + "; }\n";
}

// `opening` (a quote, a comment or a heredoc that is never closed), then ordinary lines of
// assignments up to `bytes` bytes.
inline std::string lines_behind(std::string opening, std::size_t bytes) {
  opening += '\n';
  for (std::size_t i = 0; opening.size() < bytes; ++i)
    opening += "x" + std::to_string(i) + " = y + " + std::to_string(i) + "\n";
  opening.resize(bytes);
  return opening;
}

// Printable characters with a line feed now and then, the same for a seed on every platform.
inline std::string random_text(std::size_t bytes, unsigned seed) {
  std::minstd_rand random(seed);
  std::string text;
  while (text.size() < bytes) {
    const auto draw = random() % 100;
    text += draw < 5 ? '\n' : static_cast<char>(' ' + draw % 95);
  }
  return text;
}

}  // namespace kiv::ast::hostile
