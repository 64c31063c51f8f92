/*
 * Shared helpers for remote calls and small local models: they shape error text, decide on
 * retries, fit prompts into a context window, choose a local model by memory and hand out download
 * locks. Error text passes through `redact_secrets` before it is shown. Token counts are estimates
 * from byte lengths, so the prompt limit they lead to is approximate. Apart from the process-wide
 * lock table, the helpers keep no state between calls.
 */
#include "kiv/inference/remote/helpers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/redact.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::inference {

namespace {

// Byte length of the Unicode white-space character at `pos`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t pos) {
  // Bytes that are not valid UTF-8 count as no white space, so trimming stops at them.
  const base::utf8::Decoded d = base::utf8::decode(s, pos);
  return d.valid && base::utf8::is_white_space(d.code_point) ? d.length : 0;
}

constexpr std::size_t kRedactLimit = 512;

}  // namespace

std::string redact_secrets(std::string_view message, std::span<const std::string> causes) {
  std::string text(message);
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // At most eight causes are examined, which bounds the text for a long chain. A ninth is
    // replaced by an ellipsis.
    if (i == 8) {
      text += ": ...";
      break;
    }
    // A wrapper often repeats its cause at the end of its own message, and this test keeps the
    // text from appearing twice.
    if (!text.ends_with(causes[i])) {
      text += ": ";
      text += causes[i];
    }
  }
  // Redaction runs over the joined text and before the cut. Cutting first could split a credential
  // so that it is no longer recognised.
  std::string out = base::redact_credentials(text);
  if (out.size() > kRedactLimit) {
    // The cut may fall a few bytes short of 512 to keep a character whole, and the suffix comes on
    // top of the limit.
    out = std::string(base::utf8::cut_at_char_boundary(out, kRedactLimit)) + "... (truncated)";
  }
  return out;
}

std::string redact_secrets(const http::Error& error) { return redact_secrets(error.what(), error.causes()); }

std::string api_error_message(const CertStoreNotice* notice, std::string_view context, const http::Error& error) {
  std::string suffix;
  // The certificate store can explain a failed connection but not a timeout, so the notice is
  // added only for the former.
  if (notice != nullptr && error.is_connect() && !error.is_timeout()) {
    suffix = fmt::format(" [{}]", cert_store_notice_text(*notice));
  }
  return fmt::format("{}: {}{}", context, redact_secrets(error), suffix);
}

bool is_retryable_http_error(const http::Error& error) {
  // Faults in transport or in reading the reply may pass on a second try. A malformed request, a
  // redirect fault or an error status is not retried on this ground. The switch has no default, so
  // the compiler can warn about a new kind.
  switch (error.kind()) {
    case http::ErrorKind::connect:
    case http::ErrorKind::send:
    case http::ErrorKind::timeout:
    case http::ErrorKind::body:
    case http::ErrorKind::decode:
      return true;
    case http::ErrorKind::build:
    case http::ErrorKind::redirect:
    case http::ErrorKind::status:
      return false;
  }
  return false;
}

// Counts four bytes as one token and never returns 0: 7 bytes give 1, 8 give 2 and an empty text
// still gives 1.
std::uint64_t estimate_text_tokens(std::size_t bytes) { return bytes >= 8 ? bytes / 4 : 1; }

// Keeps the end of the prompt, where the latest text stands, and drops the beginning. With a
// window of 1000, an output allowance of 500 and no system text, tools or attachments, 600 are
// reserved and 400 remain. A prompt of 4000 bytes counts as 1000 tokens, so its last 1600 bytes
// are kept before the cut is tidied.
std::string truncate_prompt_to_context(std::string_view prompt, std::optional<std::string_view> system,
                                       const std::optional<json::Array>& tools,
                                       std::uint64_t output_allowance, std::uint64_t attachment_tokens,
                                       std::uint64_t context_window) {
  if (prompt.empty()) return std::string(prompt);
  std::uint64_t tools_tokens = 0;
  if (tools) tools_tokens = estimate_text_tokens(json::to_string(json::Value(*tools)).size());
  std::uint64_t reserved = 100 + (system ? estimate_text_tokens(system->size()) : 0) + tools_tokens +
                           output_allowance + attachment_tokens;
  // When the reserve exceeds the window, this yields 0 instead of wrapping, and the result is then
  // the truncation marker alone.
  std::uint64_t available = context_window > reserved ? context_window - reserved : 0;
  std::uint64_t prompt_tokens = estimate_text_tokens(prompt.size());
  if (available >= prompt_tokens) return std::string(prompt);

  base::diag::warn("kiv_inference::remote", "truncating prompt to fit context window (prefer compaction via kiv-memgine)",
                   {{"prompt_tokens", prompt_tokens}, {"available_tokens", available}, {"context_window", context_window}});
  std::string_view tail;
  if (available > 0) {
    const std::uint64_t keep = std::min<std::uint64_t>(prompt.size(), available * 4);
    tail = base::utf8::tail_at_char_boundary(prompt, static_cast<std::size_t>(keep));
  }
  // The cut usually lands inside a line or word, so the partial piece is dropped up to the first
  // line break or, if there is none, the first space. Text without either is kept as cut.
  if (auto nl = tail.find('\n'); nl != std::string_view::npos) {
    tail.remove_prefix(nl);
  } else if (auto sp = tail.find(' '); sp != std::string_view::npos) {
    tail.remove_prefix(sp);
  }
  while (!tail.empty()) {
    std::size_t w = whitespace_at(tail, 0);
    if (w == 0) break;
    tail.remove_prefix(w);
  }
  return "[...truncated...]\n" + std::string(tail);
}

