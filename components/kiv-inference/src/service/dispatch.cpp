// The service request dispatcher (one handler per request name), the engine's view of the
// service and the request token estimate.
#include <array>
#include <cmath>
#include <filesystem>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/records/embed_request.hpp"
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/search_records.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/json/record.hpp"
#include "kiv/inference/runner/inference_runner.hpp"
#include "records/request_params.hpp"

namespace kiv::inference {

namespace {

// A record that cannot be written as JSON is rethrown as an InferenceError, because serve_request
// catches only that type and turns it into a failed reply; a json::Error would pass straight
// through it.
template <class Record>
json::Value serialize_result(const Record& record) {
  try {
    return json::to_value(record);
  } catch (const json::Error& e) {
    throw InferenceError::inference_failed(std::string("serialize result: ") + e.what());
  }
}

// Walks the text one encoded character at a time and stops at the first that is not white space,
// so empty text is blank. A cut-off multi-byte sequence at the end matches no branch and makes the
// text not blank. serve_infer uses the result to decide on a second call.
bool blank(std::string_view text) {
  // Unicode white space: ASCII blanks, NEL, NBSP and the U+2000 block are the ones met in replies.
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
    } else if (text.substr(i, 2) == "\xc2\x85" || text.substr(i, 2) == "\xc2\xa0") {
      // The i + 2 bound is tested before the third byte is read. Third bytes up to 0x8a cover
      // U+2000 to U+200A, and the other three are U+2028, U+2029 and U+202F; the zero-width space
      // U+200B ends in 0x8b and so counts as text.
      i += 2;
    } else if (text.substr(i, 2) == "\xe2\x80" && i + 2 < text.size() &&
               (static_cast<unsigned char>(text[i + 2]) <= 0x8a || text[i + 2] == '\xa8' || text[i + 2] == '\xa9' ||
                text[i + 2] == '\xaf')) {
      // The other three-byte blanks are U+3000 and U+205F.
      i += 3;
    } else if (text.substr(i, 3) == "\xe3\x80\x80" || text.substr(i, 3) == "\xe2\x81\x9f") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Builds the reply of "infer". The keys tool_calls and usage appear only when the result has them,
// so a reader must accept their absence; text, model_used and latency_ms are present in every
// reply.
json::Value infer_answer(const InferenceResult& result) {
  json::Object out;
  out.emplace("text", json::Value(result.text));
  if (!result.tool_calls.empty()) {
    try {
      out.emplace("tool_calls", tool_calls_to_value(result.tool_calls));
    } catch (const json::Error&) {
      // The conversion throws before its emplace runs, so the key is still free here. The reply
      // then carries an empty value under tool_calls, which still tells the caller that calls were
      // made, and the text is not lost.
      out.emplace("tool_calls", json::Value());
    }
  }
  if (result.usage) {
    out.emplace("usage", json::Value::object({{"prompt_tokens", json::Value(result.usage->input_tokens)},
                                              {"completion_tokens", json::Value(result.usage->output_tokens)}}));
  }
  out.emplace("model_used", json::Value(result.model_used));
  out.emplace("latency_ms", json::Value(result.latency_ms));
  return json::Value(std::move(out));
}

// The instrumented entry of generate: with INFO enabled for kiv_inference, the call runs inside
// the span "inference.generate" (max_tokens at creation; the model, latency_ms and, when the
// answer carried usage, prompt_tokens and completion_tokens recorded on it when the call ends).
boost::asio::awaitable<InferenceResult> traced_generate(InferenceService& service, GenerateRequest request) {
  // The span reads max_tokens before the request is moved away below. It is the request's own
  // value: generate applies a model's default budget later, to its own copy. When generate throws,
  // the span ends without the fields recorded after the await.
  base::diag::Span span(base::diag::Span::Detached{}, "kiv_inference", "inference.generate",
                        {{"max_tokens", request.params.max_tokens.value}});
  auto run = service.generate(std::move(request));
  InferenceResult result = co_await std::move(run);
  if (result.usage) {
    span.record({{"model", result.model_used},
                 {"latency_ms", result.latency_ms},
                 {"prompt_tokens", result.usage->input_tokens},
                 {"completion_tokens", result.usage->output_tokens}});
  } else {
    span.record({{"model", result.model_used}, {"latency_ms", result.latency_ms}});
  }
  co_return result;
}

// Without a listener the call is generate's own (no coroutine of its own in between).
boost::asio::awaitable<InferenceResult> instrumented_generate(InferenceService& service, GenerateRequest request) {
  // This is a plain function that hands back an awaitable, so the listener check happens at the
  // call and not at the await. Both paths take the request by value, so nothing refers to this
  // function's parameter afterwards.
  if (!base::diag::enabled(base::diag::Level::info, "kiv_inference")) return service.generate(std::move(request));
  return traced_generate(service, std::move(request));
}

// The body starts only when the awaitable is awaited, and params is held by reference, so the
// caller must keep it alive until then. The same holds for the other handlers here.
boost::asio::awaitable<json::Value> serve_infer(InferenceService& service, const json::Value& params) {
  GenerateRequest request = decode_params<GenerateRequest>(params);
  // An explicit thinking mode gets exactly one call, and its answer is returned even when it is
  // blank.
  if (request.params.thinking != ThinkingMode::auto_) {
    auto only_call = instrumented_generate(service, std::move(request));
    InferenceResult result = co_await std::move(only_call);
    co_return infer_answer(result);
  }
  // Automatic thinking: a blank answer without tool calls is asked again with thinking off.
  auto first_call = instrumented_generate(service, request);
  // The first call was given a copy of the request, because the original is needed again for the
  // second one.
  InferenceResult first = co_await std::move(first_call);
  // A blank text with tool calls is a complete answer: the model chose to act and not to speak, so
  // it is not asked again.
  if (!blank(first.text) || !first.tool_calls.empty()) co_return infer_answer(first);

  request.params.thinking = ThinkingMode::off;
  std::optional<InferenceResult> second;
  // The second call is only an attempt to improve on a call that succeeded, so its InferenceError
  // is dropped and the first answer stands. Other exception types still propagate.
  try {
    auto second_call = instrumented_generate(service, std::move(request));
    second = co_await std::move(second_call);
  } catch (const InferenceError&) {
    co_return infer_answer(first);
  }
  // The second answer replaces the first only if it has text or tool calls. The usage and
  // latency_ms in the reply belong to the returned call alone, not to the sum of both.
  if (blank(second->text) && second->tool_calls.empty()) co_return infer_answer(first);
  co_return infer_answer(*second);
}

// Ends a media request with an error in every case: no candidate is run here. With candidates a
// and b the loop overwrites the error, so the message names b, the last one; with no candidates
// the text in none is thrown. The selection points into snapshot, which the caller keeps in its
// frame.
template <class Request>
[[noreturn]] void fail_media_candidates(InferenceService& service, const UnifiedRegistry& snapshot,
                                        const Request& request, ModelCapability capability,
                                        std::string_view not_implemented, std::string_view none) {
  ModelSelectionContext selection;
  selection.registry = &snapshot;
  selection.default_models = service.config().default_models;
  const std::vector<ModelSchema> candidates = select_model_for_capability_request(selection, capability, request.model);
  std::optional<InferenceError> last;
  for (const ModelSchema& candidate : candidates) {
    last = InferenceError::inference_failed(std::string(not_implemented) + candidate.id);
  }
  if (last) throw *last;
  throw InferenceError::inference_failed(std::string(none));
}

// ---- The requests, one handler each ----------------------------------------------------------

boost::asio::awaitable<json::Value> serve_embed(InferenceService& service, const json::Value& params) {
  auto run = run_embedding_request(service, decode_params<EmbedRequest>(params));
  co_return co_await std::move(run);
}

boost::asio::awaitable<json::Value> serve_classify(InferenceService& service, const json::Value& params) {
  auto run = run_classification_request(service, decode_params<ClassifyRequest>(params));
  co_return co_await std::move(run);
}

boost::asio::awaitable<json::Value> serve_search(InferenceService& service, const json::Value& params) {
  const SearchRequest request = decode_params<SearchRequest>(params);
  // The shared_ptr in this frame keeps the web services alive across the await, even if the
  // service lets go of its own pointer meanwhile. serve_web_fetch and the speech handlers hold
  // theirs for the same reason.
  const std::shared_ptr<const WebServices> web = service.web_services();
  auto run = web_search(request.query, request.max_results, *web);
  WebResult<SearchResponse> result = co_await std::move(run);
  // web_search reports failure in its result, not by throwing, so the error is turned into an
  // InferenceError here; value() is read only after this check.
  if (!result.ok()) throw InferenceError::inference_failed("search: " + result.error().display());
  co_return serialize_result(result.value());
}

boost::asio::awaitable<json::Value> serve_web_fetch(InferenceService& service, const json::Value& params) {
  const FetchRequest request = decode_params<FetchRequest>(params);
  const std::shared_ptr<const WebServices> web = service.web_services();
  auto run = fetch_page(request.url, *web);
  WebResult<FetchResponse> result = co_await std::move(run);
  if (!result.ok()) throw InferenceError::inference_failed("web_fetch: " + result.error().display());
  co_return serialize_result(result.value());
}

boost::asio::awaitable<json::Value> serve_synthesize(InferenceService& service, const json::Value& params) {
  const std::shared_ptr<const SpeechServices> speech = service.speech_services();
  auto run = dispatch_synthesize(*speech, params);
  co_return co_await std::move(run);
}

boost::asio::awaitable<json::Value> serve_transcribe(InferenceService& service, const json::Value& params) {
  const std::shared_ptr<const SpeechServices> speech = service.speech_services();
  auto run = dispatch_transcribe(*speech, params);
  co_return co_await std::move(run);
}

boost::asio::awaitable<json::Value> serve_generate_image(InferenceService& service, const json::Value& params) {
  const auto request = decode_params<GenerateImageRequest>(params);
  const UnifiedRegistry snapshot = co_await service.registry_snapshot_async();
  fail_media_candidates(service, snapshot, request, ModelCapability::image_generation,
                        "image generation not implemented for model source: ", "no image generation models available");
  co_return json::Value();
}

boost::asio::awaitable<json::Value> serve_generate_video(InferenceService& service, const json::Value& params) {
  const auto request = decode_params<GenerateVideoRequest>(params);
  // Validation comes before the registry snapshot, so a malformed request fails with its own
  // message and not with one about models.
  if (auto problem = validate_video_request(request)) {
    throw InferenceError::inference_failed("invalid GenerateVideoRequest: " + *problem);
  }
  const UnifiedRegistry snapshot = co_await service.registry_snapshot_async();
  fail_media_candidates(service, snapshot, request, ModelCapability::video_generation,
                        "video generation not implemented for model source: ", "no video generation models available");
  co_return json::Value();
}

// The dispatcher's table: the handler `serve_<name>` of each request of the inference contract
// (`KIV_INFERENCE_REQUESTS`), in its order.
struct RequestRow {
  std::string_view name;
  boost::asio::awaitable<json::Value> (*serve)(InferenceService& service, const json::Value& params);
};

// An entry named infer becomes RequestRow{"infer", &serve_infer}. The name on the wire and the
// handler thus cannot drift apart, and a contract entry without a serve_ function does not
// compile. The builtin column is not used here.
#define KIV_INFERENCE_REQUEST_ROW(name, builtin) RequestRow{#name, &serve_##name},
constexpr auto kRequests = std::to_array<RequestRow>({KIV_INFERENCE_REQUESTS(KIV_INFERENCE_REQUEST_ROW)});
#undef KIV_INFERENCE_REQUEST_ROW

// Maps the service's error kinds to the engine's one by one. The switch has no default; a value
// outside the listed ones falls through to the return below and counts as inference_failed.
engine::InferenceFailureKind failure_kind(InferenceError::Kind kind) noexcept {
  using K = InferenceError::Kind;
  using F = engine::InferenceFailureKind;
  switch (kind) {
    case K::model_not_found: return F::model_not_found;
    case K::download_failed: return F::download_failed;
    case K::inference_failed: return F::inference_failed;
    case K::transient_remote: return F::transient_remote;
    case K::mode_not_implemented: return F::mode_not_implemented;
    case K::account_rejected: return F::account_rejected;
    case K::tokenization: return F::tokenization;
    case K::device: return F::device;
    case K::io: return F::io;
  }
  return F::inference_failed;
}

// The name is taken as an owned string because the body runs only when awaited, by which time a
// view could dangle. The co_return after the throw is never reached, but it makes this function a
// coroutine; without it the error would be thrown at the call.
boost::asio::awaitable<json::Value> fail_unknown_tool(std::string tool) {
  throw InferenceError::inference_failed("unknown inference tool: " + base::utf8::excerpt(tool));
  co_return json::Value();
}

}  // namespace

// The handler's own coroutine is the request (no frame in between); an unknown name fails when
// awaited, as any request does.
boost::asio::awaitable<json::Value> InferenceService::dispatch(std::string_view tool, const json::Value& params) {
  // Names are compared exactly, case included. The handler receives params by reference and runs
  // later, so params must outlive the returned awaitable.
  for (const RequestRow& row : kRequests) {
    if (row.name == tool) return row.serve(*this, params);
  }
  return fail_unknown_tool(std::string(tool));
}

boost::asio::awaitable<json::Value> dispatch_service_request(InferenceService& service, std::string_view tool,
                                                             const json::Value& params) {
  return service.dispatch(tool, params);
}

// Turns an InferenceError into a reply with both the display text and a classified failure (kind
// and status), so the engine need not parse the text. Exceptions of other types are not caught and
// reach the awaiting caller.
boost::asio::awaitable<engine::InferenceReply> EngineInferenceService::serve_request(std::string_view kind,
                                                                                     const json::Value& parameters) {
  std::optional<InferenceError> failure;
  try {
    auto run = service_->dispatch(kind, parameters);
    json::Value answer = co_await std::move(run);
    co_return engine::InferenceReply{engine::ToolOutcome::success(std::move(answer)), std::nullopt};
  } catch (const InferenceError& e) {
    failure = e;
  }
  co_return engine::InferenceReply{engine::ToolOutcome::failure(failure->display()),
                                   engine::InferenceFailure{failure_kind(failure->kind()), failure->status()}};
}

// Same call for callers that need only the outcome; the failure's kind and status are dropped.
boost::asio::awaitable<engine::ToolOutcome> EngineInferenceService::dispatch_service_request(
    std::string_view kind, const json::Value& parameters) {
  auto run = serve_request(kind, parameters);
  engine::InferenceReply reply = co_await std::move(run);
  co_return std::move(reply.outcome);
}

// ---- Request token estimate -------------------------------------------------------------------

namespace {

// Charged per image and also per sampled video frame in frame_rule.
constexpr std::uint64_t kImageTokens = 258;
constexpr std::uint64_t kAudioFallback = 1920;
constexpr std::uint64_t kVideoPerSecond = 263;
// Used when a video's length cannot be derived from its size: for a URL, or a file whose size
// cannot be read.
constexpr std::uint64_t kAssumedVideoSeconds = 60;

// Rounds up, so 0 bytes give 0, 1 to 4 give 1 and 5 give 2.
std::uint64_t ceil_div4(std::uint64_t n) { return (n + 3) / 4; }

// Video cost by what the caller fixed. For 10 seconds: fps 0.5 gives 5 frames, 5 * 258 = 1290
// tokens, and max_frames 3 lowers that to 774; max_frames 20 without fps assumes one frame per
// second, so 10 frames or 2580; with neither, 10 * 263 = 2630.
std::uint64_t frame_rule(std::uint64_t seconds, std::optional<float> fps, std::optional<std::uint32_t> max_frames) {
  if (fps) {
    // NaN needs its own test: std::max would return it unchanged, since comparisons with NaN are
    // false, and converting it to an integer is undefined. Negative rates become 0.
    const double rate = std::isnan(*fps) ? 0.0 : std::max(static_cast<double>(*fps), 0.0);
    std::uint64_t frames = static_cast<std::uint64_t>(std::ceil(static_cast<double>(seconds) * rate));
    if (max_frames) frames = std::min<std::uint64_t>(frames, *max_frames);
    // At least one frame is charged, so fps 0 or max_frames 0 still costs 258.
    return std::max<std::uint64_t>(1, frames) * kImageTokens;
  }
  if (max_frames) return std::max<std::uint64_t>(1, std::min<std::uint64_t>(*max_frames, seconds)) * kImageTokens;
  return seconds * kVideoPerSecond;
}

}  // namespace

// Estimates from sizes alone, without decoding any media. Text blocks give 0 here because
// estimate_message_tokens counts their text itself.
std::uint64_t estimate_block_tokens(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> std::uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          return 0;
        } else if constexpr (std::is_same_v<B, ImageBase64Block> || std::is_same_v<B, ImageUrlBlock>) {
          return kImageTokens;
        } else if constexpr (std::is_same_v<B, VideoPathBlock>) {
          std::error_code ec;
          // The error_code overload reports a missing or unreadable file through ec and does not
          // throw, so the estimate falls back to the assumed length.
          const auto size = std::filesystem::file_size(b.path, ec);
          std::uint64_t seconds = kAssumedVideoSeconds;
          if (!ec) {
            if (size == 0) return 0;
            // Length is guessed at 187500 bytes per second: a 1875000-byte file counts as 10
            // seconds. Smaller files count as one second.
            seconds = std::max<std::uint64_t>(1, size / 187500);
          }
          return frame_rule(seconds, b.fps, b.max_frames);
        } else if constexpr (std::is_same_v<B, VideoBase64Block>) {
          // Under four characters there is not one full base64 group, so nothing is charged. The
          // divisor 250000 is 187500 * 4 / 3, the same rate measured in base64 characters.
          if (b.data.size() < 4) return 0;
          return frame_rule(std::max<std::uint64_t>(1, b.data.size() / 250000), b.fps, b.max_frames);
        } else if constexpr (std::is_same_v<B, VideoUrlBlock>) {
          return frame_rule(kAssumedVideoSeconds, b.fps, b.max_frames);
        } else if constexpr (std::is_same_v<B, AudioPathBlock>) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(b.path, ec);
          if (ec) return kAudioFallback;
          if (size == 0) return 0;
          // One unit of 32 tokens per 16000 bytes, at least one: 160000 bytes give 10 * 32 = 320.
          return std::max<std::uint64_t>(1, size / 16000) * 32;
        } else if constexpr (std::is_same_v<B, AudioUrlBlock>) {
          return kAudioFallback;
        } else {
          // Catches every block type not named above, which must have a data member holding
          // base64. Four characters hold three bytes, and 128 * 125 = 16000, so the rate matches
          // the audio file branch: 213336 characters give 160002 bytes, 10 units and 320 tokens.
          const std::uint64_t quads = b.data.size() / 4;
          if (quads == 0) return 0;
          const std::uint64_t decoded = quads * 3;
          return std::max<std::uint64_t>(1, (decoded / 128) / 125) * 32;
        }
      },
      block);
}

