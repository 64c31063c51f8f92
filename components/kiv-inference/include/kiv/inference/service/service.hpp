// InferenceService: the one service object of inference. It owns the model registry, the outcome
// tracker, the circuit breakers and router, the local backend slot, the vllm-mlx server pool, the
// remote backend (HTTP client and key pool), the web and speech services and the save state of
// the statistics. It is built once, shared by reference counting, and every operation borrows
// it; nothing of a request is kept after the request ends except the statistics, caches,
// supervised servers and loaded local backend.
//
// Entry points:
//   generate                  one GenerateRequest through the fallback chain (remote, vllm-mlx,
//                             local and delegated candidates), with tracing, breakers, reordering
//                             and the final guidance texts;
//   dispatch_service_request  one request named by tool name with JSON parameters ("embed" and
//                             "classify" run on in-process local models);
//   ensure_local_backend      loads the local backend for a model (anew for another model);
//   auto_save_service_stats   writes the outcome ledger, profiles and key-pool counters.
//
// Local models run through a `LocalBackend` produced by the loader; the model files come from the
// fetcher. A service is built with the GGUF loader (`load_gguf_local_backend`) and, when a models
// directory is configured, with the hub downloader over the registry's local models
// (`fetch_model_files`); tests replace either hook. The embedding model has its own slot
// (`EmbeddingBackend`), whose files come from the same fetcher. Loads, generations and embeddings
// run on the blocking pool, so the operations must be awaited on a worker of an AsyncRuntime.
//
// Thread safety: all operations may run concurrently. Locks are never nested: the registry
// mutex, the tracker lock, the breaker mutex (inside SharedCircuitBreakers), the local backend
// lock and the ledger mutex are each taken alone; only the local backend lock stays held across
// a load or a local generation.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/slot.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/inference/backend/local_device.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/outcome/outcome_tracker.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/records/classify_request.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/remote/settings.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"
#include "kiv/inference/routing/calibration.hpp"
#include "kiv/inference/routing/router.hpp"
#include "kiv/inference/routing/symbol_probe.hpp"
#include "kiv/inference/routing/routing_ext.hpp"
#include "kiv/inference/runner/vllm_pool.hpp"
#include "kiv/inference/search/web.hpp"
#include "kiv/inference/speech/speech.hpp"
#include "kiv/inference/tasks/generate/local_generation.hpp"
#include "kiv/inference/tasks/grounding/grounding.hpp"

namespace kiv::inference {

class EmbeddingBackend;
class InferenceRunner;
class LocalOffloadTarget;
struct EmbedRequest;

// ---- Local backend interface ---------------------------------------------------------------

// Tokens of the local model's window, reported as the usage's context window.
inline constexpr std::uint64_t kLocalContextWindow = kLocalTokenWindow;

// One loaded local model. `generate` runs one whole generation (blocking) on a request whose
// messages and tools, when present, it renders into its own chat prompt. The service calls it on
// the blocking pool with its local backend lock held, so one generation runs at a time. Throws
// InferenceError.
class LocalBackend {
 public:
  virtual ~LocalBackend() = default;
  virtual LocalGeneration generate(const GenerateRequest& request) = 0;
};

// Loads a local backend from a model directory (model.gguf, tokenizer.json) on a device
// (nullopt: the processor). Throws InferenceError.
using LocalBackendLoader = std::function<std::shared_ptr<LocalBackend>(const std::filesystem::path& directory,
                                                                       std::optional<LocalDevice> device)>;
// The directory holding a model's files, fetching what is missing. Throws InferenceError.
using ModelFilesFetcher = std::function<boost::asio::awaitable<std::filesystem::path>(std::string model_id)>;

// ---- Settings ----------------------------------------------------------------------------

struct ServiceConfig {
  InferenceSettings inference = InferenceSettings::from_environment();
  RouterSettings router;
  // Limits of each parse attempt of the router's symbol probe on a fenced block of a prompt.
  SymbolProbeLimits symbol_probe = SymbolProbeLimits::from_environment();
  std::uint64_t breaker_cooldown_secs = 60;
  std::uint32_t breaker_failure_threshold = 3;
  // Configured default models by role (chosen for requests whose intent names a task).
  std::vector<DefaultModelSetting> default_models;
  // The service default model, chosen when the request names none and no role default applies.
  std::optional<std::string> default_model;
  // Device of the local backend (nullopt: the processor).
  std::optional<LocalDevice> local_device;
  // The embedding model: `embedding_model` when set, else `default_embedding_model` (a model id or
  // name of the registry); its device (nullopt: the processor).
  std::optional<std::string> embedding_model;
  std::string default_embedding_model = "Qwen3-Embedding-0.6B";
  std::optional<LocalDevice> embedding_device;
  // The model of classify requests that name none; nullopt: the small-task route picks one of the
  // registry's downloaded local models within this memory cap.
  std::optional<std::string> classification_model;
  std::uint64_t small_task_memory_cap_mib = std::numeric_limits<std::uint64_t>::max();
  // Directory of the statistics files; nullopt: ~/.kiv (nothing is saved when HOME is unknown).
  std::optional<std::filesystem::path> data_dir;
  // Where local models live (their directory is named by model id; see `model_directory`).
  std::optional<std::filesystem::path> models_dir;
};

// ---- The success of generate --------------------------------------------------------------

struct InferenceResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking;
  std::vector<json::Value> provider_output_items;
  std::optional<TokenUsage> usage;
  std::string model_used;
  std::string trace_id;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::string> finish_reason;
  std::vector<GroundingBox> grounding;
};

