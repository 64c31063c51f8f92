// Launch guards of agent processes.
#include "kiv/registry/launch_guards.hpp"

#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <limits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/base64.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLaunchGuardsTarget = "kiv_registry::supervisor";

SupervisorError invalid_command(std::string_view text, std::string_view reason) {
  return {SupervisorErrorKind::invalid_command, std::string(text), std::string(reason)};
}

bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string text_of(const fs::path& path) { return kiv::base::utf8::lossy(path.native()); }

}  // namespace

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return std::nullopt;
}

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Expected<std::string, SupervisorError> validate_agent_id(std::string_view id) {
  if (!is_valid_agent_id(id)) return SupervisorError{SupervisorErrorKind::invalid_id, std::string(id)};
  if (id.size() > kMaxAgentIdBytes) {
    return SupervisorError{
        .kind = SupervisorErrorKind::invalid_id,
        .subject = std::string(id),
        .reason = fmt::format("{} bytes; at most {}, so that its longest file name, `{{id}}{}`, fits the file "
                              "system's limit of {} bytes",
                              id.size(), kMaxAgentIdBytes, kLongestAgentFileSuffix, kFileNameMaxBytes)};
  }
  return std::string(id);
}

std::optional<SupervisorError> validate_agent_command(std::string_view command) {
  if (command.empty()) return invalid_command(command, "command is empty");
  if (command.front() != '/') {
    return invalid_command(command, "command must be an absolute path; PATH lookup is not allowed");
  }
  if (has_dot_dot_component(command)) return invalid_command(command, "command path must not contain `..` segments");
  for (const std::string_view scratch : {"/tmp/", "/private/tmp/", "/var/tmp/", "/dev/shm/"}) {
    if (command.starts_with(scratch)) {
      return invalid_command(
          command, "command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)");
    }
  }
  struct stat st {};
  if (::stat(std::string(command).c_str(), &st) != 0) {
    return invalid_command(command, "command file does not exist or is not readable");
  }
  if (!S_ISREG(st.st_mode)) return invalid_command(command, "command path is not a regular file");
  if ((st.st_mode & 0111) == 0) return invalid_command(command, "command file has no execute bit set");
  return std::nullopt;
}

base::Expected<std::string, SupervisorError> resolve_interpreter(std::string_view name) {
  if (name.empty()) return invalid_command(name, "interpreter name is empty");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return invalid_command(name, "interpreter name must be a bare program name, not a path; pass paths via `command`");
  }
  if (name == "." || name.find("..") != std::string_view::npos) {
    return invalid_command(name, "interpreter name must not contain `..` segments");
  }
  const auto entries = kiv::base::path_entries();
  if (!entries) return invalid_command(name, "no $PATH set; cannot resolve interpreter");
  // Every entry counts, a relative one too: it ends the search with the command rule's reason.
  for (const std::string_view entry : *entries) {
    const fs::path candidate = fs::path(entry) / fs::path(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    const std::string text = text_of(candidate);
    if (auto error = validate_agent_command(text)) return *error;
    return candidate.native();
  }
  return invalid_command(name, "interpreter not found on $PATH");
}

