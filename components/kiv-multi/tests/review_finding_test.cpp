/*
 * Reads ReviewFinding from JSON and writes it back, comparing the result with one canonical text.
 * An object may have its keys in another order or hold an unknown key such as `note`, which is
 * dropped, and an array gives the fields by position. Refused input is matched on its exact error
 * text.
 */
#include <gtest/gtest.h>

#include "kiv/multi/review_finding.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::multi {
namespace review_finding_test {

TEST(ReviewFinding, RoundTripsAndRefusals) {
  kiv::testing::expect_round_trips<ReviewFinding>({
      {R"({"severity":"major","criterion":"tests pass","passed":false,"evidence":"2 failures","note":1})",
       R"({"criterion":"tests pass","passed":false,"evidence":"2 failures","severity":"major"})"},
      {R"(["c",true,"e","info"])", R"({"criterion":"c","passed":true,"evidence":"e","severity":"info"})"},
  });
  kiv::testing::expect_failures<ReviewFinding>({
      {R"({"criterion":"c","passed":true,"evidence":"e"})", "missing field `severity`"},
      {R"(["c",true,"e"])", "invalid length 3, expected struct ReviewFinding with 4 elements"},
      {R"({"criterion":"c","passed":"yes","evidence":"e","severity":"s"})",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

}  // namespace
}  // namespace kiv::multi