// What generate hands the local and HTTP routes of one attempt.
struct AttemptAnswer {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking;
  std::vector<json::Value> provider_output_items;
  std::optional<TokenUsage> usage;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::string> finish_reason;
};

class CoalescingSave;

// ---- The service --------------------------------------------------------------------------

class InferenceService : public std::enable_shared_from_this<InferenceService> {
 public:
  // `backend` is the remote backend (client, key pool, accounts, clock); `clock` drives the
  // tracker, breakers and save schedule.
  InferenceService(ServiceConfig config, RemoteBackend backend, const base::Clock& clock = base::real_clock());
  ~InferenceService();
  InferenceService(const InferenceService&) = delete;
  InferenceService& operator=(const InferenceService&) = delete;

  // ---- Registry
  void register_model(ModelSchema model);
  // A copy of the registry, its availability flags refreshed first.
  UnifiedRegistry registry_snapshot();
  // The same for async code: the flags read the keychain and the hosted account, so they are
  // refreshed off the workers.
  boost::asio::awaitable<UnifiedRegistry> registry_snapshot_async();
  // Recomputes the available and ready flags of every registered model.
  void refresh_model_availability();

  // ---- Attachments: each one slot, read and replaced from any thread (a request keeps what it
  // read for its whole run).
  void set_local_loader(LocalBackendLoader loader);
  void set_model_files_fetcher(ModelFilesFetcher fetcher);
  void set_web_services(WebServices web);
  // Speech services; without a candidate selector the service's own registry selection is kept.
  void set_speech_services(SpeechServices speech);
  // The in-process whisper backend of the speech services (the other speech services are kept);
  // null detaches it. It also answers whether a whisper model's file is present: without one, no
  // whisper model counts as downloaded.
  void set_whisper_transcriber(std::shared_ptr<WhisperTranscriber> whisper);
  // The runner of delegated models; answers the previous one. Its presence makes delegated models
  // available.
  std::shared_ptr<InferenceRunner> set_inference_runner(std::shared_ptr<InferenceRunner> runner);
  std::shared_ptr<InferenceRunner> inference_runner() const { return runner_.get(); }
  // The target that takes local candidates in place of the local backend; answers the previous one.
  // Never consulted in an inference worker (see `is_inference_worker`).
  std::shared_ptr<LocalOffloadTarget> set_local_offload_target(std::shared_ptr<LocalOffloadTarget> target);
  std::shared_ptr<LocalOffloadTarget> local_offload_target() const;
  std::shared_ptr<const WebServices> web_services() const { return web_.get(); }
  std::shared_ptr<const SpeechServices> speech_services() const { return speech_.get(); }

  // ---- Operations
  boost::asio::awaitable<InferenceResult> generate(GenerateRequest request);
  boost::asio::awaitable<void> ensure_local_backend(std::string model_id);
  boost::asio::awaitable<void> auto_save_service_stats();
  // Waits until the key-pool counters asked for so far are on disk (the automatic save writes
  // them on the blocking pool, off the request's path). The destructor does the same.
  void flush_statistics();
  boost::asio::awaitable<json::Value> dispatch(std::string_view tool, const json::Value& params);

