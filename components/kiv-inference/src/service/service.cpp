// The inference service object: construction, the registry and its availability flags, the
// HTTP and local routes of one attempt, the local backend slot and the statistics auto-save.
#include "kiv/inference/service/service.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

#include "download/hub_client.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/backend/embedding/embedding_backend.hpp"
#include "kiv/inference/key_pool/key_pool.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/offload/offload.hpp"
#include "protocol/openai_responses.hpp"
#include "remote/request_helpers.hpp"
#include "service/coalescing_save.hpp"
#include "kiv/inference/runner/inference_runner.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kServiceTarget = "kiv_inference";
constexpr std::string_view kRemoteTarget = "kiv_inference::remote";
// The least time between the starts of two saves of the key-pool counters on the pool.
constexpr std::chrono::milliseconds kKeyPoolSaveSpacing{100};

// A variable that is set but empty still counts as present.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// Appended by run_http_candidate after the request's context when the tool list holds `done`. It
// opens with a blank line so that it stands apart from the context; with no context it forms the
// whole system text.
const std::string_view kDoneToolNote =
    "\n\nIMPORTANT: When calling the `done` tool, the `result` field MUST contain a DETAILED summary of everything "
    "you found and did. This is the ONLY output the user sees. Do NOT just say 'completed' — include specific "
    "findings, data, and conclusions.";

// Members are initialised in the order the class declares them, not in the order of this list.
// make_key_pool_save reads remote_ and assigns key_pool_file_, so both have to be declared before
// key_pool_save_; likewise router_ needs config_ and breakers_ to be ready. The breakers are held
// by shared pointer because the router uses the same object.
InferenceService::InferenceService(ServiceConfig config, RemoteBackend backend, const base::Clock& clock)
    : config_(std::move(config)),
      remote_(std::move(backend)),
      clock_(&clock),
      tracker_(clock),
      breakers_(std::make_shared<SharedCircuitBreakers>(config_.breaker_cooldown_secs,
                                                        config_.breaker_failure_threshold, clock)),
      router_(config_.router, breakers_, std::make_unique<SeededUniformSource>(std::random_device{}())),
      vllm_pool_(VllmPoolSettings{}, clock),
      key_pool_save_(make_key_pool_save()) {
  set_local_loader(&load_gguf_local_backend);
  // Fenced code blocks of prompts are parsed by the source-symbol extractor, when built.
  if (std::shared_ptr<const SymbolProbe> probe = make_symbol_probe(config_.symbol_probe))
    router_.attach_symbol_probe(std::move(probe));
  // Without a models directory no fetcher is installed here. Until set_model_files_fetcher
  // supplies one, ensure_local_backend and the embedding slot answer with "no local model runtime
  // is available".
  if (config_.models_dir) {
    set_model_files_fetcher([this](std::string model) { return fetch_model_files(std::move(model)); });
  }
  // The embedding slot takes its files from whatever fetcher the service has at the time of use.
  EmbeddingBackend::Source embedding;
  embedding.name = embedding_model_name();
  // This is a plain function that hands on the fetcher's awaitable, not a coroutine, so a missing
  // fetcher throws at the call itself and not at the await.
  embedding.locate = [this]() -> boost::asio::awaitable<std::filesystem::path> {
    const std::shared_ptr<const ModelFilesFetcher> fetcher = fetcher_.get();
    if (!fetcher || !*fetcher) {
      throw InferenceError::inference_failed("no local model runtime is available for " + embedding_model_name());
    }
    return (*fetcher)(embedding_model_name());
  };
  embedding.purge = [](const std::filesystem::path& dir) { return purge_corrupt_cache_files(dir); };
  embedding.device = config_.embedding_device;
  embedding_ = std::make_unique<EmbeddingBackend>(std::move(embedding));
  WebServices web;
  // Built once here; should it fail (an unreadable CA file), each web call tries again and
  // answers with the error.
  if (auto built = build_web_client(config_.inference)) web.client = std::move(built).value();
  web.accounts = remote_.accounts;
  web.settings.max_response_bytes = remote_.settings.max_response_bytes;
  web_.set(std::make_shared<const WebServices>(std::move(web)));
  SpeechServices speech;
  speech.http_client = remote_.client;
  speech.tls_warning = remote_.tls_warning;
  speech.clock = &clock;
  speech.max_response_bytes = remote_.settings.max_response_bytes;
  // The closure shares ownership of the secret store, so it stays usable whatever happens to
  // remote_. With no store the keychain hook is left unset.
  if (remote_.accounts.secrets) {
    speech.keychain = [secrets = remote_.accounts.secrets](const std::string& name) {
      return keychain_password(secrets.get(), "kiv", name);
    };
  }
  // Each selection works on a fresh snapshot, so the availability flags are recomputed first; this
  // asks the file system and the keychain and may block the calling thread. The context holds a
  // bare pointer to the snapshot, which therefore has to stay alive until the selection returns.
  speech.select_candidates = [this](ModelCapability capability, const std::optional<std::string>& model) {
    const UnifiedRegistry snapshot = registry_snapshot();
    ModelSelectionContext selection;
    selection.registry = &snapshot;
    selection.default_models = config_.default_models;
    return select_model_for_capability(selection, capability, model);
  };
  speech_.set(std::make_shared<const SpeechServices>(std::move(speech)));
}

