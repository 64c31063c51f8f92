// Google's generateContent format, spoken by two handlers: Gemini (the only protocol that takes
// video and audio content) and Vertex AI (bearer authentication, no video or audio). The model
// travels in the URL (`gemini_generate_url`, `vertex_generate_url`), not in the body.
//
// Pure functions; the handlers are static objects shared by all threads.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/inference/protocol/handler.hpp"

namespace kiv::inference {

// The handler of ApiProtocol::google ("google-gemini").
const ProtocolHandler& gemini_handler() noexcept;
// The handler of ApiProtocol::vertex_ai ("vertex-ai").
const ProtocolHandler& vertex_ai_handler() noexcept;

// One content block as a Gemini part: inline base64 data or a file reference by URI (local paths
// as "file://{path}", unchanged and never read).
json::Value gemini_inline_media(const ContentBlock& block);

// The mime type of an image URL by its ending (".png", ".webp", ".heic", ".heif"; ASCII case
// ignored), "image/jpeg" for anything else.
std::string_view image_url_mime_type(std::string_view url);

// One message as a Gemini content {"role", "parts"}; none for system messages and provider
// output items.
std::optional<json::Value> gemini_message_content(const Message& message);

json::Value gemini_build_body(const ProviderRequest& request);
ProtocolResult<ProviderResponse> parse_gemini_response(std::string_view body);

}  // namespace kiv::inference
