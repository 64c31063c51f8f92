/*
 * Fixes how generation requests are read from JSON, which defaults fill the gaps, what is written
 * back and which error text each bad input gives. Records can arrive as objects or as positional
 * arrays, and from text or from an already parsed value, so the tests check that these routes
 * agree or state where their messages differ. The cases share no state. Texts are compared
 * literally, so renaming or reordering a field shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/inference/records/request.hpp"
#include "kiv/testing/record_cases.hpp"
#include "read_errors.hpp"

namespace kiv::inference {
namespace generate_request_test {

using kiv::json::read;
using kiv::testing::expect_failures;

TEST(GenerateRequest, OnlyPromptTakesEveryDefault) {
  const GenerateRequest r = read<GenerateRequest>(R"({"prompt":"hi"})");
  EXPECT_EQ(r.prompt, "hi");
  EXPECT_FALSE(r.model.has_value());
  // Equality with a default-built record covers the fields that are not checked one by one below.
  EXPECT_EQ(r.params, GenerateParams{});
  EXPECT_EQ(r.params.temperature, 0.7);
  EXPECT_EQ(r.params.top_p, 0.9);
  EXPECT_EQ(r.params.max_tokens.value, 4096u);
  // The 4096 above came from the default, and this flag is what tells it apart from a 4096 that
  // the caller sent.
  EXPECT_FALSE(r.params.max_tokens.given);
  EXPECT_EQ(r.params.thinking, ThinkingMode::auto_);
  EXPECT_EQ(r.params.workload, Workload::interactive);
  EXPECT_EQ(r.params.cache_ttl, CacheTtl::five_minutes);
  EXPECT_FALSE(r.tools || r.images || r.messages || r.response_format || r.intent);
  EXPECT_FALSE(r.cache_control);
  // Same request: an empty params, a params repeating a default, the array form with a null model.
  for (const char* same : {R"({"prompt":"hi","params":{}})", R"({"prompt":"hi","params":{"temperature":0.7}})",
                           R"(["hi",null])", R"({"prompt":"hi","unknown":[1,{}]})"}) {
    // The array form fills fields by position, so ["hi",null] sets the prompt and model and leaves
    // the rest at their defaults. The unknown member is skipped without an error.
    EXPECT_EQ(read<GenerateRequest>(same), r) << same;
    // Reading from a parsed value is a second route and must give the same record as reading from
    // text.
    EXPECT_EQ(kiv::json::from_value<GenerateRequest>(kiv::json::parse(same)), r) << same;
  }
  // Defaults and absent members are written out in full, the latter as null, in a fixed order that
  // is not alphabetical.
  EXPECT_EQ(kiv::json::write(r),
            R"({"prompt":"hi","model":null,"params":{"temperature":0.7,"strict_model":false,"top_p":0.9,"top_k":0,)"
            R"("max_tokens":4096,"stop":[],"budget_tokens":0,"workload":"interactive","tool_choice":null,)"
            R"("parallel_tool_calls":null,"thinking":"auto","cache_ttl":"five_minutes",)"
            R"("estimated_cache_read_input_tokens":0,"estimated_cache_write_input_tokens":0},"context":null,)"
            R"("context_stable_prefix":null,"tools":null,"images":null,"messages":null,"cache_control":false,)"
            R"("response_format":null,"intent":null,"client_ref":null})");
}

TEST(GenerateRequest, MaxTokensRemembersWhetherGiven) {
  // The value equals the default on purpose: presence in the input sets the flag, not a difference
  // in value.
  const auto given = read<GenerateParams>(R"({"max_tokens":4096})");
  EXPECT_TRUE(given.max_tokens.given);
  EXPECT_EQ(given.max_tokens.value, 4096u);
  // max_tokens is the fifth position, after temperature, strict_model, top_p and top_k. Five
  // elements reach it, while the four in the next check stop just short.
  EXPECT_TRUE(read<GenerateParams>(R"([0.7,false,0.9,0,4096])").max_tokens.given);
  EXPECT_FALSE(read<GenerateParams>(R"([0.7,false,0.9,0])").max_tokens.given);
  EXPECT_EQ(read<GenerateParams>(R"({"max_tokens":100})").max_tokens.value, 100u);
  // The flag does not change the written form.
  EXPECT_EQ(kiv::json::write(given), kiv::json::write(GenerateParams{}));
}

TEST(GenerateRequest, MembersRead) {
  // Mixes the looser spellings that are accepted: an integer for a floating-point field,
  // {"on":null} for a plain variant name, and an assistant message without content.
  const GenerateRequest r = read<GenerateRequest>(
      R"({"prompt":"p","model":"m","params":{"temperature":1,"thinking":{"on":null},"workload":"quality",)"
      R"("stop":["\n"],"tool_choice":"auto","parallel_tool_calls":false,"cache_ttl":"one_hour"},)"
      R"("tools":[1,"s",{}],"images":[{"type":"image_url","url":"u"}],)"
      R"("messages":[{"role":"system","content":"s"},{"role":"assistant"}],"cache_control":true,)"
      R"("response_format":{"schema":{},"type":"json_schema"},)"
      R"("intent":{"task":"code","require":["vision",{"tool_use":null}],"prefer_local":true},"client_ref":"c"})");
  EXPECT_EQ(r.params.temperature, 1.0);
  EXPECT_EQ(r.params.thinking, ThinkingMode::on);
  EXPECT_EQ(r.params.workload, Workload::quality);
  EXPECT_EQ(r.params.cache_ttl, CacheTtl::one_hour);
  EXPECT_EQ(r.params.parallel_tool_calls, false);
  ASSERT_TRUE(r.tools.has_value());
  // Tools are kept as raw values, so a number and a string count alongside the object.
  EXPECT_EQ(r.tools->size(), 3u);
  ASSERT_TRUE(r.messages.has_value());
  EXPECT_EQ(r.messages->size(), 2u);
  // std::get throws if another format was chosen. The type tag follows the schema in the input, so
  // it need not come first.
  const auto& fmt = std::get<JsonSchemaFormat>(*r.response_format);
  EXPECT_FALSE(fmt.strict);
  EXPECT_FALSE(fmt.name.has_value());
  EXPECT_EQ(r.intent->task, TaskHint::code);
  // Bare names and the map spelling may be mixed in one list, and the order is kept.
  EXPECT_EQ(r.intent->require, (std::vector<ModelCapability>{ModelCapability::vision, ModelCapability::tool_use}));
  // The object format has no schema, and the extra member is ignored instead of refused.
  EXPECT_TRUE(std::holds_alternative<JsonObjectFormat>(
      read<ResponseFormat>(R"({"type":"json_object","schema":{"a":1}})")));
  // In the array form the tag comes first, followed by schema, strict and name.
  EXPECT_EQ(std::get<JsonSchemaFormat>(read<ResponseFormat>(R"(["json_schema",{"x":1},true,"n"])")).name, "n");
  // Written back and read again, the request is the same.
  EXPECT_EQ(read<GenerateRequest>(kiv::json::write(r)).messages, r.messages);
}

TEST(GenerateRequest, Refusals) {
  // Null is not the same as absent: fields with a default may be left out, but null is refused for
  // them. Variant names are case-sensitive, so "On" fails where "on" is read.
  expect_failures<GenerateParams>({
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_tokens":null})", "invalid type: unit value, expected u64"},
      {R"({"temperature":null})", "invalid type: unit value, expected f64"},
      {R"({"thinking":"On"})", "unknown variant `On`, expected one of `auto`, `on`, `off`"},
      {R"({"workload":"slow"})",
       "unknown variant `slow`, expected one of `interactive`, `batch`, `background`, `local_preferred`, `fastest`, `quality`"},
      {R"({"cache_ttl":"forever"})", "unknown variant `forever`, expected `five_minutes` or `one_hour`"},
      {R"({"stop":"x"})", "invalid type: string \"x\", expected a sequence"},
  });
  // Positional input must reach the model, so ["hi"] fails although ["hi",null] is accepted above.
  // For a tagged format the reported length leaves out the tag, which is why ["json_schema"]
  // counts as 0 of 3. The role decides whether content is needed: a user message without it is
  // refused.
  expect_failures<GenerateRequest>({
      {R"({"model":"m"})", "missing field `prompt`"},
      {R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt`", true},
      {R"(["hi"])", "invalid length 1, expected struct GenerateRequest with 12 elements"},
      {R"({"prompt":"p","params":null})", "invalid type: unit value, expected struct GenerateParams"},
      {R"({"prompt":"p","cache_control":null})", "invalid type: unit value, expected a boolean"},
      {R"({"prompt":"p","intent":{"require":null}})", "invalid type: unit value, expected a sequence"},
      {R"({"prompt":"p","intent":{"task":"write"}})",
       "unknown variant `write`, expected one of `chat`, `classify`, `reasoning`, `code`"},
      {R"({"prompt":"p","response_format":{"type":"json_schema"}})", "missing field `schema`"},
      {R"({"prompt":"p","response_format":{"type":"xml"}})",
       "unknown variant `xml`, expected `json_schema` or `json_object`"},
      {R"({"prompt":"p","response_format":{"strict":true}})", "missing field `type`"},
      {R"({"prompt":"p","response_format":"json_object"})",
       "invalid type: string \"json_object\", expected internally tagged enum ResponseFormat"},
      {R"({"prompt":"p","response_format":["json_object",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"prompt":"p","response_format":["json_schema"]})",
       "invalid length 0, expected struct variant ResponseFormat::JsonSchema with 3 elements"},
      {R"({"prompt":"p","messages":[{"role":"user"}]})", "missing field `content`"},
  });
  // The record has 12 fields, and the trailing 1 makes a thirteenth element.
  EXPECT_EQ(testing::message_from_value<GenerateRequest>(R"(["p",null,{},null,null,null,null,null,false,null,null,null,1])"),
            "invalid length 13, expected fewer elements in array");
  // Enumerations read from a parsed value; from text the reader reports the
  // syntax it expected instead.
  EXPECT_EQ(testing::message_from_value<GenerateParams>(R"({"thinking":1})"),
            "invalid type: integer `1`, expected string or map");
  // A variant spelled as a map must have exactly one key, even if each key alone would be valid.
  EXPECT_EQ(testing::message_from_value<GenerateParams>(R"({"thinking":{"on":null,"off":null}})"),
            "invalid value: map, expected map with a single key");
  // The same input read from text stops at the syntax level and gets the shorter message.
  EXPECT_EQ(testing::message_from_text<GenerateParams>(R"({"thinking":{"on":null,"off":null}})"), "expected value");
}

}  // namespace
}  // namespace kiv::inference
