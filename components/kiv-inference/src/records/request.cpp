// Record descriptions of the generate request.
#include "kiv/inference/records/request.hpp"

#include "kiv/json/record.hpp"

namespace kiv::inference {

// The enumerator is auto_ because auto is a C++ keyword; the JSON form is plain "auto".
KIV_JSON_DEFINE_ENUM(ThinkingMode, "ThinkingMode",
                     {ThinkingMode::auto_, "auto"}, {ThinkingMode::on, "on"}, {ThinkingMode::off, "off"});
KIV_JSON_DEFINE_ENUM(CacheTtl, "CacheTtl",
                     {CacheTtl::five_minutes, "five_minutes"}, {CacheTtl::one_hour, "one_hour"});
// The JSON strings are the contract with callers. A string that is not listed here has no
// enumerator to map to, so a new workload needs an entry in this table as well as in the enum.
KIV_JSON_DEFINE_ENUM(Workload, "Workload",
                     {Workload::interactive, "interactive"},
                     {Workload::batch, "batch"},
                     {Workload::background, "background"},
                     {Workload::local_preferred, "local_preferred"},
                     {Workload::fastest, "fastest"},
                     {Workload::quality, "quality"});
KIV_JSON_DEFINE_ENUM(TaskHint, "TaskHint",
                     {TaskHint::chat, "chat"},
                     {TaskHint::classify, "classify"},
                     {TaskHint::reasoning, "reasoning"},
                     {TaskHint::code, "code"});

// Reads a bare number into the record and notes that the caller stated it, so an explicit limit
// can be told apart from a default of the same size. The flag is set after the read, so a value
// that fails to read does not count as given.
void kiv_json_read(::kiv::json::Reader& r, MaxTokens& v) {
  kiv::json::read_into(r, v.value);
  v.given = true;
}

// Writes only the number, not the flag. As max_tokens has no skip rule, a default limit is written
// too, and reading that JSON back marks it as given.
void kiv_json_write(::kiv::json::Writer& w, const MaxTokens& v) { w.u64(v.value); }

// Defaults apply member by member: {"temperature":0} keeps the stated 0 and still gets top_p 0.9,
// the interactive workload, automatic thinking and a five minute cache. The members with
// or_default() start from their type's default value.
KIV_JSON_DEFINE(GenerateParams, "GenerateParams",
                field("temperature", &GenerateParams::temperature).default_value(0.7),
                field("strict_model", &GenerateParams::strict_model).or_default(),
                field("top_p", &GenerateParams::top_p).default_value(0.9),
                field("top_k", &GenerateParams::top_k).or_default(),
                field("max_tokens", &GenerateParams::max_tokens).or_default(),
                field("stop", &GenerateParams::stop).or_default(),
                field("budget_tokens", &GenerateParams::budget_tokens).or_default(),
                field("workload", &GenerateParams::workload).default_value(Workload::interactive),
                field("tool_choice", &GenerateParams::tool_choice).or_default(),
                field("parallel_tool_calls", &GenerateParams::parallel_tool_calls).or_default(),
                field("thinking", &GenerateParams::thinking).default_value(ThinkingMode::auto_),
                field("cache_ttl", &GenerateParams::cache_ttl).default_value(CacheTtl::five_minutes),
                field("estimated_cache_read_input_tokens", &GenerateParams::estimated_cache_read_input_tokens)
                    .or_default(),
                field("estimated_cache_write_input_tokens", &GenerateParams::estimated_cache_write_input_tokens)
                    .or_default());

// No member is required, so {} is a valid hint that states no wish.
KIV_JSON_DEFINE(IntentHint, "IntentHint",
                field("task", &IntentHint::task).or_default(),
                field("require", &IntentHint::require).or_default(),
                field("exclude_models", &IntentHint::exclude_models).or_default(),
                field("prefer_local", &IntentHint::prefer_local).or_default(),
                field("prefer_fast", &IntentHint::prefer_fast).or_default(),
                field("prefer_quality", &IntentHint::prefer_quality).or_default(),
                field("high_stakes", &IntentHint::high_stakes).or_default(),
                field("require_ready", &IntentHint::require_ready).or_default());

// The schema has no default, so choosing "json_schema" without one is a reading error, while
// strict and name may be missing.
KIV_JSON_DEFINE(JsonSchemaFormat, "JsonSchemaFormat",
                field("schema", &JsonSchemaFormat::schema),
                field("strict", &JsonSchemaFormat::strict).or_default(),
                field("name", &JsonSchemaFormat::name).or_default());
// Has no members of its own; the tag alone carries the choice, as in {"type":"json_object"}.
KIV_JSON_DEFINE(JsonObjectFormat, "JsonObjectFormat");
KIV_JSON_DEFINE_TAGGED(ResponseFormat, "ResponseFormat", "type",
                       variant<JsonSchemaFormat>("json_schema", "JsonSchema"),
                       variant<JsonObjectFormat>("json_object", "JsonObject"));

// Prompt and model are the two members without a default, and giving messages does not change that
// for the prompt. A missing params object takes the default of GenerateParams as a whole and does
// not pass through its field list, so the defaults named there should agree with the record's own
// initial values.
KIV_JSON_DEFINE(GenerateRequest, "GenerateRequest",
                field("prompt", &GenerateRequest::prompt),
                field("model", &GenerateRequest::model),
                field("params", &GenerateRequest::params).or_default(),
                field("context", &GenerateRequest::context).or_default(),
                field("context_stable_prefix", &GenerateRequest::context_stable_prefix).or_default(),
                field("tools", &GenerateRequest::tools).or_default(),
                field("images", &GenerateRequest::images).or_default(),
                field("messages", &GenerateRequest::messages).or_default(),
                field("cache_control", &GenerateRequest::cache_control).or_default(),
                field("response_format", &GenerateRequest::response_format).or_default(),
                field("intent", &GenerateRequest::intent).or_default(),
                field("client_ref", &GenerateRequest::client_ref).or_default());

}  // namespace kiv::inference