InferenceService::~InferenceService() = default;

// Returns null when the backend has no key pool; request_key_pool_save and flush_statistics test
// for that and do nothing. The save closure captures the pool and the file record by shared
// pointer rather than the service, so it does not depend on the service's members.
std::unique_ptr<CoalescingSave> InferenceService::make_key_pool_save() {
  std::shared_ptr<KeyPool> pool = remote_.key_pool;
  if (!pool) return nullptr;
  key_pool_file_ = std::make_shared<KeyPoolFile>();
  // The counters are read when the save runs, so one save covers every call before it. The file
  // is replaced atomically: a crash mid-save leaves the previous snapshot whole. Under a steady
  // stream of calls the file is rewritten (and synced) once per spacing rather than after every
  // few calls; a call after a quiet spell is saved at once, and a flush saves what is pending.
  auto save = [pool, file = key_pool_file_] {
    std::filesystem::path path;
    {
      // The path is copied out and the lock dropped before the file is written.
      // request_key_pool_save takes the same mutex on its way through, and would otherwise wait
      // for the disk.
      std::lock_guard lock(file->mu);
      path = file->path;
    }
    try {
      write_key_pool_stats(path, *pool);
    } catch (const std::exception& e) {
      // A failed save is logged and swallowed. Nothing is lost from memory, as the counters stay
      // in the pool and the next save reads them again.
      base::diag::debug(kServiceTarget, std::string("auto-save key pool stats failed: ") + e.what());
    }
  };
  return std::make_unique<CoalescingSave>(std::move(save), kKeyPoolSaveSpacing);
}

// The result refers into config_, so it is valid for as long as the service lives.
const std::string& InferenceService::embedding_model_name() const noexcept {
  return config_.embedding_model ? *config_.embedding_model : config_.default_embedding_model;
}

// The loader is swapped as a whole behind a shared pointer. A load already under way keeps the
// loader it picked up, and the next one sees the new loader.
void InferenceService::set_local_loader(LocalBackendLoader loader) {
  loader_.set(std::make_shared<const LocalBackendLoader>(std::move(loader)));
}

void InferenceService::set_model_files_fetcher(ModelFilesFetcher fetcher) {
  fetcher_.set(std::make_shared<const ModelFilesFetcher>(std::move(fetcher)));
}

void InferenceService::set_web_services(WebServices web) {
  web_.set(std::make_shared<const WebServices>(std::move(web)));
}

void InferenceService::set_speech_services(SpeechServices speech) {
  // A caller that leaves the selector empty keeps the one in place, at first the constructor's
  // closure over this service's registry. Without this step replacing the speech services would
  // lose model selection.
  if (!speech.select_candidates) speech.select_candidates = speech_.get()->select_candidates;
  speech_.set(std::make_shared<const SpeechServices>(std::move(speech)));
}

void InferenceService::set_whisper_transcriber(std::shared_ptr<WhisperTranscriber> whisper) {
  // Replaced whole under the slot's exchange; a concurrent set_speech_services may win the race,
  // as any two attachments of one slot do.
  SpeechServices speech = *speech_.get();
  speech.whisper = std::move(whisper);
  speech_.set(std::make_shared<const SpeechServices>(std::move(speech)));
}

// Returns the runner that was attached before, so a caller can put it back. Delegated models count
// as available while a runner is attached, but their flags change only at the next refresh.
std::shared_ptr<InferenceRunner> InferenceService::set_inference_runner(std::shared_ptr<InferenceRunner> runner) {
  return runner_.exchange(std::move(runner));
}

std::shared_ptr<LocalOffloadTarget> InferenceService::set_local_offload_target(
    std::shared_ptr<LocalOffloadTarget> target) {
  return offload_.exchange(std::move(target));
}

std::shared_ptr<LocalOffloadTarget> InferenceService::local_offload_target() const {
  // Inside an inference worker the target is hidden, so run_local_candidate loads and runs the
  // model in this process instead of handing the request on again.
  if (is_inference_worker()) return nullptr;
  return offload_.get();
}

// ---- Registry -----------------------------------------------------------------------------

void InferenceService::register_model(ModelSchema model) {
  std::lock_guard lock(registry_mu_);
  registry_.insert(std::move(model));
  // Drops the cached view, so the next current_registry call copies the registry afresh. Holders
  // of the earlier view keep their old, unchanged snapshot.
  registry_view_.reset();
}

