// The generate path: model choice, output budget, extended thinking, the fallback chain with its
// on-device last resort, per-attempt tracing and breaker counts, chain reordering after
// failures, and the final error with its guidance texts.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "kiv/inference/service/service.hpp"
#include "protocol/tool_call_tags.hpp"
#include "registry/model_queries.hpp"
#include "kiv/inference/runner/inference_runner.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kGenerateTarget = "kiv_inference";
constexpr std::string_view kGenTarget = "kiv_inference::tasks::generate";
constexpr std::string_view kNoRunner = "model declares ModelSource::Delegated but no inference runner is registered";
constexpr std::string_view kToolUseReason =
    "resolved model does not support structured tool calls; configure a tool-capable model (a remote API model, "
    "or run the vllm-mlx OpenAI-compatible server)";

enum class RouteKind { http, local, delegated };

RouteKind route_kind(const ModelSchema* schema) {
  if (!schema) return RouteKind::local;
  const ModelSource& s = schema->source;
  // Ollama models are served over HTTP at their host (Chat Completions protocol).
  if (std::holds_alternative<RemoteApiSource>(s) || std::holds_alternative<VllmMlxSource>(s) ||
      std::holds_alternative<ProprietarySource>(s) || std::holds_alternative<OllamaSource>(s)) {
    return RouteKind::http;
  }
  if (std::holds_alternative<DelegatedSource>(s)) return RouteKind::delegated;
  return RouteKind::local;
}

bool on_device(const ModelSchema* schema) { return schema && is_local_source(schema->source); }

bool has_capability(const ModelSchema& schema, ModelCapability capability) {
  return std::find(schema.capabilities.begin(), schema.capabilities.end(), capability) != schema.capabilities.end();
}

bool supports_param(const ModelSchema& schema, SamplingParam param) {
  return std::find(schema.supported_params.begin(), schema.supported_params.end(), param) !=
         schema.supported_params.end();
}

std::uint64_t word_count(std::string_view text) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::uint64_t elapsed_ms(const base::Clock& clock, base::Clock::Instant start) {
  const auto d = clock.now() - start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

bool is_scored(const InferenceError& e) {
  return e.kind() != InferenceError::Kind::account_rejected && e.kind() != InferenceError::Kind::mode_not_implemented;
}

}  // namespace

std::size_t defer_provider_candidates(std::deque<std::string>& queue, std::string_view provider,
                                      const CandidateLookup& lookup) {
  std::deque<std::string> others, deferred;
  for (auto& c : queue) {
    const ModelSchema* s = lookup(c);
    (s && s->provider == provider ? deferred : others).push_back(std::move(c));
  }
  const std::size_t moved = deferred.size();
  queue = std::move(others);
  for (auto& c : deferred) queue.push_back(std::move(c));
  return moved;
}

std::optional<std::string> promote_cross_provider(std::deque<std::string>& queue, std::string_view failed_provider,
                                                  const CandidateLookup& lookup) {
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const ModelSchema* s = lookup(queue[i]);
    if (!s || s->provider == failed_provider) continue;
    if (i == 0) return std::nullopt;
    std::string promoted = std::move(queue[i]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    queue.push_front(promoted);
    return promoted;
  }
  return std::nullopt;
}

// What generate reads from the request before choosing a model.
struct PromptBudget {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_tokens = 0;
  // Prompt plus output, saturating.
  std::uint64_t total_tokens = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  bool needs_tools = false;
  bool needs_vision = false;
};

