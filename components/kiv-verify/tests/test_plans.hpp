// Small builders shared by the verification tests.
#pragma once

#include <string>
#include <string_view>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify::test {

// A proposal with id "p" whose actions are the JSON array `actions`.
inline ir::ActionProposal plan(std::string_view actions) {
  std::string text = R"({"id":"p","timestamp":"2026-01-01T00:00:00Z","actions":)";
  text += actions;
  text += "}";
  return kiv::json::read<ir::ActionProposal>(text);
}

inline StateMap state(std::string_view object) { return kiv::json::read<StateMap>(object); }

}  // namespace kiv::verify::test