UnifiedRegistry InferenceService::registry_snapshot() {
  // The refresh takes registry_mu_ itself, so it has to run before the lock below is taken.
  refresh_model_availability();
  std::lock_guard lock(registry_mu_);
  return registry_;
}

// The directory is the models directory joined with the model's id, not its display name. It is
// computed without looking at the disk, so it may not exist yet.
std::optional<std::filesystem::path> InferenceService::model_directory(std::string_view model_id) const {
  if (!config_.models_dir) return std::nullopt;
  return *config_.models_dir / std::string(model_id);
}

std::vector<LocalModelEntry> InferenceService::local_model_table() {
  std::vector<LocalModelEntry> table;
  std::lock_guard lock(registry_mu_);
  for (const auto& [id, model] : registry_.models()) {
    if (!std::holds_alternative<LocalSource>(model.source)) continue;
    const auto dir = model_directory(model.id);
    std::error_code ec;
    // The disk is asked directly instead of using the availability flags, so the answer is current
    // without a refresh. A file system error is taken as "not downloaded" because the error-code
    // overload does not throw.
    const bool downloaded = dir && std::filesystem::exists(*dir / "model.gguf", ec);
    table.push_back({model.name, model.cost.ram_mb.value_or(0), downloaded});
  }
  return table;
}

boost::asio::awaitable<std::filesystem::path> InferenceService::fetch_model_files(std::string model) {
  // The downloader's table holds the registry's local models under their ids, so that a model's
  // files land in its directory (see model_directory); a name is resolved to its id first.
  LocalModelRegistry local;
  if (config_.models_dir) local.models_dir = *config_.models_dir;
  std::string target = model;
  {
    // The table is copied inside this block so that the mutex is released before the download is
    // awaited; a std::lock_guard must not be held across a suspension.
    std::lock_guard lock(registry_mu_);
    // A name that resolves to nothing, or to a model that is not local, goes to the downloader
    // unchanged.
    if (const ModelSchema* schema = registry_.resolve(model); schema && std::holds_alternative<LocalSource>(schema->source)) {
      target = schema->id;
    }
    for (const auto& [id, schema] : registry_.models()) {
      if (const auto* source = std::get_if<LocalSource>(&schema.source)) {
        local.models.push_back({schema.id, source->hf_repo, source->hf_filename, source->tokenizer_repo});
      }
    }
  }
  if (!config_.models_dir) local.models.clear();  // nowhere to put them
  // A DownloadError leaves this coroutine translated to InferenceError, the type the service
  // throws elsewhere. Other exceptions pass through as they are.
  std::optional<InferenceError> failure;
  try {
    auto download = download_model_files(std::move(local), target, config_.inference);
    co_return co_await std::move(download);
  } catch (const DownloadError& e) {
    failure = as_inference_error(e);
  }
  throw *failure;
}