// The state of one generate call: the fallback chain, its last error, and the steps that build and
// walk the chain.
//
// The fallback chain:
// - It is the routing decision's model, then its fallbacks in order, then (only when no candidate
//   runs on the device and the request is not `strict_model`) one on-device model whose files are
//   present, as the last resort.
// - Candidates are tried one at a time, front first; the first success ends the call. Each attempt
//   gets its own trace and breaker attempt; a success is recorded on both and saves the statistics.
// - A candidate that cannot take the request (tools asked of a model without tool use) is skipped
//   without an attempt; its mode-not-implemented error becomes the last error.
// - A failed attempt becomes the last error. Its trace and breaker count it unless the provider
//   refused the account or the mode is not implemented (those say nothing of the model); the local
//   backend is emptied. An account rejection moves that provider's remaining candidates to the
//   end; a transient failure of the first candidate moves the next candidate of another provider
//   to the front.
// - Delegated and vllm-mlx preparation failures are traced and become the last error without
//   reordering.
// - When the chain runs out, the last error (or "no models available") is thrown, replaced by the
//   guidance text when the hosted account refused it (a 401 or 403 status) or, for an error
//   without a status, when its text names missing models or credentials or a failed sign-in.
struct GenerateCall {
  InferenceService& service;
  // The registry as the call started, its availability flags as last refreshed: only the steps
  // that read the flags refresh them first (refresh_flags), so a call that names its model does
  // not consult the keychain or leave the workers for them.
  std::shared_ptr<const UnifiedRegistry> registry;
  std::deque<std::string> queue;
  std::optional<InferenceError> last_error;
  base::Clock::Instant start{};
  PromptBudget budget{};
  RoutingDecision decision{};

  bool flags_fresh = false;

  const ModelSchema* find(std::string_view text) const { return registry->resolve(text); }

  boost::asio::awaitable<void> refresh_flags() {
    if (flags_fresh) co_return;
    auto refresh = service.refreshed_registry_async();
    registry = co_await std::move(refresh);
    flags_fresh = true;
  }

  ModelSelectionContext selection() const {
    ModelSelectionContext selection;
    selection.registry = registry.get();
    selection.default_models = service.config_.default_models;
    return selection;
  }

  // The steps of generate, in order.
  boost::asio::awaitable<void> choose_model(const GenerateRequest& request);
  void apply_model_defaults(GenerateRequest& request) const;
  // Whether building the chain reads the availability flags (see build_chain).
  bool chain_reads_flags(const GenerateRequest& request) const;
  void build_chain(const GenerateRequest& request);
  // One candidate: its result, or nullopt when the chain goes on.
  boost::asio::awaitable<std::optional<InferenceResult>> attempt(const GenerateRequest& request,
                                                                 const std::string& candidate, bool primary);
  // A successful HTTP or local attempt, in two halves around recording it: first the answer read
  // (tool-call tags of a local answer, latency) with the usage for the trace (the estimate when
  // the answer has none), then the rest of the result (grounding, thinking, usage, labels).
  InferenceResult take_answer(AttemptAnswer& answer, RouteKind kind, const GenerateRequest& request) const;
  TokenUsage trace_usage(const AttemptAnswer& answer, const InferenceResult& result) const;
  void complete_result(InferenceResult& result, AttemptAnswer& answer, const std::string& label,
                       std::string trace_id) const;

  bool chain_has_on_device() const {
    if (on_device(find(decision.model_id))) return true;
    return std::any_of(decision.fallbacks.begin(), decision.fallbacks.end(),
                       [&](const std::string& c) { return on_device(find(c)); });
  }

  // The standard failure handling: trace, breaker, slot, reordering, last error.
  boost::asio::awaitable<void> handle_failure(const InferenceError& error, const std::string& candidate,
                                              const std::string& label, const std::string& model_id,
                                              const std::string& trace_id, bool primary) {
    // A call answered by a fallback says nothing of the model that failed (a key, a quota, a model
    // name the user can mend): said once per model and kind of failure, its repeats at debug.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kGenerateTarget, fmt::format("{}\n{}", candidate, static_cast<int>(error.kind())),
              "model failed, trying next fallback immediately",
              {{"model", label}, {"error", error.display()}, {"remaining", queue.size()}});
    {
      std::lock_guard guard(service.tracker_lock_);
      if (is_scored(error)) {
        service.tracker_.record_model_failure(trace_id, error.display(), error.status());
      } else {
        service.tracker_.record_unattributed_outcome(trace_id, error.display());
      }
    }
    if (is_scored(error)) service.breakers_->record_failure(model_id, error.status());
    co_await service.clear_local_backend();

