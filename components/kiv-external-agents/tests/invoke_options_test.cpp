#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/external_agents/invoke_options.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::external_agents {
namespace invoke_options_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

#define ALL_NONE                                                                                 \
  "{\"cwd\":null,\"allowed_tools\":null,\"max_turns\":null,\"model\":null,\"timeout_secs\":null," \
  "\"mcp_endpoint\":null,\"attachments\":[]}"

TEST(InvokeOptionsDecode, EmptyForms) {
  for (const char* text : {"{}", "", "   ", " \n\t\r ", " {} "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_invoke_options(text), InvokeOptions{});
  }
}

TEST(InvokeOptionsDecode, TheOptionsTextMustHoldAnObject) {
  // The record's array form is not an options text, nor is any other non-object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid type: sequence, expected struct InvokeOptions"},
      {R"(["/tmp"])", "invalid type: sequence, expected struct InvokeOptions"},
      {" [null] ", "invalid type: sequence, expected struct InvokeOptions"},
      {"null", "invalid type: unit value, expected struct InvokeOptions"},
      {R"("opts")", R"(invalid type: string "opts", expected struct InvokeOptions)"},
      {"7", "invalid type: integer `7`, expected struct InvokeOptions"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      (void)decode_invoke_options(text);
      ADD_FAILURE() << "decoded";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  EXPECT_EQ(decode_invoke_options(R"({"cwd":"/tmp"})").cwd, "/tmp");
}

TEST(InvokeOptionsCodec, RoundTrips) {
  expect_round_trips<InvokeOptions>({
      {"{}", ALL_NONE},
      {R"({"priority":1,"model":null,"cwd":null})", ALL_NONE},
      // Empty texts and an empty tool list are values, not none.
      {R"({"cwd":"","allowed_tools":[],"model":"","mcp_endpoint":"","max_turns":0,"timeout_secs":0})",
       R"({"cwd":"","allowed_tools":[],"max_turns":0,"model":"","timeout_secs":0,"mcp_endpoint":"","attachments":[]})"},
      {R"({"attachments":[{"path":"a.png"},{"path":"b.jpg","media_type":"image/jpeg"}],"max_turns":4294967295,)"
       R"("timeout_secs":18446744073709551615,"allowed_tools":["Read","Edit"],"cwd":"/w","model":"m","mcp_endpoint":"http://x"})",
       R"({"cwd":"/w","allowed_tools":["Read","Edit"],"max_turns":4294967295,"model":"m",)"
       R"("timeout_secs":18446744073709551615,"mcp_endpoint":"http://x",)"
       R"("attachments":[{"path":"a.png","media_type":null},{"path":"b.jpg","media_type":"image/jpeg"}]})"},
      // Array form: any number of trailing members left off.
      {R"(["/tmp"])",
       R"({"cwd":"/tmp","allowed_tools":null,"max_turns":null,"model":null,"timeout_secs":null,"mcp_endpoint":null,"attachments":[]})"},
      {R"([null,["t"],3,"m",9,"e",[["p"]]])",
       R"({"cwd":null,"allowed_tools":["t"],"max_turns":3,"model":"m","timeout_secs":9,"mcp_endpoint":"e",)"
       R"("attachments":[{"path":"p","media_type":null}]})"},
  });
}

TEST(InvokeOptionsCodec, Failures) {
  expect_failures<InvokeOptions>({
      {R"({"model":"a","model":"a"})", "duplicate field `model`", true},
      {R"({"max_turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_turns":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_turns":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timeout_secs":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"attachments":null})", "invalid type: unit value, expected a sequence"},
      {R"({"allowed_tools":"Read"})", R"(invalid type: string "Read", expected a sequence)"},
      {R"({"allowed_tools":["Read",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"cwd":5})", "invalid type: integer `5`, expected path string"},
      {R"({"model":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mcp_endpoint":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"attachments":[{"path":"a"},{"media_type":"image/png"}]})", "missing field `path`"},
      {R"("opts")", R"(invalid type: string "opts", expected struct InvokeOptions)"},
      {"5", "invalid type: integer `5`, expected struct InvokeOptions"},
      {R"([null,null,null,null,null,null,[],null])", "trailing characters", true},
  });
}

TEST(InvokeOptionsDecode, ErrorsCarryTheirPosition) {
  try {
    (void)decode_invoke_options("{\"max_turns\": -1}");
    FAIL() << "decoded";
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "invalid value: integer `-1`, expected u32");
    EXPECT_TRUE(e.has_position());
    EXPECT_EQ(e.line(), 1u);
  }
  EXPECT_THROW((void)decode_invoke_options("{} x"), kiv::json::Error);
  EXPECT_EQ(kiv::testing::text_error<InvokeOptions>("{} x"), "trailing characters");
  // A timeout too large for 64 bits is held as a floating-point number.
  const std::string big = kiv::testing::text_error<InvokeOptions>(R"({"timeout_secs":18446744073709551616})");
  EXPECT_EQ(big.rfind("invalid type: floating point", 0), 0u) << big;
  EXPECT_NE(big.find(", expected u64"), std::string::npos) << big;
}

TEST(ImageAttachmentCodec, RoundTrips) {
  expect_round_trips<ImageAttachment>({
      {R"({"path":"a.png"})", R"({"path":"a.png","media_type":null})"},
      {R"({"path":"a.png","media_type":null,"size":3})", R"({"path":"a.png","media_type":null})"},
      {R"({"media_type":"image/png","path":""})", R"({"path":"","media_type":"image/png"})"},
      {R"(["a.png"])", R"({"path":"a.png","media_type":null})"},
      {R"(["a.png","image/png"])", R"({"path":"a.png","media_type":"image/png"})"},
  });
}

TEST(ImageAttachmentCodec, Failures) {
  expect_failures<ImageAttachment>({
      {R"({"media_type":"image/png"})", "missing field `path`"},
      {R"({"path":"a","path":"b"})", "duplicate field `path`", true},
      {R"({"path":5})", "invalid type: integer `5`, expected path string"},
      {R"({"path":null})", "invalid type: unit value, expected path string"},
      {R"({"path":"a","media_type":1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct ImageAttachment with 2 elements"},
      {"true", "invalid type: boolean `true`, expected struct ImageAttachment"},
  });
  EXPECT_EQ(kiv::json::read<ImageAttachment>(R"({"path":"a.png"})"),
            kiv::json::read<ImageAttachment>(R"({"path":"a.png","media_type":null})"));
}

}  // namespace
}  // namespace kiv::external_agents
