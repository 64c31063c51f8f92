/*
 * Pins the voice provider table in both its forms: the JSON text, checked by its first and last
 * entries and then parsed for the order and availability of its rows, and the list behind it,
 * checked by length.
 */
#include "kiv/voice/providers_info.hpp"

#include <gtest/gtest.h>

#include "kiv/json/value.hpp"

namespace kiv::voice {
namespace providers_test {

TEST(Providers, TheFixedTableAsCompactJson) {
  const std::string text = voice_providers_json();
  // rfind with position 0 matches only at the start, which also fixes the key order and the
  // absence of spaces.
  EXPECT_EQ(text.rfind("[{\"id\":\"elevenlabs\",\"kind\":\"stt\",\"available\":true,\"description\":", 0), 0u);
  EXPECT_NE(text.find("{\"id\":\"apple_speech\",\"kind\":\"tts\",\"available\":true,\"description\":\"macOS "
                      "AVSpeechSynthesizer \xE2\x80\x94 built-in, no model download, no MLX dependency (macOS 10.14+)\"}]"),
            std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);  // the em dashes stay UTF-8
  const kiv::json::Value parsed = kiv::json::parse(text);
  ASSERT_EQ(parsed.as_array().size(), 8u);
  std::vector<std::string> rows;
  // Each row is folded into one string, so a mismatch prints as readable text. An id may appear
  // under both kinds.
  for (const auto& row : parsed.as_array()) {
    rows.push_back(row.find("id")->as_string() + "/" + row.find("kind")->as_string() +
                   (row.find("available")->as_bool() ? "" : " (unavailable)"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"elevenlabs/stt", "whisper_cpp/stt", "parakeet/stt", "apple_speech/stt",
                                            "elevenlabs/tts", "local/tts", "kokoro/tts (unavailable)",
                                            "apple_speech/tts"}));
  EXPECT_EQ(voice_providers().size(), 8u);
}

}  // namespace
}  // namespace kiv::voice
