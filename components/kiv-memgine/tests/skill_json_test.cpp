// Skill records: the canonical compact form, the strict reader's defaults, alternatives and errors.
#include "kiv/memgine/skill.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kiv/json/error.hpp"

namespace kiv::memgine {
namespace skill_json_test {

// Turns the outcome into text: the error's message, or "(read)" if the record was accepted. Only
// json::Error is caught, so an exception of another type escapes and fails the test.
std::string read_error(std::string_view text) {
  try {
    skill_meta_from_json(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(read)";
}

// The same for an array of distilled skills, with the same "(read)" marker for success.
std::string distilled_error(std::string_view text) {
  try {
    distilled_skills_from_json(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(read)";
}

// Reads and writes back, which shows what the reader made of a text. A refused text throws out of
// here and fails the calling test.
std::string round_trip(std::string_view text) { return skill_meta_to_json(skill_meta_from_json(text)); }

// Already in the writer's member order and spacing, so it must come back byte for byte. The raw
// string needs its j delimiter because the description contains a parenthesis followed by a quote,
// which would end a plain one.
constexpr std::string_view kFull =
    R"j({"name":"short_descriptive_name","code":"","platform":"macos","description":"The principle or strategy (1-2 sentences)","trigger":{"persona":"","url_pattern":"","task_keywords":["login","search"],"structured":{"kind":"tool","signature":{"a":1,"b":[true,null]}}},"scope":{"domain":"domain_name"},"when_to_apply":"Condition when this skill is useful","stats":{"success_count":3,"fail_count":1,"degraded":false,"broken_for_repair":false,"completion_rate":0.75,"complaint_count":0},"version":2,"tenant_id":"tenant","status":"provisional","incumbent":"skill_name","deployment_tier":"sandbox_edit"})j";
// Holds just the five members without a default; the trigger may be an empty object.
constexpr std::string_view kMinimal = R"({"name":"skill_name","code":"","platform":"macos","description":"","trigger":{}})";
constexpr std::string_view kMinimalWritten =
    R"({"name":"skill_name","code":"","platform":"macos","description":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]},"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1,"tenant_id":null,"status":"active"})";

// Checks a record with every member and one with the fewest. An unset tenant_id is written as
// null, whereas unset members such as incumbent, deployment_tier and completion_rate are left out.
TEST(SkillRecords, FullAndMinimalRecordsAreWrittenCanonically) {
  SkillMeta full = skill_meta_from_json(kFull);
  EXPECT_EQ(full.scope, SkillScope::of_domain("domain_name"));
  EXPECT_EQ(full.status, SkillStatus::provisional);
  EXPECT_EQ(full.deployment_tier, DeploymentTier::sandbox_edit);
  // 0.75 has an exact binary form, so plain equality holds.
  EXPECT_EQ(full.stats.completion_rate, 0.75);
  EXPECT_EQ(skill_meta_to_json(full), kFull);

  SkillMeta minimal = skill_meta_from_json(kMinimal);
  // The default is 1, not 0; a version of 0 given in the text is kept, as a case in the next test
  // shows.
  EXPECT_EQ(minimal.version, 1u);
  EXPECT_FALSE(minimal.tenant_id.has_value());
  EXPECT_EQ(skill_meta_to_json(minimal), kMinimalWritten);
  // The canonical form is a fixed point: reading and writing it again changes nothing.
  EXPECT_EQ(round_trip(kMinimalWritten), kMinimalWritten);
}

// Each case appends members to a minimal record and compares the whole text written back, so a
// changed default or member order shows up too.
TEST(SkillRecords, AlternativeFormsReadAndWriteBackCanonically) {
  // Left without its closing brace, so that a case can add members; the loop closes it.
  const std::string head = R"({"name":"n","code":"","platform":"p","description":"","trigger":{})";
  const std::string written_head =
      R"({"name":"n","code":"","platform":"p","description":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]})";
  // What follows the scope when all the rest is default. Cases that change a later member spell
  // out their ending instead.
  const std::string tail =
      R"(,"when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1,"tenant_id":null,"status":"active"})";
  struct Case {
    std::string extra;     // members added to the minimal record
    std::string expected;  // the whole text written back
  };
  // Unknown members are dropped, in the record and in its stats. Times are converted to UTC, so
  // 12:30 at +02:00 becomes 10:30Z, and a space, a lowercase z or utc is accepted. Fractions are
  // written with three or six digits here: .25 becomes .250 and .000001 stays. A completion_rate
  // of 1 is written as 1.0.
  const Case cases[] = {
      {R"(,"scope":{"global":null})", written_head + R"(,"scope":"global")" + tail},
      {R"(,"scope":{"domain":""})", written_head + R"(,"scope":{"domain":""})" + tail},
      {R"(,"status":{"provisional":null})",
       written_head + R"(,"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1,"tenant_id":null,"status":"provisional"})"},
      {R"(,"incumbent":null,"deployment_tier":null,"unknown":[1,{"x":2}])", written_head + R"(,"scope":"global")" + tail},
      {R"(,"stats":{"success_count":1,"fail_count":2,"degraded":true,"broken_for_repair":false,"extra":1,"last_used_at":"2024-05-01T12:30:00+02:00"})",
       written_head +
           R"(,"scope":"global","when_to_apply":"","stats":{"success_count":1,"fail_count":2,"degraded":true,"broken_for_repair":false,"last_used_at":"2024-05-01T10:30:00Z"},"version":1,"tenant_id":null,"status":"active"})"},
      {R"(,"stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false,"completion_rate":1,"last_used_at":"2024-05-01 12:30:00.25z"})",
       written_head +
           R"(,"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false,"completion_rate":1.0,"last_used_at":"2024-05-01T12:30:00.250Z"},"version":1,"tenant_id":null,"status":"active"})"},
      {R"(,"stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false,"last_used_at":"2024-05-01T12:30:00.000001utc"})",
       written_head +
           R"(,"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false,"last_used_at":"2024-05-01T12:30:00.000001Z"},"version":1,"tenant_id":null,"status":"active"})"},
      {R"(,"version":0)",
       written_head +
           R"(,"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":0,"tenant_id":null,"status":"active"})"},
      {R"(,"trigger_extra":1} )", written_head + R"(,"scope":"global")" + tail},
  };
  for (const Case& c : cases) {
    std::string text = head + c.extra;
    // The last case brings its own brace and a trailing space, so it must not be closed again. It
    // shows that whitespace after the record is accepted.
    if (text.back() != ' ') text += '}';
    EXPECT_EQ(round_trip(text), c.expected) << text;
  }
  // Positional form: the first five values with every default.
  EXPECT_EQ(round_trip(R"(["skill_name","","macos","",{}])"), kMinimalWritten);
  // A signature object read b then a is written a first.
  EXPECT_EQ(skill_meta_to_json(skill_meta_from_json(
                R"({"name":"n","code":"","platform":"p","description":"","trigger":{"structured":{"kind":"k","signature":{"b":-1,"a":2.5e-7}}}})"))
                .find(R"("signature":{"a":2.5e-7,"b":-1})") != std::string::npos,
            true);
}

