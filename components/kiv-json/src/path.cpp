// Path members: strings on reading, valid UTF-8 or an error on writing.
#include "kiv/json/path.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::json {

namespace {
constexpr std::string_view kPathExpected = "path string";
}  // namespace

void read_path(Reader& reader, std::string& path) { reader.read_string(path, kPathExpected); }

// The check comes first, so a path that fails it leaves nothing of itself in the output.
void write_path(Writer& writer, const std::string& path) {
  if (!kiv::base::utf8::is_valid(path)) throw Error("path contains invalid UTF-8 characters");
  writer.string(path);
}

void read_optional_path(Reader& reader, std::optional<std::string>& path) {
  if (reader.read_null()) {
    path.reset();
    return;
  }
  // Replaces any earlier path with an empty string for read_string to fill.
  path.emplace();
  reader.read_string(*path, kPathExpected);
}

// An empty path is still written as a string; only an absent one becomes null, which
// read_optional_path turns back into absent.
void write_optional_path(Writer& writer, const std::optional<std::string>& path) {
  if (path) write_path(writer, *path);
  else writer.null_value();
}

}  // namespace kiv::json