// Works in three steps: copy the models under the lock, work out the flags on the copies, then
// write the flags back under the lock. It blocks on files and the keychain, which is why the async
// variants run it away from the workers.
void InferenceService::refresh_model_availability() {
  const bool runner = runner_.get() != nullptr;
  const std::shared_ptr<WhisperTranscriber> whisper = speech_.get()->whisper;
  // The flags are worked out without the registry lock (keychain questions take a while) and
  // applied to the models still registered then.
  std::vector<ModelSchema> models;
  {
    std::lock_guard lock(registry_mu_);
    // The binding copies each entry, so the move takes from that copy and leaves the registry
    // intact.
    for (auto [id, model] : registry_.models()) models.push_back(std::move(model));
  }
  // The sign-in question is put at most once per refresh, and only if some model needs it; the
  // answer is then reused for the remaining models.
  std::optional<bool> signed_in;
  const auto hosted_signed_in = [&] {
    if (!signed_in) {
      const AccountProvider* account = remote_.accounts.account.get();
      // When an account provider exists it alone decides. The access token override is consulted
      // only when there is none.
      signed_in = account != nullptr ? account->credentials_available() : auth::managed_access_token_override().has_value();
    }
    return *signed_in;
  };
  std::map<std::string, std::pair<bool, bool>> flags;  // id -> available, ready
  for (ModelSchema& model : models) {
    const auto dir = model_directory(model.id);
    const bool gguf = dir && std::filesystem::exists(*dir / "model.gguf");
    std::visit(
        [&](const auto& source) {
          using S = std::decay_t<decltype(source)>;
          if constexpr (std::is_same_v<S, LocalSource>) {
            model.available = gguf;
            model.ready = gguf;
          } else if constexpr (std::is_same_v<S, RemoteApiSource>) {
            const SecretStore* secrets = remote_.accounts.secrets.get();
            bool key = false;
            // OpenRouter models accept either a plain API key or the key stored by the OAuth
            // sign-in, so either one makes them available.
            if (source.protocol == ApiProtocol::open_router) {
              key = resolve_keychain_api_key("OPENROUTER_API_KEY", secrets).has_value() ||
                    keychain_password(secrets, "kiv", "OPENROUTER_OAUTH_API_KEY").has_value();
            } else {
              // The main variable is tried first, then the alternatives in order until one yields
              // a key. An empty main name is skipped rather than looked up.
              key = !source.api_key_env.empty() && resolve_keychain_api_key(source.api_key_env, secrets).has_value();
              for (const auto& name : source.api_key_envs) {
                if (!key) key = resolve_keychain_api_key(name, secrets).has_value();
              }
            }
            model.available = key;
            model.ready = true;
          } else if constexpr (std::is_same_v<S, OllamaSource>) {
            model.available = true;
            model.ready = true;
          } else if constexpr (std::is_same_v<S, WhisperCppSource>) {
            model.available = true;
            // Ready means that the attached transcriber finds the model file; with no transcriber
            // attached the model stays available but not ready.
            model.ready = whisper != nullptr && whisper->model_file_exists(source.model);
          } else if constexpr (std::is_same_v<S, VllmMlxSource>) {
            // The variable can only raise this flag. When it is unset, the model keeps the value
            // it already carried.
            if (env_present("VLLM_MLX_ENDPOINT")) model.available = true;
            model.ready = gguf;
          } else if constexpr (std::is_same_v<S, ProprietarySource>) {
            const bool oauth = std::holds_alternative<OAuth2Pkce>(source.auth);
            // The order of the && matters: the account is asked only for a source that signs in
            // through OAuth, so other proprietary models cost no sign-in check.
            model.available = proprietary_credentials_available(source.provider, model.provider, source.auth,
                                                                oauth && hosted_signed_in());
            model.ready = true;
          } else if constexpr (std::is_same_v<S, DelegatedSource>) {
            model.available = runner;
            model.ready = true;
          } else {
            model.available = false;
            model.ready = std::is_same_v<S, WindowsSpeechSource>;
          }
        },
        model.source);
    flags[model.id] = {model.available, model.ready};
  }
  std::lock_guard lock(registry_mu_);
  UnifiedRegistry refreshed;
  // The loop goes over the registry as it is now, not over the copies made earlier. A model
  // registered in the meantime has no entry in flags and keeps its own values, and a model
  // replaced under the same id keeps its new definition and takes just the two flags.
  for (auto [id, model] : registry_.models()) {
    if (auto found = flags.find(model.id); found != flags.end()) {
      model.available = found->second.first;
      model.ready = found->second.second;
    }
    refreshed.insert(std::move(model));
  }
  registry_ = std::move(refreshed);
  registry_view_.reset();
}

std::shared_ptr<const UnifiedRegistry> InferenceService::current_registry() {
  std::lock_guard lock(registry_mu_);
  // The copy is made on the first call after a change and then shared, so repeated calls cost no
  // more than a lock and a pointer copy. register_model and the refresh are what reset it.
  if (!registry_view_) registry_view_ = std::make_shared<const UnifiedRegistry>(registry_);
  return registry_view_;
}

boost::asio::awaitable<std::shared_ptr<const UnifiedRegistry>> InferenceService::refreshed_registry_async() {
  // The job holds this pointer, so a service owned by a shared pointer outlives the work done on
  // the other thread. If no shared pointer owns the service, the result is null and the caller has
  // to keep it alive.
  std::shared_ptr<InferenceService> keep = weak_from_this().lock();
  auto refreshed = [this, keep] {
    refresh_model_availability();
    return current_registry();
  };
  co_return co_await base::run_off_workers(std::move(refreshed));
}

boost::asio::awaitable<UnifiedRegistry> InferenceService::registry_snapshot_async() {
  std::shared_ptr<InferenceService> keep = weak_from_this().lock();
  auto snapshot = [this, keep] { return registry_snapshot(); };
  co_return co_await base::run_off_workers(std::move(snapshot));
}

// The configured directory wins, and otherwise it is `.kiv` under HOME. If HOME is unset or empty
// there is no directory at all, and auto_save_service_stats then saves nothing.
std::optional<std::filesystem::path> InferenceService::data_dir() const {
  if (config_.data_dir) return config_.data_dir;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".kiv";
}

// ---- HTTP candidate -----------------------------------------------------------------------