TEST(SkillRecords, WriterEscapesAndNumbers) {
  SkillMeta meta = skill_meta_from_json(kMinimal);
  meta.name = std::string("q\"b\\\b\t\n\f\r\x01/\x7f\xc3\xa9", 14);
  // JSON has no NaN, so it is written as null and reads back as no value. A rate that was never
  // set is omitted instead.
  meta.stats.completion_rate = std::numeric_limits<double>::quiet_NaN();
  std::string text = skill_meta_to_json(meta);
  EXPECT_TRUE(text.starts_with("{\"name\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001/\x7f\xc3\xa9\",\"code\"")) << text;
  EXPECT_NE(text.find(R"("broken_for_repair":false,"completion_rate":null})"), std::string::npos);
  EXPECT_FALSE(skill_meta_from_json(text).stats.completion_rate.has_value());

  // Pins the number format where it switches: 1e16 gets an exponent with a plus sign, 1e-5 is
  // still written out as 0.00001, 2.5e-7 is not, and a whole number keeps its .0.
  const std::pair<double, std::string_view> rates[] = {
      {1e16, "1e+16"}, {2.5e-7, "2.5e-7"}, {1e-5, "0.00001"}, {0.1, "0.1"}, {123.0, "123.0"}};
  for (const auto& [rate, written] : rates) {
    meta = skill_meta_from_json(kMinimal);
    meta.stats.completion_rate = rate;
    std::string out = skill_meta_to_json(meta);
    // The closing brace is part of the search, so the number must end there; without it, 0.1 would
    // also match a longer 0.10.
    EXPECT_NE(out.find(std::string(R"("completion_rate":)") + std::string(written) + "}"), std::string::npos) << out;
  }
  // Starts from a fresh record, so the rate from the loop is gone. The time is a whole number of
  // seconds and is written without a fraction.
  meta = skill_meta_from_json(kMinimal);
  meta.stats.last_used_at = json::Timestamp(std::chrono::seconds(1714566600));
  EXPECT_NE(skill_meta_to_json(meta).find(R"("last_used_at":"2024-05-01T12:30:00Z")"), std::string::npos);
}

