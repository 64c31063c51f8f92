// StateView — the read-only interface through which precondition evaluation,
// action validation and plan verification look at state.
//
// The live state store implements it (it never has pending writes), and so do
// the simulated states of plan verification, which answer `is_pending_write`
// for keys that an earlier simulated step writes, whether or not the written
// value is known.
//
// Keys are raw: no tenant prefix is added by the view. Implementations decide
// their own thread-safety; the state store's is safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::ir {

class StateView {
 public:
  virtual ~StateView() = default;

  // A copy of the key's value, or none when the key is absent. A stored JSON
  // null is a present value.
  virtual std::optional<kiv::json::Value> get(std::string_view key) const = 0;
  // Whether the key is present.
  virtual bool contains(std::string_view key) const = 0;
  // Whether an earlier step of the plan under examination writes the key.
  virtual bool is_pending_write(std::string_view key) const = 0;
};

}  // namespace kiv::ir