    auto lookup = [this](std::string_view text) { return find(text); };
    if (error.kind() == InferenceError::Kind::account_rejected) {
      const std::size_t moved = defer_provider_candidates(queue, error.account(), lookup);
      if (moved > 0) {
        base::diag::debug(kGenerateTarget,
                          "account-level rejection; deferring this provider's remaining candidates to the end of the chain",
                          {{"provider", error.account()}, {"demoted", moved}, {"remaining", queue.size()}});
      }
    }
    if (primary && !queue.empty()) {
      if (is_transient_error(error)) {
        const ModelSchema* failed = find(candidate);
        if (auto promoted = promote_cross_provider(queue, failed ? failed->provider : std::string(), lookup)) {
          base::diag::debug(kGenerateTarget, "transient provider error on primary; promoting cross-provider fallback",
                            {{"promoted", *promoted}});
        }
      }
    }
    last_error = error;
  }

  boost::asio::awaitable<void> record_failure(const std::string& trace_id, const std::string& text,
                                              std::optional<std::uint16_t> status = std::nullopt) {
    {
      std::lock_guard guard(service.tracker_lock_);
      service.tracker_.record_model_failure(trace_id, text, status);
    }
    co_return;
  }

  InferenceError exhausted() const {
    InferenceError e = last_error ? *last_error : InferenceError::inference_failed("no models available");
    if (auto guidance = unavailability_reason(e)) return InferenceError::inference_failed(*guidance);
    if (auto guidance = is_auth_error(e)) return InferenceError::inference_failed(*guidance);
    return e;
  }

  boost::asio::awaitable<InferenceResult> run_delegated(const GenerateRequest& request, const std::string& trace_id,
                                                        const std::string& label, std::uint64_t prompt_tokens,
                                                        base::Clock::Instant start);
};

namespace {

// Runs the runner and hands its result to `done`; the sender goes away when it completes.
boost::asio::awaitable<void> delegated_runner_task(GenerateRequest request, std::shared_ptr<InferenceRunner> runner,
                                                   base::Sender<ProviderStreamEvent> sender,
                                                   std::shared_ptr<std::optional<RunnerResult>> result,
                                                   std::shared_ptr<std::string> panic,
                                                   base::OneshotSender<bool> done) {
  try {
    auto run = runner->generate(std::move(request), std::move(sender));
    *result = co_await std::move(run);
  } catch (const std::exception& e) {
    *panic = e.what();
  } catch (...) {
    *panic = "unknown failure";
  }
  runner.reset();
  done.send(true);
}

}  // namespace

boost::asio::awaitable<InferenceResult> GenerateCall::run_delegated(const GenerateRequest& request,
                                                                    const std::string& trace_id,
                                                                    const std::string& label,
                                                                    std::uint64_t prompt_tokens,
                                                                    base::Clock::Instant start) {
  std::shared_ptr<InferenceRunner> runner = service.inference_runner();
  if (!runner) {
    const std::string text(kNoRunner);
    co_await record_failure(trace_id, text);
    throw InferenceError::inference_failed(text);
  }

  auto [sender, receiver] = base::make_channel<ProviderStreamEvent>(64);
  auto result = std::make_shared<std::optional<RunnerResult>>();
  auto panic = std::make_shared<std::string>();
  auto [done_tx, done_rx] = base::make_oneshot<bool>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        delegated_runner_task(request, std::move(runner), std::move(sender), result, panic,
                                              std::move(done_tx)),
                        boost::asio::detached);
  StreamAccumulator accumulator;
  while (auto event = co_await receiver.recv()) apply_stream_event(accumulator, *event);
  co_await done_rx.recv();
  auto [streamed_text, streamed_calls] = std::move(accumulator).finish_text_and_calls();

  if (!result->has_value() || !**result) {
    const std::string text = result->has_value() ? (**result).error().display()
                                                 : "runner task panicked: " + *panic;
    co_await record_failure(trace_id, text);
    throw InferenceError::inference_failed(text);
  }
  RunnerOutput& output = (**result).value();

  InferenceResult out;
  out.latency_ms = elapsed_ms(service.clock(), start);
  const bool streamed_blank = std::all_of(streamed_text.begin(), streamed_text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  out.text = streamed_blank ? std::move(output.text) : std::move(streamed_text);
  out.tool_calls = streamed_calls.empty() ? std::move(output.tool_calls) : std::move(streamed_calls);
  {
    std::lock_guard guard(service.tracker_lock_);
    service.tracker_.record_model_success(trace_id, out.latency_ms, prompt_tokens, word_count(out.text), 0, 0);
  }
  out.model_used = label;
  out.trace_id = trace_id;
  co_return out;
}

