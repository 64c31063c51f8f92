#pragma once

#include <string>

#include "kiv/json/error.hpp"

namespace kiv::json::test {

// The full error text of f(), or "ok" when it does not throw.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const kiv::json::Error& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace kiv::json::test
