// Record description of a review finding.
#include "kiv/multi/review_finding.hpp"

#include "kiv/json/record.hpp"

namespace kiv::multi {

// Severity is kept as the reviewer spelled it: the tests expect "Major" and "BLOCKER" to come
// through with their case unchanged.
KIV_JSON_DEFINE(ReviewFinding, "ReviewFinding",
                field("criterion", &ReviewFinding::criterion),
                field("passed", &ReviewFinding::passed),
                field("evidence", &ReviewFinding::evidence),
                field("severity", &ReviewFinding::severity));

}  // namespace kiv::multi