namespace {

PromptBudget prompt_budget(const GenerateRequest& request) {
  PromptBudget budget;
  budget.prompt_tokens = estimate_prompt_tokens(request);
  budget.max_tokens = request.params.max_tokens.value;
  budget.total_tokens = budget.max_tokens > std::numeric_limits<std::uint64_t>::max() - budget.prompt_tokens
                            ? std::numeric_limits<std::uint64_t>::max()
                            : budget.prompt_tokens + budget.max_tokens;
  const auto [cache_read, cache_write] =
      split_cached_prompt_tokens(budget.prompt_tokens, request.params.estimated_cache_read_input_tokens,
                                 request.params.estimated_cache_write_input_tokens);
  budget.cache_read = cache_read;
  budget.cache_write = cache_write;
  budget.needs_tools = request.tools && !request.tools->empty();
  budget.needs_vision = request_has_image_input(request);
  return budget;
}

}  // namespace

// The model: the one the request names, else the configured role default, else the service
// default, else the adaptive router's choice (which also lists the fallbacks).
boost::asio::awaitable<void> GenerateCall::choose_model(const GenerateRequest& request) {
  // The configured defaults and the router pass over models that cannot run now.
  if (!request.model) {
    auto refresh = refresh_flags();
    co_await std::move(refresh);
  }
  const ModelSelectionContext context = selection();
  {
    std::optional<std::string> chosen = request.model;
    if (!chosen) chosen = configured_default_model(context, request, *registry);
    if (!chosen) chosen = service.config_.default_model;
    if (chosen) {
      decision = explicit_routing_decision(*chosen);
      const ModelSchema* s = registry->resolve(*chosen);
      const PromptFit fit = prompt_fit_estimate(*registry, request, *chosen);
      decision.context_length = fit.context_window;
      decision.needs_compaction = !fit.fits;
      // The complexity only decides automatic extended thinking (apply_model_defaults): worked
      // out when that can follow.
      if (request.params.budget_tokens == 0 && s && supports_param(*s, SamplingParam::extended_thinking)) {
        decision.complexity = classify_prompt_task(request.prompt);
      }
      decision.task = TaskType::generate;
    } else {
      // The router reads the tracker's outcomes.
      std::shared_lock guard(service.tracker_lock_);
      RouteRequest route;
      route.prompt = request.prompt;
      route.needed_tokens = budget.total_tokens;
      route.prompt_tokens = budget.prompt_tokens;
      route.max_output_tokens = budget.max_tokens;
      route.cache_read_tokens = budget.cache_read;
      route.cache_write_tokens = budget.cache_write;
      route.intent = request.intent ? &*request.intent : nullptr;
      route.registry = registry.get();
      route.tracker = &service.tracker_;
      route.workload = request.params.workload;
      route.has_tools = budget.needs_tools;
      route.has_images = budget.needs_vision;
      decision = service.router_.route_request(route);
    }
  }
  const std::string& label = decision.model_name.empty() ? decision.model_id : decision.model_name;
  if (decision.needs_compaction) {
    base::diag::debug(kGenerateTarget, "prompt exceeds model context window — compaction or truncation needed",
                      {{"model", label},
                       {"prompt_tokens", budget.prompt_tokens},
                       {"context_window", decision.context_length}});
  }
  base::diag::debug(kGenerateTarget, "adaptive-routed generate request",
                    {{"model", label},
                     {"strategy", routing_strategy_name(decision.strategy)},
                     {"reason", decision.reason}});
}

// The chosen model's defaults: its output budget when the caller gave none, and extended thinking
// for complex or code work on a model that has it.
void GenerateCall::apply_model_defaults(GenerateRequest& request) const {
  const std::string& label = decision.model_name.empty() ? decision.model_id : decision.model_name;
  const ModelSchema* chosen_schema = registry->resolve(decision.model_id);
  if (!request.params.max_tokens.given && chosen_schema) {
    request.params.max_tokens.value = default_max_output_tokens(*chosen_schema);
  }

  const bool code_intent = request.intent && request.intent->task == TaskHint::code;
  if (request.params.budget_tokens == 0 && (decision.complexity == TaskComplexity::Complex || code_intent) &&
      chosen_schema && supports_param(*chosen_schema, SamplingParam::extended_thinking)) {
    request.params.budget_tokens = code_intent ? 24000 : 8000;
    base::diag::debug(kGenerateTarget, "auto-enabled extended thinking",
                      {{"model", label}, {"budget", request.params.budget_tokens}, {"code_intent", code_intent}});
  }
}

