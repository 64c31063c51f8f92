// kiv::json base64 — strict standard base64 (RFC 4648 section 4, padded) and
// the URL-safe alphabet without padding. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/error.hpp"

namespace kiv::json {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode_nopad(std::string_view bytes);

// Strict decoding: exact padding, no whitespace, no other alphabet, zero
// unused bits in the last symbol. Throws Error (no position) with one of:
//   "Invalid symbol {byte}, offset {offset}."   (also '=' in a wrong place)
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
std::string base64_decode(std::string_view text);
// URL-safe alphabet, no padding allowed; same messages.
std::string base64url_decode_nopad(std::string_view text);
// Non-throwing forms: false and the message on failure.
bool try_base64_decode(std::string_view text, std::string& out, std::string* message = nullptr);

}  // namespace kiv::json
