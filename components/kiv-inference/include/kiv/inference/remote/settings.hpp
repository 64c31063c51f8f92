// InferenceSettings: the one settings object of the inference service, passed to whatever needs
// endpoints, trust or limits (nothing here reads the environment behind the caller's back except
// `from_environment`).
//
// A plain value: copy it freely; it is not synchronised.
#pragma once

#include <chrono>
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

  // Defaults, with HF_ENDPOINT, HF_TOKEN and the hub limits taken from the environment when set
  // and not empty (limits: a positive count of milliseconds).
  static InferenceSettings from_environment();
};

}  // namespace kiv::inference