namespace {

// Looks for the shape {"function": {"name": "done"}}. Entries of another shape are skipped, not
// rejected.
bool tools_include_done(const std::optional<std::vector<json::Value>>& tools) {
  if (!tools) return false;
  for (const json::Value& def : *tools) {
    const json::Value* function = def.find("function");
    if (!function || !function->is_object()) continue;
    const json::Value* name = function->find("name");
    if (name && name->is_string() && name->as_string() == "done") return true;
  }
  return false;
}

// Makes sure the `done` call carries the model's real answer when that was written as text beside
// the call. A missing or non-string result takes the text if there is any.
void backfill_done_result(ProviderResponse& response) {
  for (ToolCall& call : response.tool_calls) {
    if (call.name != "done") continue;
    auto it = call.arguments.find("result");
    if (it == call.arguments.end()) {
      if (!response.text.empty()) call.arguments["result"] = json::Value(response.text);
    } else if (it->second.is_string()) {
      const std::string& current = it->second.as_string();
      // Sizes are in bytes. The result "completed" has 9, so a 200-byte text replaces it, while a
      // 5-byte text does not; a result of 50 bytes or more is kept however long the text is.
      if (current.size() < 50 && response.text.size() > current.size()) it->second = json::Value(response.text);
    } else if (!response.text.empty()) {
      it->second = json::Value(response.text);
    }
  }
}

}  // namespace

// Both parameters are references and are used again after the network call, so the caller has to
// keep the request and the schema alive until the awaitable finishes. Failures of each step are
// thrown.
boost::asio::awaitable<ProviderResponse> InferenceService::run_http_candidate(const GenerateRequest& request,
                                                                              const ModelSchema& schema) {
  std::optional<std::string> system = request.context;
  if (tools_include_done(request.tools)) system = request.context.value_or("") + std::string(kDoneToolNote);

  // An empty list is read as "no restriction known", so the temperature is sent. A list that
  // leaves temperature out holds it back.
  const bool send_temperature =
      schema.supported_params.empty() || std::find(schema.supported_params.begin(), schema.supported_params.end(),
                                                   SamplingParam::temperature) != schema.supported_params.end();

  ProtocolResult<RemoteEndpoint> endpoint = resolve_remote_endpoint(schema);
  if (!endpoint) throw endpoint.error();
  const ProtocolHandler& handler = protocol_handler_for(endpoint.value().protocol);

  // These give the references below an lvalue to bind to when the request has no messages or
  // images. With a temporary in its place, the conditional expression would copy the request's
  // whole vector.
  static const base::NoDestroy<std::vector<Message>> kNoMessages;
  static const base::NoDestroy<std::vector<ContentBlock>> kNoBlocks;
  const std::vector<Message>& messages = request.messages ? *request.messages : *kNoMessages;
  const std::vector<ContentBlock>& images = request.images ? *request.images : *kNoBlocks;
  // Unsupported media and response formats are refused here, before any prompt is built or
  // anything is sent.
  if (auto media = check_media_support(handler, messages, images)) throw *media;
  if (auto format = check_response_format_support(handler, request.response_format)) throw *format;

  std::string prompt;
  // A context length of 0 means there is no limit to cut to, so the prompt goes out whole.
  // Otherwise the system text, tools, attachments and requested output tokens are all passed in,
  // since they share the window with the prompt.
  if (schema.context_length != 0) {
    const std::uint64_t attachments = estimate_request_tokens(request.images, request.messages);
    std::optional<std::string_view> system_view;
    if (system) system_view = *system;
    prompt = truncate_prompt_to_context(request.prompt, system_view, request.tools, request.params.max_tokens.value,
                                        attachments, schema.context_length);
  } else {
    prompt = request.prompt;
  }

  // Proprietary models take the Responses form of input whatever their protocol handler is; other
  // sources use the handler's own message builder.
  ProtocolResult<BuiltMessages> built = std::holds_alternative<ProprietarySource>(schema.source)
                                            ? build_responses_input(messages, prompt, system, images)
                                            : handler.build_messages(messages, prompt, system, images);
  if (!built) throw built.error();

  ProviderRequest provider;
  provider.model = wire_model_id(schema);
  provider.messages = std::move(built.value().messages);
  provider.system = std::move(built.value().system);
  // The note about `done` is added behind the context, so a stable prefix of the context is still
  // a prefix of the longer system text.
  provider.system_cache_prefix = request.context_stable_prefix;
  if (request.tools) provider.tools = handler.build_tools(*request.tools);
  provider.tool_choice = request.params.tool_choice;
  provider.response_format = request.response_format;
  // A model that does not list temperature gets -1.0 here instead of the request's value.
  provider.temperature = send_temperature ? request.params.temperature : -1.0;
  provider.max_tokens = request.params.max_tokens.value;
  provider.thinking_budget = request.params.budget_tokens;
  provider.stream = false;
  provider.prompt_cache = request.cache_control;
  provider.cache_ttl_one_hour = request.params.cache_ttl == CacheTtl::one_hour;
  provider.parallel_tool_calls = request.params.parallel_tool_calls;

  // The span is built only when the info level is on. It is reset straight after the await, before
  // the error check, so it measures the remote call alone.
  std::optional<base::diag::Span> span;
  if (base::diag::enabled(base::diag::Level::info, kRemoteTarget)) {
    span.emplace(base::diag::Span::Detached{}, kRemoteTarget, "inference.remote_call",
                 std::initializer_list<base::diag::Field>{{"model", schema.name}, {"provider", schema.provider}});
  }
  auto send = send_provider_request(provider, schema, remote_);
  ProtocolResult<ProviderResponse> sent = co_await std::move(send);
  span.reset();
  if (!sent) throw sent.error();
  ProviderResponse response = std::move(sent.value());

  if (request.cache_control && response.usage && response.usage->cache_read_input_tokens == 0 &&
      response.usage->cache_creation_input_tokens == 0) {
    base::diag::debug(kRemoteTarget,
                      "prompt caching requested but nothing was cached (read=0, write=0) — prompt likely below the "
                      "model's minimum cacheable length, or the cached prefix changed between requests",
                      {{"model", provider.model}, {"prompt_tokens", response.usage->input_tokens}});
  }
  backfill_done_result(response);
  co_return response;
}

