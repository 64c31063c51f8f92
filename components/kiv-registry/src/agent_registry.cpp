// The local agent registry over its directory of entry files.
#include "kiv/registry/agent_registry.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/registry/launch_guards.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

std::string RegistryError::display() const {
  switch (kind) {
    case RegistryErrorKind::invalid_name:
      return "invalid agent name (must be non-empty, alphanumeric + `-_.`): " + kiv::base::utf8::excerpt(message);
    case RegistryErrorKind::no_home_dir:
      return "could not resolve home directory";
    case RegistryErrorKind::io:
      return "registry I/O error: " + message;
    case RegistryErrorKind::json:
      return "registry JSON error: " + message;
  }
  return message;
}

namespace {

std::uint64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

RegistryError io_error(std::string message) { return {RegistryErrorKind::io, std::move(message)}; }

// Whether anything exists at the path (links followed).
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The file's content; false when it cannot be read (a directory named like an entry included).
bool read_whole(const fs::path& path, std::string& text) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    text = kiv::base::read_file(path);
  } catch (const kiv::base::FileError&) {
    return false;
  }
  return true;
}

std::optional<AgentEntry> parse_entry(const std::string& text) {
  try {
    return read_agent_entry(text);
  } catch (const kiv::json::Error&) {
    return std::nullopt;
  }
}

}  // namespace

base::Expected<AgentRegistry, RegistryError> AgentRegistry::open(fs::path dir, Now now) {
  std::error_code ec;
  kiv::base::create_private_directories(dir, ec);
  if (ec) return io_error(ec.message());
  return AgentRegistry(std::move(dir), now ? std::move(now) : Now(&system_now));
}

base::Expected<AgentRegistry, RegistryError> AgentRegistry::open_default(Now now) {
  const auto home = home_directory();
  if (!home) return RegistryError{RegistryErrorKind::no_home_dir, ""};
  return open(*home / ".kiv" / "registry", std::move(now));
}

base::Expected<fs::path, RegistryError> AgentRegistry::entry_path(std::string_view name) const {
  if (!is_valid_agent_id(name)) return RegistryError{RegistryErrorKind::invalid_name, std::string(name)};
  return dir_ / (std::string(name) + ".json");
}

std::optional<RegistryError> AgentRegistry::write_entry(const fs::path& path, const AgentEntry& entry) const {
  std::string text;
  try {
    text = kiv::json::write_pretty(entry);
  } catch (const kiv::json::Error& e) {
    return RegistryError{RegistryErrorKind::json, e.message()};
  }
  try {
    // Owner-only, like the other stores under the home directory (an older 0644 file is tightened).
    kiv::base::write_file_atomic(path, text, {.mode = 0600, .keep_existing_mode = false});
  } catch (const kiv::base::FileError& e) {
    return io_error(e.what());
  }
  return std::nullopt;
}

std::optional<RegistryError> AgentRegistry::register_entry(const AgentEntry& entry) const {
  const auto path = entry_path(entry.name);
  if (!path.ok()) return path.error();
  AgentEntry stored = entry;
  if (stored.registered_at == 0) stored.registered_at = now_();
  if (stored.last_heartbeat_at == 0) stored.last_heartbeat_at = stored.registered_at;
  return write_entry(path.value(), stored);
}

base::Expected<bool, RegistryError> AgentRegistry::heartbeat(std::string_view name) const {
  const auto path = entry_path(name);
  if (!path.ok()) return path.error();
  if (!something_at(path.value())) return false;
  std::string text;
  try {
    text = kiv::base::read_file(path.value());
  } catch (const kiv::base::FileError& e) {
    return io_error(e.what());
  }
  AgentEntry entry;
  try {
    entry = read_agent_entry(text);
  } catch (const kiv::json::Error& e) {
    return RegistryError{RegistryErrorKind::json, e.what()};
  }
  entry.last_heartbeat_at = now_();
  if (auto error = write_entry(path.value(), entry)) return *error;
  return true;
}

std::optional<RegistryError> AgentRegistry::unregister(std::string_view name) const {
  const auto path = entry_path(name);
  if (!path.ok()) return path.error();
  if (!something_at(path.value())) return std::nullopt;
  std::error_code ec;
  if (!fs::remove(path.value(), ec) && ec) return io_error(ec.message());
  return std::nullopt;
}

base::Expected<std::vector<AgentEntry>, RegistryError> AgentRegistry::list() const {
  std::vector<AgentEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return io_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec.message());
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::string text;
    if (!read_whole(path, text)) continue;
    if (auto entry = parse_entry(text)) entries.push_back(std::move(*entry));
  }
  if (ec) return io_error(ec.message());
  std::stable_sort(entries.begin(), entries.end(), [](const AgentEntry& a, const AgentEntry& b) { return a.name < b.name; });
  return entries;
}

base::Expected<std::vector<std::string>, RegistryError> AgentRegistry::reap_stale(std::uint64_t max_age_secs) const {
  const std::uint64_t now = now_();
  const std::uint64_t cutoff = max_age_secs > now ? 0 : now - max_age_secs;
  auto listed = list();
  if (!listed.ok()) return listed.error();
  std::vector<std::string> removed;
  for (const AgentEntry& entry : listed.value()) {
    if (entry.last_heartbeat_at >= cutoff) continue;
    const auto path = entry_path(entry.name);
    if (!path.ok()) continue;
    std::string text;
    if (!read_whole(path.value(), text)) continue;
    const auto again = parse_entry(text);
    if (again && again->last_heartbeat_at >= cutoff) continue;  // a heartbeat came in since the listing
    std::error_code ec;
    if (fs::remove(path.value(), ec)) {
      removed.push_back(entry.name);
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      // Tried again at the next reap: said once per entry file.
      static constinit kiv::base::diag::OncePerCause said;
      said.emit(kiv::base::diag::Level::warn, "kiv_registry", path.value().native(), "kiv-registry: failed to reap stale entry",
                {{"agent", entry.name}, {"path", path.value().native()}, {"error", ec.message()}});
    }
  }
  return removed;
}

}  // namespace kiv::registry