std::optional<std::uint64_t> free_memory_mib() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::optional<std::uint64_t> available, free, inactive;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    // Lines that do not start with a name and a number are skipped, and the unit after the number
    // is ignored. Names are compared whole, so "Inactive(anon):" is not taken for "Inactive:".
    if (!(fields >> key >> kib)) continue;
    if (key == "MemAvailable:") available = kib;
    if (key == "MemFree:") free = kib;
    if (key == "Inactive:") inactive = kib;
  }
  // The kernel's own estimate is preferred. Without it, free plus inactive memory stands in.
  // Values are in KiB, so 2048000 becomes 2000 MiB.
  if (available) return *available / 1024;
  if (free) return (*free + inactive.value_or(0)) / 1024;
  return std::nullopt;
}

std::string pick_small_local_model(std::string_view preferred, std::uint64_t memory_cap_mib,
                                   std::span<const LocalModelEntry> table, std::optional<std::uint64_t> free_mib) {
  auto qualifies = [&](std::string_view name) {
    auto it = std::find_if(table.begin(), table.end(), [&](const LocalModelEntry& e) { return e.name == name; });
    if (it == table.end() || !it->downloaded) return false;
    if (it->memory_mib > memory_cap_mib) return false;
    // Leaves 1536 MiB beyond the model itself, so a model of 1000 MiB needs 2536 MiB free. If free
    // memory is unknown, only the cap decides.
    return !free_mib || *free_mib >= it->memory_mib + 1536;
  };
  std::vector<std::string_view> order{preferred};
  const std::size_t ladder = std::size(kQwen3Ladder);
  auto pos = std::find(std::begin(kQwen3Ladder), std::end(kQwen3Ladder), preferred);
  // A preferred name outside the ladder starts the search at the front, so the whole ladder is
  // tried and the backward pass is not needed.
  std::size_t start = pos == std::end(kQwen3Ladder) ? 0 : static_cast<std::size_t>(pos - std::begin(kQwen3Ladder));
  for (std::size_t i = start; i < ladder; ++i) order.push_back(kQwen3Ladder[i]);
  if (pos != std::end(kQwen3Ladder)) {
    // With the preferred model at position 2 of 5, the order is 2, 3, 4 and then 1, 0. The
    // decrement inside the condition lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = start; i-- > 0;) order.push_back(kQwen3Ladder[i]);
  }
  for (auto name : order) {
    if (qualifies(name)) return std::string(name);
  }
  // Nothing qualified, so the preferred name is returned all the same. The result is therefore no
  // proof that the model is downloaded or fits.
  return std::string(preferred);
}

std::string pick_small_local_model(std::string_view preferred, std::uint64_t memory_cap_mib,
                                   std::span<const LocalModelEntry> table) {
  return pick_small_local_model(preferred, memory_cap_mib, table, free_memory_mib());
}

std::string route_small_task(std::uint64_t memory_cap_mib, std::span<const LocalModelEntry> table) {
  std::string name = pick_small_local_model("Qwen3-0.6B", memory_cap_mib, table);
  if (base::diag::enabled(base::diag::Level::debug, "kiv_inference::router")) {
    base::diag::debug("kiv_inference::router", "routed small task (classify)", {{"selected", name}});
  }
  return name;
}

// Equal keys get the same mutex, so downloads of one item can be serialised while others proceed.
// `mu_` guards only the table and is released on return. The caller locks the returned mutex
// itself, and shared ownership keeps it alive.
std::shared_ptr<base::AsyncMutex> DownloadLocks::lock_for(std::string_view key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[std::string(key)];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

DownloadLocks& download_locks() {
  // Never deleted, so code that still runs during static destruction can use the table.
  static DownloadLocks* locks = new DownloadLocks();
  return *locks;
}

bool is_nonempty_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Links are followed, so a link to a regular file counts. Directories, missing paths and failed
  // queries all give false instead of an exception.
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace kiv::inference
