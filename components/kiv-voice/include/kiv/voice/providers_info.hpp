#pragma once
// The fixed table of the speech-to-text and text-to-speech providers this build knows.
//
// `available` tells whether a provider is present in this build at all, not whether it is ready
// (an API key, a permission or a model download shows up only as errors when it is used).
// voice_providers_json() writes the table as a compact JSON array of {id, kind, available,
// description}, members in that order, non-ASCII text (the em dashes) as UTF-8. Pure; never fails.
#include <string>
#include <string_view>
#include <vector>

namespace kiv::voice {

enum class VoiceProviderKind { stt, tts };

struct VoiceProviderInfo {
  std::string id;
  VoiceProviderKind kind = VoiceProviderKind::stt;
  bool available = true;
  std::string description;
  bool operator==(const VoiceProviderInfo&) const = default;
};

// "stt" or "tts".
std::string_view kind_name(VoiceProviderKind kind);

// The eight entries, in table order, as a new list.
std::vector<VoiceProviderInfo> voice_providers();

std::string voice_providers_json();

}  // namespace kiv::voice
