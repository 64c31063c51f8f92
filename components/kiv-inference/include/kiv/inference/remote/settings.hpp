// InferenceSettings: the one settings object of the inference service, passed to whatever needs
// endpoints, trust or limits (nothing here reads the environment behind the caller's back except
// `from_environment`).
//
// A plain value: copy it freely; it is not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::inference {

struct InferenceSettings {
  // The model hub: its base URL, an optional access token (sent as a bearer token, never logged)
  // and the cache root (nullopt: `hub_cache_root()` at the time of use).
  std::string hub_endpoint = "https://huggingface.co";
  std::optional<std::string> hub_token;
  std::optional<std::filesystem::path> hub_cache_root;
  // A PEM bundle trusted instead of the system CA bundle by the clients built from these settings.
  std::optional<std::string> ca_file;
  // Whole-request limit of the web client (search, page fetch).
  std::chrono::milliseconds web_request_timeout{20'000};
  // Limits of hub requests: the wait for an answer's head, and the longest wait for the next
  // bytes of a download (settings KIV_HUB_HEAD_TIMEOUT_MS, KIV_HUB_STALL_TIMEOUT_MS).
  std::chrono::milliseconds hub_head_timeout{30'000};
  std::chrono::milliseconds hub_stall_timeout{30'000};
  // The least a download must bring: `hub_min_rate_bytes` in every `hub_min_rate_window` after
  // the answer's head (settings KIV_HUB_MIN_RATE_BYTES, KIV_HUB_MIN_RATE_WINDOW_MS), so a hub
  // that sends a byte now and then does not hold a download, and its model's lock, for ever.
  std::uint64_t hub_min_rate_bytes = 65'536;
  std::chrono::milliseconds hub_min_rate_window{30'000};

  // Defaults, with HF_ENDPOINT, HF_TOKEN and the hub limits taken from the environment when set
  // and not empty (limits: a positive count of milliseconds).
  static InferenceSettings from_environment();
};

}  // namespace kiv::inference