TEST(SkillRecords, ReaderErrors) {
  // Each expected text is a part of the message, not all of it. A missing member is reported at
  // the closing brace or bracket, since only there is it known to be missing. The 13 elements are
  // the members of a full record, so adding a member to the record changes that message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"skill_name","code":"","platform":"macos","description":""})",
       "missing field `trigger` at line 1 column 67"},
      {R"({"code":"","platform":"macos","description":""})", "missing field `name` at line 1 column "},
      {R"(["skill_name","","macos",""])",
       "invalid length 4, expected struct SkillMeta with 13 elements at line 1 column 28"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"scope":"domain"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"scope":{"domain":"d","global":null}})",
       "expected value"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"scope":"local"})",
       "unknown variant `local`, expected `global` or `domain`"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"status":"Active"})",
       "unknown variant `Active`, expected `active` or `provisional`"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"deployment_tier":"root"})",
       "unknown variant `root`, expected one of `read_only`, `sandbox_edit`, `full_access`"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"version":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"version":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"version":null})", "invalid type:"},
      {R"({"name":"n","name":"m","code":"","platform":"p","description":"","trigger":{}})", "duplicate field `name`"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"stats":{"success_count":1}})",
       "missing field `fail_count`"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{"task_keywords":[1]}})", "invalid type:"},
      {R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false,"last_used_at":"2024-05-01T12:30:00+24:00"}})",
       ""},
      {std::string(kMinimal) + " x", "trailing characters at line 1 column "},
  };
  for (const auto& [text, expected] : cases) {
    std::string message = read_error(text);
    // Checked on its own so that a text wrongly accepted is reported as such.
    EXPECT_NE(message, "(read)") << text;
    EXPECT_NE(message.find(expected), std::string::npos) << text << " -> " << message;
    // Every error must give a position, including those whose expected text above does not mention
    // one.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

// The scope's own errors carry the kind and member the records' readers give theirs.
TEST(SkillRecords, ScopeErrorsCarryTheirKind) {
  struct KindCase {
    // Raw JSON, pasted in as the value of scope.
    std::string scope;
    json::ErrorKind kind;
    std::string member;
  };
  // A name that is no variant gives unknown_variant in both the string and the object form. The
  // name domain is known but lacks its value, so it counts as invalid_type.
  const KindCase cases[] = {
      {R"("local")", json::ErrorKind::unknown_variant, "local"},
      {R"({"local":null})", json::ErrorKind::unknown_variant, "local"},
      {R"("domain")", json::ErrorKind::invalid_type, ""},
  };
  for (const auto& c : cases) {
    const std::string text =
        R"({"name":"n","code":"","platform":"p","description":"","trigger":{},"scope":)" + c.scope + "}";
    try {
      skill_meta_from_json(text);
      // Without this, an accepted text would pass unnoticed, since the checks stand in the catch
      // block.
      ADD_FAILURE() << text;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << text;
      EXPECT_EQ(e.member(), c.member) << text;
    }
  }
}

TEST(SkillRecords, NestingDeeperThan127IsRefused) {
  // The record, its trigger and the structured object use three levels, so the signature supplies
  // the other depth - 3 as nested arrays: 124 pairs of brackets for 127 levels, 125 for 128.
  auto with_depth = [](int depth) {  // `depth` levels in all, the record's own object included
    std::string sig;
    for (int i = 0; i < depth - 3; ++i) sig += '[';
    for (int i = 0; i < depth - 3; ++i) sig += ']';
    return R"({"name":"n","code":"","platform":"p","description":"","trigger":{"structured":{"kind":"k","signature":)" +
           sig + "}}}";
  };
  // Both sides of the limit are tested, so a shift by one in either direction fails.
  EXPECT_EQ(read_error(with_depth(127)), "(read)");
  EXPECT_NE(read_error(with_depth(128)).find("recursion limit exceeded"), std::string::npos);
}

// This reader takes an array and asks for more than the skill record's reader: when_to_apply and
// scope have defaults there but are required here.
TEST(SkillRecords, DistilledSkills) {
  // Also left open at the end, so the same text can be read with a code member and without one.
  const std::string one =
      R"j({"name":"short_descriptive_name","description":"The principle or strategy (1-2 sentences)","when_to_apply":"Condition when this skill is useful","scope":"global","source":"success","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]})j";
  auto skills = distilled_skills_from_json("[" + one + R"(,"code":""}])");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "short_descriptive_name");
  EXPECT_EQ(skills[0].source, "success");
  EXPECT_TRUE(skills[0].scope.is_global());
  EXPECT_EQ(distilled_skills_from_json("[" + one + "}]")[0].code, "");

  EXPECT_NE(distilled_error(R"([{"name":"n","description":"d","scope":"global","source":"s","domain":"","trigger":{}}])")
                .find("missing field `when_to_apply`"),
            std::string::npos);
  EXPECT_NE(distilled_error(R"([{"name":"n","description":"d","when_to_apply":"w","source":"s","domain":"","trigger":{}}])")
                .find("missing field `scope`"),
            std::string::npos);
  // Six values in positional form stop before the trigger, which is required. The message counts
  // all 8 members, code included.
  EXPECT_NE(distilled_error(R"([["n","d","w","global","s",""]])").find("expected struct DistilledSkill with 8 elements"),
            std::string::npos);
  // One bad element rejects the whole array.
  EXPECT_NE(distilled_error("[" + one + "},{}]"), "(read)");
}

}  // namespace
}  // namespace kiv::memgine