  // ---- Its components, for the routes and for tests
  const ServiceConfig& config() const noexcept { return config_; }
  const RemoteBackend& remote() const noexcept { return remote_; }
  SharedCircuitBreakers& breakers() noexcept { return *breakers_; }
  const base::Clock& clock() const noexcept { return *clock_; }
  const AdaptiveRouter& router() const noexcept { return router_; }
  // The tracker with its lock (held only around synchronous work: never across a suspension).
  std::shared_mutex& tracker_lock() noexcept { return tracker_lock_; }
  OutcomeTracker& tracker() noexcept { return tracker_; }
  // The id of the loaded local model, empty when the slot is empty.
  boost::asio::awaitable<std::string> loaded_local_model();
  // Empties the local backend slot.
  boost::asio::awaitable<void> clear_local_backend();
  // One generation on the loaded local backend, on the blocking pool, under the slot's write
  // lock. Fails when the slot is empty (load it with ensure_local_backend first).
  boost::asio::awaitable<LocalGeneration> generate_on_local_backend(GenerateRequest request);
  // The embedding model slot.
  EmbeddingBackend& embedding_backend() noexcept { return *embedding_; }
  // The name of the embedding model (`embedding_model`, else `default_embedding_model`).
  const std::string& embedding_model_name() const noexcept;
  // The registry's local GGUF models: name, memory need and whether model.gguf is on disk.
  std::vector<LocalModelEntry> local_model_table();
  // The directory of a registered local model (by id, else by name ignoring ASCII case) under the
  // models directory, downloading what is missing through the model hub. Throws InferenceError
  // ("model not found: {}" for a text no local model answers to).
  boost::asio::awaitable<std::filesystem::path> fetch_model_files(std::string model);
  // The statistics directory, when known.
  std::optional<std::filesystem::path> data_dir() const;
  // {models_dir}/{id} of a local model.
  std::optional<std::filesystem::path> model_directory(std::string_view model_id) const;

  // Routes (one attempt each).
  boost::asio::awaitable<ProviderResponse> run_http_candidate(const GenerateRequest& request, const ModelSchema& schema);
  boost::asio::awaitable<AttemptAnswer> run_local_candidate(const GenerateRequest& request, std::string model_id);

 private:
  friend struct GenerateCall;

  std::unique_ptr<CoalescingSave> make_key_pool_save();
  // The halves of auto_save_service_stats: the outcome files when due, the key-pool counters
  // always (marked for the coalescing save).
  boost::asio::awaitable<void> save_outcomes_then_key_pool(std::filesystem::path dir);
  void request_key_pool_save(const std::filesystem::path& dir);
  // The registry as it stands, flags as of the last refresh; shared, never copied per caller.
  std::shared_ptr<const UnifiedRegistry> current_registry();
  // The same after a refresh of the flags, which runs off the workers (see
  // registry_snapshot_async).
  boost::asio::awaitable<std::shared_ptr<const UnifiedRegistry>> refreshed_registry_async();

  ServiceConfig config_;
  RemoteBackend remote_;
  const base::Clock* clock_;

  std::mutex registry_mu_;
  UnifiedRegistry registry_;
  // A shared copy of registry_, made on first use after each change; guarded by registry_mu_.
  std::shared_ptr<const UnifiedRegistry> registry_view_;

  // A plain lock: every holder only reads or updates the tracker and never suspends while
  // holding it. (An async lock hands itself to its queued waiters one by one, each resumed
  // through a post to its executor: under many concurrent requests nearly every record then
  // waited for such a hand-off and the thread wake-up that came with it.)
  std::shared_mutex tracker_lock_;
  OutcomeTracker tracker_;
  std::shared_ptr<SharedCircuitBreakers> breakers_;
  AdaptiveRouter router_;

  base::AsyncRwLock local_lock_;
  std::shared_ptr<LocalBackend> local_backend_;  // guarded by local_lock_
  std::string local_model_id_;                   // guarded by local_lock_
  base::SharedSlot<const LocalBackendLoader> loader_;
  base::SharedSlot<const ModelFilesFetcher> fetcher_;
  std::unique_ptr<EmbeddingBackend> embedding_;

  VllmServerPool vllm_pool_;
  base::SharedSlot<const WebServices> web_;
  base::SharedSlot<const SpeechServices> speech_;
  base::SharedSlot<InferenceRunner> runner_;
  base::SharedSlot<LocalOffloadTarget> offload_;

