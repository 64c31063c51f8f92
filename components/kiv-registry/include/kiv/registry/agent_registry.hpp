// AgentRegistry: the local agent registry, a per-user directory of small JSON files in which
// running agents announce themselves (`<name>.json`, one `AgentEntry` each, pretty-printed with
// all nine members and no final newline). The files are the whole state: the handle holds only
// the directory's path (and the clock it reads), takes no lock, and any number of processes may
// use one directory. Entries change only by an atomic replace or a removal, so a reader sees a
// whole old or new entry; the reaper reads each candidate again before removing it.
//
// Names follow the agent id rule (`is_valid_agent_id`); an operation on one entry checks the
// name before it touches any file. Every failure is a `RegistryError` with its fixed text.
// Distinct handles may be used from different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/registry/agent_entry.hpp"
#include "kiv/base/expected.hpp"

namespace kiv::registry {

enum class RegistryErrorKind : std::uint8_t {
  invalid_name,  // "invalid agent name (must be non-empty, alphanumeric + `-_.`): {name}"
  no_home_dir,   // "could not resolve home directory"
  io,            // "registry I/O error: {}"
  json,          // "registry JSON error: {}"
};

struct RegistryError {
  RegistryErrorKind kind;
  std::string message;  // the name, or the I/O or JSON error's text

  std::string display() const;
  bool operator==(const RegistryError&) const = default;
};

class AgentRegistry {
 public:
  // Whole seconds since the Unix epoch (0 before it).
  using Now = std::function<std::uint64_t()>;

  // Creates the directory and its missing parents (0700, kiv-base's private directories).
  static base::Expected<AgentRegistry, RegistryError> open(std::filesystem::path dir, Now now = {});
  // ~/.kiv/registry (HOME, else USERPROFILE); no_home_dir when neither is set.
  static base::Expected<AgentRegistry, RegistryError> open_default(Now now = {});

  const std::filesystem::path& dir() const { return dir_; }

  base::Expected<std::filesystem::path, RegistryError> entry_path(std::string_view name) const;

  // Stores the entry whole (replacing any of that name): a `registered_at` of 0 becomes now, and
  // a `last_heartbeat_at` of 0 becomes `registered_at`.
  std::optional<RegistryError> register_entry(const AgentEntry& entry) const;
  // Refreshes `last_heartbeat_at`; false (nothing written) when there is no entry of that name.
  base::Expected<bool, RegistryError> heartbeat(std::string_view name) const;
  // Removes the entry; an absent one is no failure.
  std::optional<RegistryError> unregister(std::string_view name) const;
  // Every readable `*.json` entry, sorted by the name inside (bytes); other files, temporaries,
  // unreadable and unparsable files are passed over.
  base::Expected<std::vector<AgentEntry>, RegistryError> list() const;
  // Removes the entries whose heartbeat is below now - max_age_secs (0 when that would be
  // negative) and still is when read again; the names removed, in list order.
  base::Expected<std::vector<std::string>, RegistryError> reap_stale(std::uint64_t max_age_secs) const;

 private:
  AgentRegistry(std::filesystem::path dir, Now now) : dir_(std::move(dir)), now_(std::move(now)) {}
  std::optional<RegistryError> write_entry(const std::filesystem::path& path, const AgentEntry& entry) const;

  std::filesystem::path dir_;
  Now now_;
};

}  // namespace kiv::registry
