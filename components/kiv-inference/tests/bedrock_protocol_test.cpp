#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/bedrock.hpp"
#include "protocol_fixtures.hpp"

namespace kiv::inference {
namespace bedrock_protocol_test {

using testing::blocks;
using testing::compact;
using testing::conversation;
using testing::describe;
using testing::messages_text;
using testing::values;

const ProtocolHandler& handler() { return bedrock_handler(); }

TEST(Bedrock, Bodies) {
  ProviderRequest r;
  r.model = "anthropic.claude-3";
  r.max_tokens = 10;
  r.temperature = 0.5;
  r.system = "  \t";
  r.tools = handler().build_tools(values(R"([{"name":"f","description":"F","parameters":{"type":"object"}}])"));
  r.response_format = JsonObjectFormat{};
  r.thinking_budget = 9000;
  r.stream = true;
  r.parallel_tool_calls = true;
  const std::string tools = R"("tools":[{"toolSpec":{"description":"F","inputSchema":{"json":{"type":"object"}},"name":"f"}}])";
  struct Case {
    std::optional<std::string> choice;
    std::string tool_config;
  } cases[] = {
      {std::nullopt, R"({"toolChoice":{"auto":{}},)" + tools + "}"},
      {"auto", R"({"toolChoice":{"auto":{}},)" + tools + "}"},
      {"required", R"({"toolChoice":{"any":{}},)" + tools + "}"},
      {"any", R"({"toolChoice":{"any":{}},)" + tools + "}"},
      {"f", R"({"toolChoice":{"tool":{"name":"f"}},)" + tools + "}"},
      {"none", "{" + tools + "}"},
  };
  for (const auto& c : cases) {
    r.tool_choice = c.choice;
    EXPECT_EQ(compact(handler().build_body(r)),
              R"({"inferenceConfig":{"maxTokens":10,"temperature":0.5},"messages":[],"toolConfig":)" + c.tool_config + "}");
  }
  ProviderRequest plain;
  plain.max_tokens = 7;
  plain.system = " S ";
  plain.tool_choice = "f";
  plain.messages = values(R"([{"role":"user","content":[{"text":"q"}]}])");
  EXPECT_EQ(compact(handler().build_body(plain)),
            R"({"inferenceConfig":{"maxTokens":7},"messages":[{"content":[{"text":"q"}],"role":"user"}],"system":[{"text":" S "}]})");
  EXPECT_EQ(handler().build_headers("unused"), (HeaderPairs{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(handler().parse_stream_event("", R"({"contentBlockDelta":{"delta":{"text":"x"}}})").empty());
}

TEST(Bedrock, Messages) {
  const auto convo = conversation(R"([
    {"role":"system","content":"a"},
    {"role":"user","content":"u"},
    {"role":"user_multimodal","content":[{"type":"text","text":"t"},{"type":"image_base64","data":"QQ","media_type":"image/webp"},
      {"type":"image_base64","data":"QQ","media_type":"png"},{"type":"image_url","url":"http://u"}]},
    {"role":"assistant","content":"c","tool_calls":[{"id":"x","name":"f","arguments":{"k":1}},{"name":"g","arguments":{}}],
     "thinking":[{"text":"r"}]},
    {"role":"assistant","content":""},
    {"role":"tool_result","tool_use_id":"t1","content":"r1"},
    {"role":"provider_output_items","protocol":"openai-responses","items":[{}]},
    {"role":"system","content":"b"}
  ])");
  const auto built = handler().build_messages(convo, "ignored", std::nullopt, {});
  EXPECT_EQ(messages_text(built),
            R"([{"content":[{"text":"u"}],"role":"user"},)"
            R"({"content":[{"text":"t"},{"image":{"format":"webp","source":{"bytes":"QQ"}}},{"image":{"format":"png","source":{"bytes":"QQ"}}},)"
            R"({"text":"[image: http://u]"}],"role":"user"},)"
            R"({"content":[{"text":"c"},{"toolUse":{"input":{"k":1},"name":"f","toolUseId":"x"}},)"
            R"({"toolUse":{"input":{},"name":"g","toolUseId":"call_1"}}],"role":"assistant"},)"
            R"({"content":[],"role":"assistant"},)"
            R"({"content":[{"toolResult":{"content":[{"text":"r1"}],"toolUseId":"t1"}}],"role":"user"}])");
  EXPECT_EQ(built.value().system, "a\nb");
  EXPECT_EQ(handler().build_messages(convo, "", std::string(), {}).value().system, "\na\nb");

  const auto empty = handler().build_messages({}, "p", std::string("s"), blocks(R"([{"type":"text","text":"x"}])"));
  EXPECT_EQ(messages_text(empty), R"([{"content":[{"text":"p"},{"text":"x"}],"role":"user"}])");
  EXPECT_EQ(empty.value().system, "s");
}

TEST(Bedrock, ParsesReplies) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"output":{"message":{"content":[{"text":"A"},{"text":"B"},{"toolUse":{"toolUseId":"tu","name":"f","input":{"a":1}}},)"
       R"({"toolUse":{"name":"","input":{}}},{"toolUse":{"name":"g","input":"x"}}]}},)"
       R"("usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3},"stopReason":"tool_use"})",
       R"(text=AB;calls=[{"arguments":{"a":1},"id":"tu","name":"f"},{"arguments":{},"name":"g"}];usage=1/2/3/0/0;)"
       R"(finish=tool_use;thinking=[];items=[])"},
      {R"({"stopReason":"content_filtered"})", "error: inference failed: Bedrock returned no content (stopReason: content_filtered)"},
      {R"({"output":{"message":{"content":[]}},"stopReason":"guardrail_intervened"})",
       "error: inference failed: Bedrock returned no content (stopReason: guardrail_intervened)"},
      {R"({"stopReason":"max_tokens"})", "text=;calls=[];usage=none;finish=max_tokens;thinking=[];items=[]"},
      {R"({"output":{"message":{"content":[{"text":"ok"}]}},"stopReason":"content_filtered"})",
       "text=ok;calls=[];usage=none;finish=content_filtered;thinking=[];items=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(handler().parse_response(c.body)), c.expected) << c.body;
  EXPECT_TRUE(describe(handler().parse_response("nope")).starts_with("error: inference failed: parse response: "));
}

TEST(Bedrock, PathSegmentEncoding) {
  EXPECT_EQ(encode_path_segment("anthropic.claude-3:0/v~1 %x_Z9"), "anthropic.claude-3%3A0%2Fv~1%20%25x_Z9");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(Bedrock, CredentialsFromLookup) {
  auto from = [](std::map<std::string, std::string> env) {
    return aws_credentials_from_env([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(from({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}}), (AwsCredentials{"A", "S", std::nullopt}));
  EXPECT_EQ(from({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", ""}}),
            (AwsCredentials{"A", "S", std::nullopt}));
  EXPECT_EQ(from({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}}),
            (AwsCredentials{"A", "S", "T"}));
  EXPECT_EQ(from({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "S"}}), std::nullopt);
  EXPECT_EQ(from({{"AWS_ACCESS_KEY_ID", "A"}}), std::nullopt);
}

// The AWS Signature Version 4 test suite (credential AKIDEXAMPLE, us-east-1, service "service",
// 20150830T123600Z): get-vanilla, post-vanilla and post-sts-token/post-sts-header-before.
SigV4Request suite_request(std::string method) {
  SigV4Request r;
  r.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  r.region = "us-east-1";
  r.service = "service";
  r.method = std::move(method);
  r.path = "/";
  r.headers = {{"host", "example.amazonaws.com"}};
  r.amz_date = "20150830T123600Z";
  r.date_stamp = "20150830";
  return r;
}

constexpr std::string_view kSuiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7"
    "mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d"
    "+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

TEST(SigV4, PublishedTestVectors) {
  const std::string scope = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, ";
  const auto get = suite_request("GET");
  EXPECT_EQ(sigv4_canonical_request(get),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sign_aws_sigv4(get),
            (HeaderPairs{{"host", "example.amazonaws.com"},
                         {"x-amz-date", "20150830T123600Z"},
                         {"authorization", scope + "SignedHeaders=host;x-amz-date, "
                                                   "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"}}));
  EXPECT_EQ(sign_aws_sigv4(suite_request("POST")).back().second,
            scope + "SignedHeaders=host;x-amz-date, Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b");

  auto sts = suite_request("POST");
  sts.credentials.session_token = std::string(kSuiteToken);
  EXPECT_EQ(sign_aws_sigv4(sts),
            (HeaderPairs{{"host", "example.amazonaws.com"},
                         {"x-amz-date", "20150830T123600Z"},
                         {"x-amz-security-token", std::string(kSuiteToken)},
                         {"authorization", scope + "SignedHeaders=host;x-amz-date;x-amz-security-token, "
                                                   "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"}}));
}

TEST(SigV4, ConverseRequestShape) {
  SigV4Request r;
  r.credentials = {"AKID", "secret", std::nullopt};
  r.region = "us-west-2";
  r.service = "bedrock";
  r.method = "POST";
  r.path = "/model/" + encode_path_segment("anthropic.claude-3:0") + "/converse";
  r.headers = {{"host", "bedrock-runtime.us-west-2.amazonaws.com"}, {"Content-Type", "  application/json  "}};
  r.body = R"({"messages":[]})";
  r.amz_date = "20260101T000000Z";
  r.date_stamp = "20260101";
  const std::string canonical = sigv4_canonical_request(r);
  EXPECT_TRUE(canonical.starts_with("POST\n/model/anthropic.claude-3%253A0/converse\n\n"
                                    "content-type:application/json\nhost:bedrock-runtime.us-west-2.amazonaws.com\n"
                                    "x-amz-date:20260101T000000Z\n\ncontent-type;host;x-amz-date\n"))
      << canonical;
  auto headers = sign_aws_sigv4(r);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], r.headers[0]);
  EXPECT_EQ(headers[1], r.headers[1]) << "given pairs are returned unchanged";
  EXPECT_EQ(headers[2].first, "x-amz-date");
  EXPECT_NE(headers[3].second.find("/20260101/us-west-2/bedrock/aws4_request, SignedHeaders=content-type;host;x-amz-date, "),
            std::string::npos);

  r.credentials.session_token = "tok";
  headers = sign_aws_sigv4(r);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"x-amz-security-token", "tok"}));
  EXPECT_NE(headers[4].second.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "), std::string::npos);

  // A secret longer than the HMAC block is hashed first, and the body bytes are what is signed.
  r.credentials.secret_access_key = std::string(200, 's');
  const auto long_secret = sign_aws_sigv4(r).back().second;
  r.body += " ";
  EXPECT_NE(sign_aws_sigv4(r).back().second, long_secret);
}

}  // namespace
}  // namespace kiv::inference
