// The secret index: the names (service and key) of the secrets stored through the module, kept
// in the per-user file ~/.kiv/secret_index.json. It never holds a secret's value.
//
// JSON (kiv::json record descriptions):
// - IndexEntry {"service", "key"}: both required ("struct IndexEntry with 2 elements").
// - SecretIndex {"entries"}: the list of entries in file order, empty when absent; any array
//   prefix reads.
//
// `read_secret_index` reads a whole text and throws kiv::json::Error (the reader's message and
// position). `load_secret_index` reads the index file: only a file that does not exist reads as
// an empty index. A file that exists but cannot be read, or whose text is not an index, is a
// SecretIndexError naming the file, so that nobody rewrites the index from an empty one and
// drops the names it holds.
//
// Plain values and pure functions apart from the file read; thread-safe.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::secrets {

struct IndexEntry {
  std::string service;
  std::string key;

  bool operator==(const IndexEntry&) const = default;
};

struct SecretIndex {
  std::vector<IndexEntry> entries;

  bool operator==(const SecretIndex&) const = default;
};

KIV_JSON_DECLARE(IndexEntry);
KIV_JSON_DECLARE(SecretIndex);

// An index file that exists but cannot be read or is not an index. The message names the file:
// "failed to read secret index '{path}': {system error}" or
// "invalid secret index '{path}': {reader message with position}".
class SecretIndexError : public std::runtime_error {
 public:
  SecretIndexError(std::string message, std::filesystem::path path);
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

SecretIndex read_secret_index(std::string_view text);

// The index held by the file at `path`; an empty index when no file is there. Throws
// SecretIndexError otherwise (see above); changes nothing.
SecretIndex load_secret_index(const std::filesystem::path& path);

}  // namespace kiv::secrets