// ---- Local candidate and the backend slot -------------------------------------------------

boost::asio::awaitable<AttemptAnswer> InferenceService::run_local_candidate(const GenerateRequest& request,
                                                                            std::string model_id) {
  // An offload target takes precedence over the in-process backend. The request is copied so that
  // the model id can be set without touching the caller's object.
  if (auto offload = local_offload_target()) {
    GenerateRequest copy = request;
    copy.model = model_id;
    auto call = offload->generate(std::move(copy));
    json::Value answer = co_await std::move(call);
    AttemptAnswer out;
    // A missing or non-string text leaves the answer's text empty instead of failing. This path
    // fills in neither token usage nor the time to first token.
    if (const json::Value* text = answer.find("text"); text && text->is_string()) out.text = text->as_string();
    if (const json::Value* calls = answer.find("tool_calls"); calls && calls->is_array()) {
      // Tool calls of the wrong shape fail the attempt, and the JSON error is turned into an
      // InferenceError.
      try {
        out.tool_calls = json::from_value<std::vector<ToolCall>>(*calls);
      } catch (const json::Error& e) {
        throw InferenceError::inference_failed(std::string("offload answer: ") + e.what());
      }
    }
    co_return out;
  }

  // The backend is loaded by model id: the id names the model's directory (see model_directory).
  co_await ensure_local_backend(model_id);
  LocalGeneration generation = co_await generate_on_local_backend(request);

  AttemptAnswer out;
  out.text = std::move(generation.text);
  TokenUsage usage;
  usage.input_tokens = generation.prompt_tokens;
  usage.output_tokens = generation.completion_tokens;
  usage.total_tokens = generation.prompt_tokens + generation.completion_tokens;
  usage.context_window = kLocalContextWindow;
  out.usage = usage;
  out.ttft_ms = generation.ttft_ms;
  co_return out;
}

boost::asio::awaitable<std::string> InferenceService::loaded_local_model() {
  // Loading and generating both hold the write side of this lock, so the question waits until they
  // are done. An empty string means that no model is loaded.
  auto guard = co_await local_lock_.read();
  co_return local_backend_ ? local_model_id_ : std::string();
}

boost::asio::awaitable<LocalGeneration> InferenceService::generate_on_local_backend(GenerateRequest request) {
  auto guard = co_await local_lock_.write();
  // The lock is free for a moment between ensure_local_backend and this point, so
  // clear_local_backend may have emptied the slot; the request then fails instead of using a null
  // backend.
  if (!local_backend_) {
    throw InferenceError::inference_failed("local backend was unloaded before generation could start");
  }
  // The lock stays held while the generation runs, so the backend serves one request at a time.
  auto job = [backend = local_backend_, request = std::move(request)] { return backend->generate(request); };
  co_return co_await base::run_blocking(std::move(job));
}

boost::asio::awaitable<void> InferenceService::clear_local_backend() {
  // Waiting for the write side lets a running generation finish before the backend is dropped.
  auto guard = co_await local_lock_.write();
  local_backend_.reset();
  local_model_id_.clear();
}