base::Expected<std::string, SupervisorError> generate_agent_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return SupervisorError{SupervisorErrorKind::other, "could not generate an agent token: no random bytes available"};
  }
  for (std::size_t uuid = 0; uuid < 32; uuid += 16) {
    bytes[uuid + 6] = static_cast<unsigned char>((bytes[uuid + 6] & 0x0F) | 0x40);  // version 4
    bytes[uuid + 8] = static_cast<unsigned char>((bytes[uuid + 8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  return kiv::json::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<fs::path> agent_pid_file_path(std::string_view id) {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".kiv" / "run" / (std::string(id) + ".pid");
}

void write_pid_file(std::string_view id, std::int64_t pid) { write_pid_file_at(agent_pid_file_path(id), id, pid); }

// Each start of an agent writes its pid file: a failure is said once per path, its repeats (the
// restarts) at debug.
void write_pid_file_at(const std::optional<fs::path>& path, std::string_view id, std::int64_t pid) {
  if (!path) return;
  std::error_code ec;
  kiv::base::create_private_directories(path->parent_path(), ec);
  if (ec) {
    static constinit kiv::base::diag::OncePerCause said;
    const std::string dir = path->parent_path().native();
    said.emit(kiv::base::diag::Level::warn, kLaunchGuardsTarget, dir,
              "could not create pid-file directory; double-spawn guard degraded for this agent",
              {{"agent", id}, {"path", dir}, {"error", ec.message()}});
    return;
  }
  try {
    kiv::base::write_file_atomic(*path, std::to_string(pid));
  } catch (const std::exception& e) {
    static constinit kiv::base::diag::OncePerCause said;
    said.emit(kiv::base::diag::Level::warn, kLaunchGuardsTarget, path->native(),
              "could not write pid file; double-spawn guard degraded for this agent",
              {{"agent", id}, {"path", path->native()}, {"error", std::string_view(e.what())}});
  }
}

namespace {

// The pid of the trimmed text: an optional sign and digits within 32 bits, 2 or more.
std::optional<std::int32_t> instance_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || pid < 2) return std::nullopt;
  return pid;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace

std::optional<std::int32_t> check_external_instance(std::string_view id) {
  return check_external_instance_at(agent_pid_file_path(id), id);
}

std::optional<std::int32_t> check_external_instance_at(const std::optional<fs::path>& path, std::string_view id) {
  if (!path) return std::nullopt;
  std::string content;
  try {
    content = kiv::base::read_file(*path);
  } catch (const kiv::base::FileError& e) {
    if (e.error_number() != ENOENT) {
      // Read again at each start: said once per path.
      static constinit kiv::base::diag::OncePerCause said;
      said.emit(kiv::base::diag::Level::warn, kLaunchGuardsTarget, path->native(),
                "reading agent pid file failed; assuming no external instance",
                {{"agent", id}, {"path", path->native()}, {"error", std::string_view(e.what())}});
    }
    return std::nullopt;
  }
  const std::string_view text = trimmed(content);
  std::error_code ignored;
  const auto pid = instance_pid(text);
  if (!pid) {
    // Mended here, as a stale file is below: nothing left for the user to do.
    kiv::base::diag::info(kLaunchGuardsTarget, "agent pid file content unparseable; removing",
                          {{"agent", id}, {"path", path->native()}, {"content", text}});
    fs::remove(*path, ignored);
    return std::nullopt;
  }
  if (::kill(*pid, 0) == 0) return pid;
  kiv::base::diag::info(kLaunchGuardsTarget, "stale agent pid file (process gone); removing",
                        {{"agent", id}, {"pid", *pid}, {"path", path->native()}});
  fs::remove(*path, ignored);
  return std::nullopt;
}

void remove_pid_file_if_owned(std::string_view id, std::int64_t pid) {
  remove_pid_file_at(agent_pid_file_path(id), pid);
}

void remove_pid_file_at(const std::optional<fs::path>& path, std::int64_t pid) {
  if (!path) return;
  std::string content;
  try {
    content = kiv::base::read_file(*path);
  } catch (const kiv::base::FileError&) {
    return;
  }
  if (trimmed(content) != std::to_string(pid)) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

void signal_agent_process(std::int64_t pid, int signal) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return;
  const auto target = static_cast<pid_t>(pid);
  if (target > 1 && ::getpgid(target) == target) {
    ::kill(-target, signal);
    return;
  }
  ::kill(target, signal);
}

bool process_alive(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

kiv::base::ProcessSpec new_agent_command(std::string program) {
  kiv::base::ProcessSpec spec;
  spec.program = std::move(program);
  spec.group = kiv::base::ProcessGroup::new_session;
  return spec;
}

}  // namespace kiv::registry