  base::AsyncMutex ledger_mu_;
  std::mutex save_mu_;
  std::optional<base::Clock::Instant> last_outcome_save_;  // guarded by save_mu_

  // Where the key-pool counters go: the file named by the latest save request.
  struct KeyPoolFile {
    std::mutex mu;
    std::filesystem::path dir;   // guarded by mu: the directory `path` was built from
    std::filesystem::path path;  // guarded by mu
  };
  std::shared_ptr<KeyPoolFile> key_pool_file_;
  std::unique_ptr<CoalescingSave> key_pool_save_;  // last: flushed before the rest goes
};

// ---- Free operations ----------------------------------------------------------------------

// `service.dispatch(tool, params)`: one JSON answer or a thrown InferenceError.
boost::asio::awaitable<json::Value> dispatch_service_request(InferenceService& service, std::string_view tool,
                                                             const json::Value& params);

// The "embed" answer {"embeddings": [...]}: the service's embedding model, loaded on first use.
boost::asio::awaitable<json::Value> run_embedding_request(InferenceService& service, EmbedRequest request);
// The "classify" answer {"classifications": [...]}: one generation on the local backend, every
// label scored against the answer, best first.
boost::asio::awaitable<json::Value> run_classification_request(InferenceService& service, ClassifyRequest request);

// The local backend of a GGUF model directory: the model renders requests with ChatML and runs
// the local generation loop. Blocking; throws InferenceError (refused when the build has no
// tensor library).
std::shared_ptr<LocalBackend> load_gguf_local_backend(const std::filesystem::path& directory,
                                                      std::optional<LocalDevice> device);

// The engine's view of the service: JSON on success; on failure the error's display text, with its
// kind and status for the engine to decide on.
class EngineInferenceService final : public engine::InferenceService {
 public:
  explicit EngineInferenceService(std::shared_ptr<inference::InferenceService> service)
      : service_(std::move(service)) {}
  boost::asio::awaitable<engine::ToolOutcome> dispatch_service_request(std::string_view kind,
                                                                       const json::Value& parameters) override;
  boost::asio::awaitable<engine::InferenceReply> serve_request(std::string_view kind,
                                                               const json::Value& parameters) override;

 private:
  std::shared_ptr<inference::InferenceService> service_;
};

// Request token estimate: messages and attachments, from lengths and file sizes only.
std::uint64_t estimate_block_tokens(const ContentBlock& block);
std::uint64_t estimate_message_tokens(std::span<const Message> messages);
std::uint64_t estimate_request_tokens(const std::optional<std::vector<ContentBlock>>& blocks,
                                      const std::optional<std::vector<Message>>& messages);
// The prompt estimate of generate: prompt, context, tools, attachments and messages.
std::uint64_t estimate_prompt_tokens(const GenerateRequest& request);

// Whether a generate request fits a model's context window.
struct PromptFit {
  std::uint64_t estimated_tokens = 0;  // `estimate_prompt_tokens` of the request
  std::uint64_t context_window = 0;    // the model's context length, 0 when unknown
  bool fits = true;                    // the estimate plus the request's max_tokens, within the window
  bool operator==(const PromptFit&) const = default;
};
// The model is looked up by exact id, else by name ignoring ASCII case. Without a model, with an
// unknown one or with one of context length 0 the request fits (context_window 0). Reads only.
PromptFit prompt_fit_estimate(const UnifiedRegistry& registry, const GenerateRequest& request,
                              std::optional<std::string_view> model);

// Removes the damaged files under a model directory (see the cache check); returns how many.
std::size_t purge_corrupt_cache_files(const std::filesystem::path& directory);
enum class CacheFileState { ok, unknown, corrupt };
CacheFileState classify_cache_file(const std::filesystem::path& path);

// Chain reordering after a failed attempt. `lookup` resolves a candidate text (nullptr: unknown).
using CandidateLookup = std::function<const ModelSchema*(std::string_view)>;
// Moves the candidates of `provider` to the end (both groups keep their order); returns how many.
std::size_t defer_provider_candidates(std::deque<std::string>& queue, std::string_view provider,
                                      const CandidateLookup& lookup);
// Moves the first candidate of another provider to the front; returns it when it moved.
std::optional<std::string> promote_cross_provider(std::deque<std::string>& queue, std::string_view failed_provider,
                                                  const CandidateLookup& lookup);

// The done-tool note appended to the system text when the tools include `done`.
extern const std::string_view kDoneToolNote;

}  // namespace kiv::inference