// Of the flags, the on-device last resort reads only whether Apple's on-device models can run now.
bool GenerateCall::chain_reads_flags(const GenerateRequest& request) const {
  if (request.params.strict_model || chain_has_on_device()) return false;
  return std::any_of(registry->models().begin(), registry->models().end(), [](const auto& entry) {
    return std::holds_alternative<AppleFoundationModelsSource>(entry.second.source);
  });
}

void GenerateCall::build_chain(const GenerateRequest& request) {
  queue.push_back(decision.model_id);
  for (const auto& f : decision.fallbacks) queue.push_back(f);

  if (chain_has_on_device()) return;
  if (request.params.strict_model) {
    base::diag::debug(kGenerateTarget, "strict_model set — not degrading to on-device; a remote failure will surface as an error",
                      {{"model", decision.model_id}});
    return;
  }
  ModelSelectionContext context = selection();
  context.model_files_present = [this](const ModelSchema& m) {
    auto dir = service.model_directory(m.id);
    return dir && std::filesystem::exists(*dir / "model.gguf");
  };
  if (auto local = pick_last_resort_local_model(context, budget.needs_tools)) {
    base::diag::debug(kGenerateTarget, "appended on-device model as last-resort fallback (chain was remote-only)",
                      {{"local_model", *local}, {"needs_tools", budget.needs_tools}});
    queue.push_back(*local);
  }
}

boost::asio::awaitable<std::optional<InferenceResult>> GenerateCall::attempt(const GenerateRequest& request,
                                                                             const std::string& candidate,
                                                                             bool primary) {
  const ModelSchema* schema = find(candidate);
  if (budget.needs_tools && schema && !has_capability(*schema, ModelCapability::tool_use)) {
    const std::string_view backend = on_device(schema) ? "local" : "remote";
    // A model the call cannot use (the user may configure a tool-capable one): said once per model.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kGenerateTarget, candidate,
              "tools requested but resolved model lacks ToolUse capability — skipping candidate",
              {{"model", candidate}, {"backend", backend}});
    last_error = InferenceError::mode_not_implemented("tool_use", backend, kToolUseReason);
    co_return std::nullopt;
  }
  const std::string attempt_label = schema ? schema->name : candidate;
  const std::string model_id = schema ? schema->id : candidate;
  const RouteKind kind = route_kind(schema);
  std::string trace_id;
  {
    std::lock_guard guard(service.tracker_lock_);
    trace_id = service.tracker_.new_trace_id(model_id, decision.task, decision.reason);
  }
  service.breakers_->begin_attempt(model_id);

  if (kind == RouteKind::delegated) {
    try {
      InferenceResult result = co_await run_delegated(request, trace_id, attempt_label, budget.prompt_tokens, start);
      service.breakers_->record_success(model_id);
      co_await service.auto_save_service_stats();
      co_return result;
    } catch (const InferenceError& e) {
      last_error = e;
    }
    co_return std::nullopt;
  }

  AttemptAnswer answer;
  std::optional<InferenceError> failure;
  if (kind == RouteKind::http) {
    // A vllm-mlx model is sent to the server started for it; any other as registered.
    const ModelSchema* target = schema;
    std::optional<ModelSchema> started;
    if (std::holds_alternative<VllmMlxSource>(schema->source)) {
      std::optional<InferenceError> prepare_error;
      try {
        auto ensure = ensure_vllm_server(service.vllm_pool_, *schema);
        started = co_await std::move(ensure);
        target = &*started;
      } catch (const InferenceError& e) {
        prepare_error = e;
      }
      if (prepare_error) {
        co_await record_failure(trace_id, prepare_error->display(), prepare_error->status());
        last_error = std::move(prepare_error);
        co_return std::nullopt;
      }
    }
    try {
      ProviderResponse response = co_await service.run_http_candidate(request, *target);
      answer.text = std::move(response.text);
      answer.tool_calls = std::move(response.tool_calls);
      answer.thinking = std::move(response.thinking);
      answer.provider_output_items = std::move(response.provider_output_items);
      answer.usage = response.usage;
      answer.finish_reason = std::move(response.finish_reason);
    } catch (const InferenceError& e) {
      failure = e;
    }
  } else {
    try {
      answer = co_await service.run_local_candidate(request, model_id);
    } catch (const InferenceError& e) {
      failure = e;
    }
  }
  if (failure) {
    co_await handle_failure(*failure, candidate, attempt_label, model_id, trace_id, primary);
    co_return std::nullopt;
  }

  // Success: the usage (or the estimate) on the trace, the breaker told, statistics saved. Done
  // here rather than in a coroutine of its own, whose frame would be one more allocation.
  InferenceResult result = take_answer(answer, kind, request);
  const TokenUsage usage = trace_usage(answer, result);
  {
    std::lock_guard guard(service.tracker_lock_);
    service.tracker_.record_model_success(trace_id, result.latency_ms, usage.input_tokens, usage.output_tokens,
                                          usage.cache_read_input_tokens, usage.cache_creation_input_tokens);
  }
  service.breakers_->record_success(model_id);
  auto save = service.auto_save_service_stats();
  co_await std::move(save);
  complete_result(result, answer, attempt_label, std::move(trace_id));
  co_return result;
}

