// Small routines shared by the remote request code and the generate path: secret redaction of
// transport errors, the retry split of HTTP failures, endpoint URL joining, prompt truncation to
// the context window, the small-model choice for classify tasks, and the download lock registry.
//
// Everything here is a pure function or reads process state (memory statistics, diagnostics
// switches) without locking, except `download_locks()`, whose map is guarded by a mutex held only
// while an entry is looked up or added. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/base/sync.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/protocol/handler.hpp"  // join_endpoint_url
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// The error text with up to 8 causes appended (": {}" each, skipped when the text already ends
// with it; ": ..." after an eighth), its credentials replaced as base::redact_credentials does
// (the user info of URLs by "REDACTED@", the values of credential parameters by "REDACTED"), and
// the whole cut to 512 bytes plus "... (truncated)" when longer.
std::string redact_secrets(std::string_view message, std::span<const std::string> causes = {});
std::string redact_secrets(const http::Error& error);

// The text an HTTP failure of a remote call carries inside "inference failed: {}":
// "{context}: {redacted error}{suffix}", the suffix being " [{notice}]" when a certificate-store
// notice is given and the failure is a connection failure that is not a time-out.
std::string api_error_message(const CertStoreNotice* notice, std::string_view context,
                              const http::Error& error);
// Whether a failed send attempt may be retried: failures while connecting, sending, reading or
// decoding the body, and time-outs are; build, redirect-policy and status failures are not.
bool is_retryable_http_error(const http::Error& error);

// The text carried by the error of an OpenRouter call without a key.
inline constexpr std::string_view kOpenRouterKeyMissing =
    "OpenRouter requires a key \xE2\x80\x94 run `kiv keys set openrouter` or connect your OpenRouter "
    "account in KivHost";


// Token estimate of a text of n bytes: n / 4, or 1 below 8 bytes.
std::uint64_t estimate_text_tokens(std::size_t bytes);

// The prompt, or its tail cut to fit what the context window leaves after the system text, the
// tools, the output allowance, the attachments and 100 reserved tokens, prefixed with
// "[...truncated...]\n". Emits the warning "truncating prompt to fit context window (prefer
// compaction via kiv-memgine)" (target kiv_inference::remote) when it cuts.
std::string truncate_prompt_to_context(std::string_view prompt, std::optional<std::string_view> system,
                                       const std::optional<json::Array>& tools,
                                       std::uint64_t output_allowance, std::uint64_t attachment_tokens,
                                       std::uint64_t context_window);

// One row of the service's local model table.
struct LocalModelEntry {
  std::string name;
  std::uint64_t memory_mib = 0;
  bool downloaded = false;  // "model.gguf" exists in the model's directory
};

// The Qwen3 size ladder, smallest first.
inline constexpr std::string_view kQwen3Ladder[] = {"Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B",
                                                    "Qwen3-30B-A3B"};

// Free memory in MiB from /proc/meminfo (MemAvailable, else MemFree + Inactive); nullopt when it
// cannot be read.
std::optional<std::uint64_t> free_memory_mib();

// The first downloaded model of the ladder order (preferred, then up, then down) whose memory
// need fits the cap and leaves 1536 MiB of free memory; the preferred name when none does.
// `free_mib` nullopt: the memory condition counts as met.
std::string pick_small_local_model(std::string_view preferred, std::uint64_t memory_cap_mib,
                                   std::span<const LocalModelEntry> table,
                                   std::optional<std::uint64_t> free_mib);
// The same with the host's free memory.
std::string pick_small_local_model(std::string_view preferred, std::uint64_t memory_cap_mib,
                                   std::span<const LocalModelEntry> table);
// pick_small_local_model("Qwen3-0.6B", ...), with the debug event "routed small task (classify)".
std::string route_small_task(std::uint64_t memory_cap_mib, std::span<const LocalModelEntry> table);

// The process-wide registry of per-key download locks. Entries are never removed.
class DownloadLocks {
 public:
  // The lock of `key`, created on first use. Await its `lock()` after this returns.
  std::shared_ptr<base::AsyncMutex> lock_for(std::string_view key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> locks_;
};
DownloadLocks& download_locks();

// True when the path, links followed, is a regular file of non-zero size; false otherwise.
bool is_nonempty_file(const std::filesystem::path& path) noexcept;

}  // namespace kiv::inference
