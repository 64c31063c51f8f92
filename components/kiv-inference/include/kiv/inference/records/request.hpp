// GenerateRequest: one text-generation request (prompt, optional model,
// sampling and budget parameters, context, tools, images, chat history, routing
// hints, structured-output request, caching switch, caller reference).
//
// Every record here is read from a JSON object (keys exact, unknown keys
// skipped, a key given twice refused when read from text, defaults for absent
// keys, null only for "or null" members) or from an array of its fields in
// declaration order; enumerations from "name" or {"name": null}. The service
// reports a failure as "bad params: {}" with the reader's message.
//
// `GenerateParams::max_tokens` also remembers whether the request gave it, so
// the generate path can tell an explicit limit from the default 4096; this
// does not change the JSON form. The writer (used by tools and benchmarks)
// writes every member in order, absent ones as null.
//
// Plain values; safe to copy and to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/inference/records/chat.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

enum class ThinkingMode { auto_, on, off };
enum class CacheTtl { five_minutes, one_hour };
enum class Workload { interactive, batch, background, local_preferred, fastest, quality };
enum class TaskHint { chat, classify, reasoning, code };
KIV_JSON_DECLARE(ThinkingMode);
KIV_JSON_DECLARE(CacheTtl);
KIV_JSON_DECLARE(Workload);
KIV_JSON_DECLARE(TaskHint);

inline constexpr std::uint64_t kDefaultMaxTokens = 4096;

// The output token limit and whether the request gave it.
struct MaxTokens {
  std::uint64_t value = kDefaultMaxTokens;
  bool given = false;  // read from the request (even when it equals the default)

  bool operator==(const MaxTokens&) const = default;
};
void kiv_json_read(::kiv::json::Reader& r, MaxTokens& v);
void kiv_json_write(::kiv::json::Writer& w, const MaxTokens& v);

struct GenerateParams {
  double temperature = 0.7;
  bool strict_model = false;
  double top_p = 0.9;
  std::uint64_t top_k = 0;
  MaxTokens max_tokens;
  std::vector<std::string> stop;
  std::uint64_t budget_tokens = 0;  // 0: not set
  Workload workload = Workload::interactive;
  std::optional<std::string> tool_choice;
  std::optional<bool> parallel_tool_calls;
  ThinkingMode thinking = ThinkingMode::auto_;
  CacheTtl cache_ttl = CacheTtl::five_minutes;
  std::uint64_t estimated_cache_read_input_tokens = 0;
  std::uint64_t estimated_cache_write_input_tokens = 0;

  bool operator==(const GenerateParams&) const = default;
};
KIV_JSON_DECLARE(GenerateParams);

struct IntentHint {
  std::optional<TaskHint> task;
  std::vector<ModelCapability> require;
  std::vector<std::string> exclude_models;
  bool prefer_local = false;
  bool prefer_fast = false;
  bool prefer_quality = false;
  bool high_stakes = false;
  bool require_ready = false;

  bool operator==(const IntentHint&) const = default;
};
KIV_JSON_DECLARE(IntentHint);

struct JsonSchemaFormat {
  kiv::json::Value schema;
  bool strict = false;
  std::optional<std::string> name;
  bool operator==(const JsonSchemaFormat&) const = default;
};
struct JsonObjectFormat {
  bool operator==(const JsonObjectFormat&) const = default;
};
using ResponseFormat = std::variant<JsonSchemaFormat, JsonObjectFormat>;
KIV_JSON_DECLARE(JsonSchemaFormat);
KIV_JSON_DECLARE(JsonObjectFormat);
KIV_JSON_DECLARE(ResponseFormat);

struct GenerateRequest {
  std::string prompt;
  std::optional<std::string> model;
  GenerateParams params;
  std::optional<std::string> context;
  std::optional<std::string> context_stable_prefix;
  std::optional<std::vector<kiv::json::Value>> tools;  // kept as given
  std::optional<std::vector<ContentBlock>> images;
  std::optional<std::vector<Message>> messages;
  bool cache_control = false;
  std::optional<ResponseFormat> response_format;
  std::optional<IntentHint> intent;
  std::optional<std::string> client_ref;

  bool operator==(const GenerateRequest&) const = default;
};
KIV_JSON_DECLARE(GenerateRequest);

}  // namespace kiv::inference