boost::asio::awaitable<void> InferenceService::ensure_local_backend(std::string model_id) {
  {
    // The usual case, the model already loaded, needs just the shared side of the lock. The guard
    // ends with this block, because the write lock below could not be taken while it is held.
    auto guard = co_await local_lock_.read();
    if (local_backend_ && local_model_id_ == model_id) co_return;
  }
  auto guard = co_await local_lock_.write();
  // Checked again because the lock was released in between: two requests for the same model can
  // both miss above, and the second to get the write lock finds the work done.
  if (local_backend_ && local_model_id_ == model_id) co_return;
  // Another model is loaded: it is replaced, never answered for this one.
  local_backend_.reset();
  // The slot is emptied before the fetch, so the old model's weights need not sit in memory beside
  // the new ones. It also means that any failure from here on leaves no model loaded, not the
  // previous one.
  local_model_id_.clear();
  const std::shared_ptr<const ModelFilesFetcher> fetcher = fetcher_.get();
  const std::shared_ptr<const LocalBackendLoader> loader = loader_.get();
  if (!fetcher || !*fetcher || !loader || !*loader) {
    throw InferenceError::inference_failed("no local model runtime is available for " + model_id);
  }
  // Loading reads the whole weights file: it runs on the blocking pool.
  auto load = [this, loader](std::filesystem::path dir) {
    // The job owns the loader, the directory and a copy of the device, so it touches no member of
    // the service while it runs on the other thread.
    auto job = [loader, dir = std::move(dir), device = config_.local_device] { return (*loader)(dir, device); };
    return base::run_blocking(std::move(job));
  };
  auto fetch = (*fetcher)(model_id);
  std::filesystem::path dir = co_await std::move(fetch);
  std::shared_ptr<LocalBackend> backend;
  // C++ does not allow co_await inside a catch handler. The handler therefore only purges and
  // logs, and the second attempt follows after the block, signalled by backend still being null.
  try {
    auto first = load(dir);
    backend = co_await std::move(first);
  } catch (const InferenceError& load_error) {
    const std::size_t removed = purge_corrupt_cache_files(dir);
    // When no file was removed, fetching again would change nothing, so the original load error
    // goes to the caller.
    if (removed == 0) throw;
    // Mended here: the load fails only if the files pulled again fail too.
    base::diag::info(kServiceTarget,
                     "loading the local backend failed; corrupt cache files were purged, pulling the files again once",
                     {{"model", model_id}, {"error", load_error.display()}});
  }
  // Also reached when the loader returned null without throwing. There is no handler around this
  // second attempt, so its errors go straight out and there is no third.
  if (!backend) {
    auto refetch = (*fetcher)(model_id);
    dir = co_await std::move(refetch);
    auto second = load(dir);
    backend = co_await std::move(second);
  }
  // The backend and its id are set together under the write lock, and only after a successful
  // load, so a reader cannot see one without the other.
  local_backend_ = std::move(backend);
  local_model_id_ = std::move(model_id);
}

// ---- Cache purge ----------------------------------------------------------------------------

CacheFileState classify_cache_file(const std::filesystem::path& path) {
  // The cheap checks come first and the full hash last. A file is called corrupt on evidence; one
  // whose content has no known digest to compare with is unknown, and the purge leaves it alone.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // status follows symbolic links, so a link whose target is gone is corrupt, just like an empty
  // file.
  if (ec || !std::filesystem::is_regular_file(status)) return CacheFileState::corrupt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return CacheFileState::corrupt;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return CacheFileState::unknown;
  const std::string name = resolved.filename().string();
  // In a content-addressed cache the file's name is its SHA-256, which is 64 hex digits. A file in
  // `blobs` with a 40-digit name, or any file outside `blobs`, cannot be checked this way and is
  // unknown.
  const bool hex_name = name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                          return std::isxdigit(c) != 0;
                        });
  if (resolved.parent_path().filename() != "blobs" || !hex_name) return CacheFileState::unknown;
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return CacheFileState::corrupt;
  base::Sha256 hasher;
  // Reading in pieces of 65,536 bytes keeps memory use flat however large the weights file is.
  std::vector<char> chunk(64 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 100,000 bytes gives 65,536 and then 34,464; testing the stream instead of
    // gcount would drop the second piece and spoil the digest.
    if (in.gcount() > 0) hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  // The loop ends at the end of the file and on a read error alike; bad() tells the error apart.
  if (in.bad()) return CacheFileState::corrupt;
  const std::string digest = hasher.finish_hex();
  // Case is ignored because the name check above accepts upper-case hex digits too.
  return base::utf8::equals_ignore_ascii_case(digest, name) ? CacheFileState::ok : CacheFileState::corrupt;
}

std::size_t purge_corrupt_cache_files(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  // A directory that cannot be opened counts as nothing removed, which makes ensure_local_backend
  // rethrow its load error.
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so only real directories are descended into.
    // Following links to directories could lead round in a loop.
    const auto own = entry.symlink_status(type_ec);
    if (!type_ec && std::filesystem::is_directory(own)) {
      removed += purge_corrupt_cache_files(entry.path());
      continue;
    }
    if (classify_cache_file(entry.path()) != CacheFileState::corrupt) continue;
    // Model files may be links to blobs. Removing the link alone would leave the damaged blob for
    // the next fetch to find, so the target goes too, and it has to be resolved while the link
    // still exists. For a dangling link the resolution fails and just the link is removed.
    if (!type_ec && std::filesystem::is_symlink(own)) {
      std::error_code resolve_ec;
      const auto target = std::filesystem::canonical(entry.path(), resolve_ec);
      if (!resolve_ec) std::filesystem::remove(target, resolve_ec);
    }
    std::error_code remove_ec;
    // Counts the entries removed, so a link and its blob add one together. An entry that could not
    // be deleted is not counted, since the caller takes a non-zero result as a reason to fetch
    // again.
    if (std::filesystem::remove(entry.path(), remove_ec) && !remove_ec) ++removed;
  }
  return removed;
}

