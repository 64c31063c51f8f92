// The approval record and skill provenance readers.
#include "kiv/engine/gates/approval_records.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/record_cases.hpp"

namespace kiv::engine {
namespace approval_records_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// The form in which a record is written: members in field order, with absent evidence as an
// explicit null. It serves below both as input and as expected output.
constexpr const char* kFull =
    R"({"fingerprint":"fp","required_tier":"full_access","decision":"approved","reviewer":"ann","reason":"ok",)"
    R"("evidence":null,"decided_at":"2026-01-01T00:00:00+00:00"})";

// Each pair is an input and the text expected when the record read from it is written again.
// Arrays are read by position in field order. The last case shows that empty strings are accepted
// and that decided_at is kept as plain text, since "t" is no date.
TEST(ApprovalRecordReading, RoundTripsAndDefaults) {
  expect_round_trips<ApprovalRecord>({
      {kFull, kFull},
      // No evidence, members in another order, an unknown member.
      {R"({"decided_at":"2026-01-01T00:00:00+00:00","reason":"ok","reviewer":"ann","decision":"approved",)"
       R"("required_tier":"full_access","fingerprint":"fp","x":{"y":[1]}})",
       kFull},
      {R"(["fp","full_access","approved","ann","ok",null,"2026-01-01T00:00:00+00:00"])", kFull},
      {R"(["","read_only","rejected","","","seen","t"])",
       R"({"fingerprint":"","required_tier":"read_only","decision":"rejected","reviewer":"","reason":"",)"
       R"("evidence":"seen","decided_at":"t"})"},
  });
}

// Each pair is an input and its exact error text. For short arrays the length reported is the
// position of the first element that has no default: five elements lack evidence, which may be
// absent, so the error falls on decided_at at index 6, while two elements already fail on the
// decision at index 2.
TEST(ApprovalRecordReading, Failures) {
  expect_failures<ApprovalRecord>({
      {R"({"fingerprint":"f","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x"})",
       "missing field `decided_at`"},
      {R"({"fingerprint":"f","required_tier":"read_only","decision":"approve","reviewer":"r","reason":"x","decided_at":"t"})",
       "unknown variant `approve`, expected `approved` or `rejected`"},
      {R"({"fingerprint":"f","required_tier":"full","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"})",
       "unknown variant `full`, expected one of `read_only`, `sandbox_edit`, `full_access`"},
      {R"(["f","read_only","approved","r","x"])", "invalid length 6, expected struct ApprovalRecord with 7 elements"},
      {R"(["f","read_only","approved","r","x",null])", "invalid length 6, expected struct ApprovalRecord with 7 elements"},
      {R"(["f","read_only"])", "invalid length 2, expected struct ApprovalRecord with 7 elements"},
  });
}

TEST(ApprovalRecordReading, ListsAreArraysOnly) {
  EXPECT_TRUE(read_approval_records_list("[]").empty());
  const auto records = read_approval_records_list(std::string("[") + kFull + "," + kFull + "]");
  EXPECT_EQ(records.size(), 2u);
  // A single record is not taken as a list of one.
  EXPECT_EQ(kiv::testing::text_error<std::vector<ApprovalRecord>>(kFull), "invalid type: map, expected a sequence");
}

TEST(SkillProvenanceReading, DefaultsAndFailures) {
  // Every field has a default, so an empty object and an empty array are both complete inputs,
  // unlike for an approval record.
  EXPECT_EQ(read_skill_provenance("{}"), SkillProvenance{});
  EXPECT_EQ(read_skill_provenance("[]"), SkillProvenance{});
  SkillProvenance signed_trusted;
  // The field has a trailing underscore because signed is a C++ keyword; the JSON member is plain
  // "signed".
  signed_trusted.signed_ = true;
  signed_trusted.signer_trusted = true;
  EXPECT_EQ(read_skill_provenance("[true,true]"), signed_trusted);
  // The values follow the field order, while the JSON below lists its members in another order and
  // leaves out signer_trusted, which must come out false.
  SkillProvenance full{true, false, true, 2, SkillSource::first_party, 5, 1};
  EXPECT_EQ(read_skill_provenance(
                R"({"fail_count":1,"success_count":5,"source":"first_party","vulnerabilities":2,"scanned":true,"signed":true})"),
            full);
  // Defaults cover missing members only: an explicit null is refused, and so is a negative count.
  // The last input has eight elements for seven fields, and the surplus one is an error rather
  // than ignored.
  expect_failures<SkillProvenance>({
      {R"({"source":"third_party"})",
       "unknown variant `third_party`, expected one of `official`, `first_party`, `community`, `unknown`"},
      {R"({"vulnerabilities":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"signed":null})", "invalid type: unit value, expected a boolean"},
      {"null", "invalid type: unit value, expected struct SkillProvenance"},
      {"[true,true,true,0,\"unknown\",0,0,0]", "trailing characters", true},
  });
}

}  // namespace
}  // namespace kiv::engine
