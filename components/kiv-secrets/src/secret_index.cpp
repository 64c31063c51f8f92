/*
 * Parses the index of stored secret names and loads it from a file. Loading reads the whole text
 * and passes it to the same parser callers can use directly, and turns file and JSON errors into
 * one exception type that carries the path.
 */
#include "kiv/secrets/secret_index.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/record.hpp"

namespace kiv::secrets {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(IndexEntry, "IndexEntry",
                field("service", &IndexEntry::service),
                field("key", &IndexEntry::key));

KIV_JSON_DEFINE(SecretIndex, "SecretIndex", field("entries", &SecretIndex::entries).or_default());

SecretIndexError::SecretIndexError(std::string message, std::filesystem::path path)
    : std::runtime_error(std::move(message)), path_(std::move(path)) {}

SecretIndex read_secret_index(std::string_view text) { return kiv::json::read<SecretIndex>(text); }

SecretIndex load_secret_index(const std::filesystem::path& path) {
  std::string text;
  try {
    text = kiv::base::read_file(path);
  } catch (const kiv::base::FileError& e) {
    // ENOENT also covers a missing parent directory, as before the first index is written. Any
    // other number, such as EACCES, must throw, or an unreadable index would look empty.
    if (e.error_number() == ENOENT) return SecretIndex{};
    const std::string reason = std::error_code(e.error_number(), std::system_category()).message();
    throw SecretIndexError(fmt::format("failed to read secret index {}: {}",
                                       kiv::base::utf8::quoted_excerpt(path.native()), reason), path);
  }
  try {
    return read_secret_index(text);
  } catch (const kiv::json::Error& e) {
    throw SecretIndexError(fmt::format("invalid secret index {}: {}",
                                       kiv::base::utf8::quoted_excerpt(path.native()), e.what()), path);
  }
}

}  // namespace kiv::secrets
