// The local vllm-mlx server runtime: discovery, provisioning, ports, start and liveness.
#include "kiv/inference/runner/vllm_runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::inference {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionProbe = "import importlib.metadata as m; print(m.version('vllm-mlx'))";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  auto home = env_text("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Component-wise identity of a path: "/a/b/" and "/a//b" are the same directory.
std::string component_key(const std::string& path) {
  std::string key = !path.empty() && path.front() == '/' ? "/" : "";
  bool first = true;
  for (const auto& piece : split(path, '/')) {
    if (piece.empty() || (piece == "." && !first)) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += piece;
    first = false;
  }
  return key;
}

// The shebang's interpreter of a launcher script, or nothing when the file is no UTF-8 text or has
// no "#!" first line.
std::optional<std::string> launcher_interpreter(const fs::path& candidate) {
  std::ifstream in(candidate, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (!base::utf8::is_valid(text)) return std::nullopt;
  std::string_view line(text);
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("#!")) return std::nullopt;
  return std::string(base::utf8::trim_white_space(line.substr(2)));
}

bool probe_accepts(const std::string& interpreter) {
  base::ProcessSpec spec;
  spec.program = interpreter;
  spec.args = {"-c", std::string(kVersionProbe)};
  spec.stdin_mode = base::Stdio::null;
  base::ProcessResult result;
  try {
    result = base::run_process(spec);
  } catch (const base::ProcessError&) {
    return false;
  }
  if (!result.success()) return false;
  return vllm_mlx_version_accepted(base::utf8::lossy(result.stdout_data));
}

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number);
}

}  // namespace

std::optional<fs::path> visual_runtime_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".kiv" / "visual-runtime";
}

fs::path vllm_mlx_bin_in(const fs::path& dir) { return dir / "bin" / "vllm-mlx"; }