// ---- Statistics auto-save -------------------------------------------------------------------

namespace {

// Gives auto_save_service_stats, which is not a coroutine itself, something to return when its
// work is already done.
boost::asio::awaitable<void> nothing_to_await() { co_return; }

}  // namespace

// Most calls find the outcome files saved less than a minute ago and only ask for the key-pool
// counters: that is done in place, without a coroutine of the size of the outcome save.
boost::asio::awaitable<void> InferenceService::auto_save_service_stats() {
  if (is_inference_worker()) return nothing_to_await();
  // The configured directory is used where it stands (no copy per call).
  std::optional<std::filesystem::path> home_dir;
  // This may point at the local home_dir, so it must not be used after the function returns;
  // save_outcomes_then_key_pool takes its path by value for that reason.
  const std::filesystem::path* dir = config_.data_dir ? &*config_.data_dir : nullptr;
  if (!dir) {
    home_dir = data_dir();
    if (!home_dir) return nothing_to_await();
    dir = &*home_dir;
  }
  bool due = false;
  {
    std::lock_guard lock(save_mu_);
    // Due when nothing has been saved yet or at least 60 seconds have passed: at 59 seconds it is
    // not due, at 60 it is. Two calls close together may both find it due; their file writes then
    // take turns on ledger_mu_.
    due = !last_outcome_save_ || clock_->now() - *last_outcome_save_ >= std::chrono::seconds(60);
  }
  if (due) return save_outcomes_then_key_pool(*dir);
  request_key_pool_save(*dir);
  return nothing_to_await();
}

void InferenceService::request_key_pool_save(const std::filesystem::path& dir) {
  if (!key_pool_save_) return;
  {
    // Nearly every call names the directory of the call before: the file's path is built only
    // when the directory changes.
    std::lock_guard lock(key_pool_file_->mu);
    // The path has to be in place before the request below, because the save reads it when it
    // runs. Comparing the native strings avoids comparing the paths element by element.
    if (key_pool_file_->path.empty() || key_pool_file_->dir.native() != dir.native()) {
      key_pool_file_->path = dir / "key_pool_stats.json";
      key_pool_file_->dir = dir;
    }
  }
  // Called after the lock is released, since the save takes the same mutex to read the path.
  key_pool_save_->request();
}

boost::asio::awaitable<void> InferenceService::save_outcomes_then_key_pool(std::filesystem::path dir) {
  std::vector<InferenceTrace> records;
  {
    // The tracker's lock covers just the sweep and the drain; the file work below runs on the
    // records taken out here.
    std::lock_guard guard(tracker_lock_);
    tracker_.sweep_pending_traces(300);
    records = tracker_.drain_completed_traces();
  }
  bool wrote = false;
  std::optional<std::string> failure;
  // Switching off the ledger through the environment skips this file alone; the outcome profiles
  // below are still written.
  if (!OutcomeAutoSave::ledger_disabled_by_environment() && !records.empty()) {
    // This guard ends with the block. The same lock is taken again for the profiles, and that
    // would wait for ever if the first guard were still held.
    auto ledger = co_await ledger_mu_.lock();
    try {
      append_outcome_ledger(dir / "outcome_ledger.jsonl", records);
      wrote = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // A ledger failure skips the profiles for this round. They have not been taken from the tracker
  // yet, so a later save can still write them.
  if (!failure) {
    // The text is taken under the tracker's lock and written without it (requests wait on
    // that lock with their worker); saves follow one another, so a later text is written last.
    auto writing = co_await ledger_mu_.lock();
    std::optional<std::string> text;
    try {
      std::lock_guard guard(tracker_lock_);
      text = tracker_.take_outcome_profiles_text();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (text) {
      try {
        write_outcome_profiles(dir / "outcome_profiles.json", *text);
        wrote = true;
      } catch (const std::exception& e) {
        failure = e.what();
        // The text was already taken from the tracker, so after a failed write the profiles are
        // marked as changed again; otherwise the next save could find nothing to write.
        std::lock_guard guard(tracker_lock_);
        tracker_.mark_outcome_profiles_changed();
      }
    }
  }
  if (failure) {
    base::diag::debug(kServiceTarget, "auto-save outcomes failed: " + *failure);
  } else if (wrote) {
    // The time moves on only when a file was written without a failure. After an error, or a round
    // with nothing to write, the next call finds the save due again.
    std::lock_guard lock(save_mu_);
    last_outcome_save_ = clock_->now();
  }

  // The key-pool counters are requested even when the outcome files failed, as the two are
  // independent.
  request_key_pool_save(dir);
}

// Covers just the key-pool counters; the outcome files are not written here. Without a key pool
// there is nothing to flush.
void InferenceService::flush_statistics() {
  if (key_pool_save_) key_pool_save_->flush();
}

}  // namespace kiv::inference
