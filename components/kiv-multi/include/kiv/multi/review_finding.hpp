// ReviewFinding: one finding of an adversarial review (the criterion judged,
// whether it passed, the evidence, a free-text severity), also carried in the
// review output of a workflow stage.
//
// Written as one object with all four members in order; read back from an
// object (all four required, other members ignored) or an array of the four.
// A plain value; safe to share read-only between threads.
#pragma once

#include <string>

#include "kiv/json/codec.hpp"

namespace kiv::multi {

struct ReviewFinding {
  std::string criterion;
  bool passed = false;
  std::string evidence;
  std::string severity;  // the reviewer is asked for "blocker", "major", "minor" or "info"

  bool operator==(const ReviewFinding&) const = default;
};
KIV_JSON_DECLARE(ReviewFinding);

}  // namespace kiv::multi