std::optional<fs::path> find_on_path(std::string_view name) {
  auto path = env_text("PATH");
  if (!path || !base::utf8::is_valid(*path)) return std::nullopt;
  for (const auto& entry : split(*path, ':')) {
    fs::path candidate = fs::path(entry) / std::string(name);
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::uint64_t leading_digits_value(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_vllm_mlx_version(std::string_view probe_output) {
  const std::string trimmed(base::utf8::trim_white_space(probe_output));
  const auto pieces = split(trimmed, '.');
  std::string_view major_text = pieces[0];
  if (major_text.starts_with('+')) major_text.remove_prefix(1);
  if (major_text.empty()) return std::nullopt;
  std::uint64_t major = 0;
  for (char c : major_text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (major > (UINT64_MAX - digit) / 10) return std::nullopt;
    major = major * 10 + digit;
  }
  const std::uint64_t minor = pieces.size() > 1 ? leading_digits_value(pieces[1]) : 0;
  return std::make_pair(major, minor);
}

bool vllm_mlx_version_accepted(std::string_view probe_output) {
  const auto version = parse_vllm_mlx_version(probe_output);
  if (!version) return false;
  return version->first >= 1 || (version->first == 0 && version->second >= 3);
}

std::optional<fs::path> find_vllm_mlx() {
  if (auto override_bin = env_text("KIV_VLLM_MLX_BIN")) {
    if (regular_file_at(*override_bin)) return canonical_or_same(*override_bin);
  }
  std::vector<std::string> dirs;
  if (auto path = env_text("PATH")) {
    for (auto& entry : split(*path, ':')) dirs.push_back(std::move(entry));
  }
  if (auto home = home_dir()) {
    dirs.push_back((*home / ".local" / "bin").string());
    dirs.push_back((*home / ".local" / "share" / "uv" / "tools" / "vllm-mlx" / "bin").string());
    dirs.push_back((*home / ".kiv" / "visual-runtime" / "bin").string());
  }
  std::vector<std::string> seen;
  for (const auto& dir : dirs) {
    const std::string key = component_key(dir);
    bool duplicate = false;
    for (const auto& s : seen) duplicate = duplicate || s == key;
    if (duplicate) continue;
    seen.push_back(key);

    const fs::path candidate = fs::path(dir) / "vllm-mlx";
    if (!regular_file_at(candidate)) continue;
    const auto interpreter = launcher_interpreter(candidate);
    if (!interpreter) continue;
    if (!probe_accepts(*interpreter)) continue;
    return canonical_or_same(candidate);
  }
  return std::nullopt;
}

std::uint16_t allocate_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("could not allocate a local port: " + system_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("could not allocate a local port: " + system_error_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("could not read allocated port: " + system_error_text(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string local_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string exit_status_text(const std::optional<int>& exit_code, const std::optional<int>& signal,
                             bool core_dumped) {
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  return "exit status: unknown";
}

// ---- Server processes --------------------------------------------------------------------------

VllmServerProcess::~VllmServerProcess() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  try {
    base::wait_child(pid_);
  } catch (const base::ProcessError&) {
    // Already reaped elsewhere: nothing left to do.
  }
}

bool VllmServerProcess::alive() {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  try {
    if (base::wait_child(pid_, std::chrono::steady_clock::now())) {
      reaped_ = true;
      return false;
    }
    return true;
  } catch (const base::ProcessError&) {
    reaped_ = true;
    return false;
  }
}

bool vllm_server_alive(VllmServerProcess* process) { return process != nullptr && process->alive(); }

std::optional<std::pair<fs::path, fs::path>> vllm_log_files(std::uint16_t port) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path dir = *home / ".kiv" / "logs";
  const std::string stem = "vllm-mlx-" + std::to_string(port);
  return std::make_pair(dir / (stem + ".stdout.log"), dir / (stem + ".stderr.log"));
}

std::unique_ptr<VllmServerProcess> spawn_vllm_mlx_server(const fs::path& bin, const std::string& model,
                                                         std::uint16_t port) {
  base::DetachedOutput output{"/dev/null", "/dev/null", 0666};
  if (auto logs = vllm_log_files(port)) {
    std::error_code ec;
    base::create_private_directories(logs->first.parent_path(), ec);
    auto can_open = [](const fs::path& p) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    };
    if (!ec && can_open(logs->first) && can_open(logs->second)) {
      output.stdout_path = logs->first.string();
      output.stderr_path = logs->second.string();
    }
  }
  base::ProcessSpec spec;
  spec.program = bin.string();
  spec.args = {"serve", model, "--host", "127.0.0.1", "--port", std::to_string(port)};
  spec.parent_death_signal = SIGKILL;
  try {
    return std::make_unique<VllmServerProcess>(base::spawn_detached(spec, output), port);
  } catch (const base::ProcessError& e) {
    const int err = e.error_number() != 0 ? e.error_number() : EIO;
    throw std::system_error(std::error_code(err, std::system_category()));
  }
}

// ---- Provisioning ------------------------------------------------------------------------------

VllmProvisionError VllmProvisionError::uv_missing(std::string_view install_guide) {
  return VllmProvisionError(
      Kind::uv_missing,
      "`uv` is required to provision the vllm-mlx runtime but was not found on PATH; install uv (" +
          std::string(install_guide) + ") or `pip install vllm-mlx` yourself",
      "");
}

VllmProvisionError VllmProvisionError::step_failed(std::string step, std::string message) {
  std::string text = "provisioning step `" + step + "` failed: " + message;
  return VllmProvisionError(Kind::step_failed, std::move(text), std::move(step));
}

VllmProvisionError VllmProvisionError::still_missing(const std::string& dir) {
  return VllmProvisionError(Kind::still_missing, "vllm-mlx still not found after provisioning into " + dir, "");
}

boost::asio::awaitable<void> run_uv_command(std::vector<std::string> args, std::string step) {
  auto job = [args = std::move(args)]() -> std::optional<std::string> {
    base::ProcessSpec spec;
    spec.program = "uv";
    spec.args = args;
    spec.stdin_mode = base::Stdio::null;
    base::ProcessResult result;
    try {
      result = base::run_process(spec);
    } catch (const base::ProcessError& e) {
      return e.error_number() != 0 ? system_error_text(e.error_number()) : std::string(e.what());
    }
    if (result.success()) return std::nullopt;
    return "uv exited with " + exit_status_text(result.exit_code, result.signal) + ": " +
           base::utf8::excerpt(base::utf8::trim_white_space(base::utf8::lossy(result.stderr_data)));
  };
  auto failure = co_await base::run_blocking(std::move(job));
  if (failure) throw VllmProvisionError::step_failed(std::move(step), std::move(*failure));
}

boost::asio::awaitable<fs::path> provision_vllm_mlx(std::string install_guide) {
  if (!find_on_path("uv")) throw VllmProvisionError::uv_missing(install_guide);
  const auto dir = visual_runtime_dir();
  if (!dir) throw VllmProvisionError::step_failed("resolve-home", "HOME is not set");
  std::error_code ec;
  base::create_private_directories(*dir, ec);
  if (ec) throw VllmProvisionError::step_failed("mkdir", ec.message());

  auto venv = run_uv_command({"venv", "--python", "python3", dir->string()}, "venv");
  co_await std::move(venv);
  const fs::path python = *dir / "bin" / "python";
  auto install =
      run_uv_command({"pip", "install", "--python", python.string(), std::string(kVllmMlxRequirement)}, "pip-install");
  co_await std::move(install);

  const fs::path managed = vllm_mlx_bin_in(*dir);
  if (regular_file_at(managed)) co_return managed;
  auto lookup = [] { return find_vllm_mlx(); };
  if (auto found = co_await base::run_blocking(lookup)) co_return *found;
  throw VllmProvisionError::still_missing(dir->string());
}

}  // namespace kiv::inference