InferenceResult GenerateCall::take_answer(AttemptAnswer& answer, RouteKind kind, const GenerateRequest& request) const {
  InferenceResult result;
  result.text = std::move(answer.text);
  result.tool_calls = std::move(answer.tool_calls);
  if (kind == RouteKind::local && request.tools && result.tool_calls.empty()) {
    auto [text, calls] = parse_tool_call_tags(result.text);
    result.text = std::move(text);
    result.tool_calls = std::move(calls);
  }
  result.latency_ms = elapsed_ms(service.clock(), start);
  return result;
}

TokenUsage GenerateCall::trace_usage(const AttemptAnswer& answer, const InferenceResult& result) const {
  TokenUsage usage;
  if (answer.usage) {
    usage.input_tokens = answer.usage->input_tokens;
    usage.output_tokens = answer.usage->output_tokens;
    usage.cache_read_input_tokens = answer.usage->cache_read_input_tokens;
    usage.cache_creation_input_tokens = answer.usage->cache_creation_input_tokens;
  } else {
    usage.input_tokens = budget.prompt_tokens;
    usage.output_tokens = word_count(result.text);
  }
  return usage;
}

void GenerateCall::complete_result(InferenceResult& result, AttemptAnswer& answer, const std::string& label,
                                   std::string trace_id) const {
  base::diag::debug(kGenTarget, "generate finished", {{"model", label}, {"latency_ms", result.latency_ms}});
  result.grounding = parse_grounding_output(result.text);
  result.thinking = std::move(answer.thinking);
  result.provider_output_items = std::move(answer.provider_output_items);
  result.usage = answer.usage;
  result.ttft_ms = answer.ttft_ms;
  result.finish_reason = std::move(answer.finish_reason);
  result.model_used = label;
  result.trace_id = std::move(trace_id);
}

boost::asio::awaitable<InferenceResult> InferenceService::generate(GenerateRequest request) {
  const base::Clock::Instant start = clock_->now();
  GenerateCall call{*this, current_registry(), {}, std::nullopt};
  call.start = start;
  if (request.model && !call.registry->resolve(*request.model)) throw InferenceError::model_not_found(*request.model);
  call.budget = prompt_budget(request);

  co_await call.choose_model(request);
  call.apply_model_defaults(request);
  if (call.chain_reads_flags(request)) {
    auto refresh = call.refresh_flags();
    co_await std::move(refresh);
  }
  call.build_chain(request);

  bool primary = true;
  while (!call.queue.empty()) {
    const std::string candidate = std::move(call.queue.front());
    call.queue.pop_front();
    std::optional<InferenceResult> result = co_await call.attempt(request, candidate, primary);
    primary = false;
    if (result) co_return std::move(*result);
  }
  InferenceError final_error = call.exhausted();
  co_await auto_save_service_stats();
  throw final_error;
}

}  // namespace kiv::inference
