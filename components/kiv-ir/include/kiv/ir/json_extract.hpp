// Cutting JSON text out of a language model's reply.
//
// Replies often wrap the JSON in a Markdown code fence (```json ... ```) or
// surround it with prose. These functions find the JSON text; they do not
// parse it, and the caller parses what it receives. Markers are compared byte
// for byte (case-sensitive); fenced text is trimmed of Unicode white space.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::ir {

// The text of one JSON object from the reply, or none. Tried in order: a
// ```json fence holding an object, a bare ``` fence (directly followed by a
// line break) holding an object, the first balanced object inside the first
// fence of any tag, the first balanced object of the whole reply.
std::optional<std::string> extract_json_block(std::string_view reply);

// The text of one JSON array from the reply (or, from a ```json fence only,
// of one JSON object), or none. Tried in order: a ```json fence holding an
// array or object, the first fence holding an array, the first balanced array
// of the whole reply.
std::optional<std::string> extract_json_array(std::string_view reply);

// The slice of `text` from its first `open` character through the `close`
// that balances it, or none when there is no `open` or it is never closed.
// Only the first `open` is tried. Characters inside JSON strings (with
// backslash escapes) are not counted; brackets of the other kind are ignored.
std::optional<std::string_view> extract_balanced(std::string_view text, char open, char close);

}  // namespace kiv::ir