// Multimodal user messages are counted block by block, since writing them as JSON would count
// embedded base64 media as if it were text. Other messages are charged for their whole JSON form,
// so keys and quotes count too.
std::uint64_t estimate_message_tokens(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const Message& message : messages) {
    if (const auto* multi = std::get_if<UserMultimodalMessage>(&message)) {
      for (const ContentBlock& block : multi->content) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
          total += ceil_div4(text->text.size());
        } else {
          total += estimate_block_tokens(block);
        }
      }
      continue;
    }
    // A message that cannot be written as JSON adds nothing; an estimate must not fail the
    // request.
    try {
      total += ceil_div4(json::write(message).size());
    } catch (const json::Error&) {
    }
  }
  return total;
}

// Sums both sources; an absent one adds nothing, and with neither the result is 0.
std::uint64_t estimate_request_tokens(const std::optional<std::vector<ContentBlock>>& blocks,
                                      const std::optional<std::vector<Message>>& messages) {
  std::uint64_t total = 0;
  if (blocks) {
    for (const ContentBlock& block : *blocks) total += estimate_block_tokens(block);
  }
  if (messages) total += estimate_message_tokens(*messages);
  return total;
}

// The prompt, and the context and tools when present, each count a quarter of their bytes, rounded
// down but at least 1. An empty prompt is therefore 1 and a 4000-byte one 1000. The generate path
// uses this both for routing and for traces of answers without usage.
std::uint64_t estimate_prompt_tokens(const GenerateRequest& request) {
  std::uint64_t total = std::max<std::uint64_t>(1, request.prompt.size() / 4);
  if (request.context) total += std::max<std::uint64_t>(1, request.context->size() / 4);
  if (request.tools) {
    try {
      total += std::max<std::uint64_t>(1, json::write(*request.tools).size() / 4);
    } catch (const json::Error&) {
      total += 1;
    }
  }
  return total + estimate_request_tokens(request.images, request.messages);
}

// Without a model, with one the registry does not know, or with a context length of 0, only the
// estimate is filled in and the other fields keep their defaults.
PromptFit prompt_fit_estimate(const UnifiedRegistry& registry, const GenerateRequest& request,
                              std::optional<std::string_view> model) {
  PromptFit fit;
  fit.estimated_tokens = estimate_prompt_tokens(request);
  const ModelSchema* schema = model ? registry.resolve(*model) : nullptr;
  if (schema == nullptr || schema->context_length == 0) return fit;
  fit.context_window = schema->context_length;
  const std::uint64_t output = request.params.max_tokens.value;
  // The output budget is compared with the window first, because the subtraction is unsigned and
  // would wrap. With a window of 8192 and an output of 4096, a prompt of 4096 tokens fits and one
  // of 4097 does not.
  fit.fits = output <= fit.context_window && fit.estimated_tokens <= fit.context_window - output;
  return fit;
}

}  // namespace kiv::inference
