// Codec pieces for members that hold a file-system path (kept as the path's bytes in a
// std::string), for use with `field(...).with(read, write)`:
//   - reading takes a JSON string, naming "path string" as the expected type in errors;
//   - writing fails with Error("path contains invalid UTF-8 characters") when the bytes are not
//     valid UTF-8, instead of repairing them as text members are.
// The optional forms read null as none and write none as null.
// Reentrant.
#pragma once

#include <optional>
#include <string>

#include "kiv/json/codec.hpp"

namespace kiv::json {

void read_path(Reader& reader, std::string& path);
void write_path(Writer& writer, const std::string& path);
void read_optional_path(Reader& reader, std::optional<std::string>& path);
void write_optional_path(Writer& writer, const std::optional<std::string>& path);

}  // namespace kiv::json
