// The local vllm-mlx server runtime: finding a usable `vllm-mlx` executable (with its version
// probe), provisioning a private Python environment for it with `uv`, a free loopback port,
// starting `vllm-mlx serve` with its log files, and the liveness of a started server.
//
// Paths live under the user's home directory, read from HOME only:
//   ~/.kiv/visual-runtime              the managed environment provisioning creates
//   ~/.kiv/visual-runtime/bin/vllm-mlx the executable provisioning installs
//   ~/.kiv/logs/vllm-mlx-{port}.{stdout|stderr}.log   append-only server output, one pair per port
//
// Servers listen on 127.0.0.1 only: the start passes the loopback host explicitly, since the
// server's own default is every interface and it has no authentication.
//
// Discovery, the version probe and `spawn_vllm_mlx_server` block (they run child processes or
// touch files): call them from the blocking pool in async code. `run_uv_command` and
// `provision_vllm_mlx` are coroutines that run their children on the blocking pool. Nothing here
// holds shared state; every function may be called from any thread. A `VllmServerProcess` may be
// used from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/process.hpp"

namespace kiv::inference {

// The address of uv's installation guide quoted in the uv-missing text (a setting).
inline constexpr std::string_view kDefaultUvInstallGuide = "https://docs.astral.sh/uv/getting-started/installation/";
// The requirement the runtime installs.
inline constexpr std::string_view kVllmMlxRequirement = "vllm-mlx>=0.3.0";

// ~/.kiv/visual-runtime; nothing when HOME is not set.
std::optional<std::filesystem::path> visual_runtime_dir();
// {dir}/bin/vllm-mlx.
std::filesystem::path vllm_mlx_bin_in(const std::filesystem::path& dir);

// The first PATH entry (split at ":", in order) holding a regular file of that name (links
// followed, execute permission not checked), joined with the name. Nothing when PATH is unset,
// not valid UTF-8, or no entry matches.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The value of the ASCII digits at the start of the text; 0 when there are none or they overflow.
std::uint64_t leading_digits_value(std::string_view text);

// The (major, minor) version of the probe's output: trimmed, split at "."; the first piece all
// ASCII digits (a leading "+" allowed) fitting u64; the minor `leading_digits_value` of the second
// piece (0 when none). Nothing when the major piece is not numeric.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_vllm_mlx_version(std::string_view probe_output);
// Whether a probe output names version 0.3 or later.
bool vllm_mlx_version_accepted(std::string_view probe_output);

// A usable vllm-mlx executable: KIV_VLLM_MLX_BIN when it names a regular file (no probe), else
// the first launcher script "vllm-mlx" in PATH, ~/.local/bin, ~/.local/share/uv/tools/vllm-mlx/bin
// and ~/.kiv/visual-runtime/bin (duplicates removed) whose interpreter reports version 0.3 or
// later. Canonicalised when possible. Never fails; nothing when none is usable.
std::optional<std::filesystem::path> find_vllm_mlx();

// A free TCP port on 127.0.0.1 (bound on port 0, read back, closed). Throws std::runtime_error:
// "could not allocate a local port: {}" / "could not read allocated port: {}".
std::uint16_t allocate_local_port();

// "http://127.0.0.1:{port}".
std::string local_base_url(std::uint16_t port);

// "exit status: {code}", or "signal: {n} ({NAME})" (the name left out when the signal has none),
// with " (core dumped)" when the child left a core dump.
std::string exit_status_text(const std::optional<int>& exit_code, const std::optional<int>& signal,
                             bool core_dumped = false);

// A started `vllm-mlx serve` child. It leads its own session and process group; dropping the
// handle kills that group and reaps the child (kill on drop), and the child gets SIGKILL when
// this process ends (a parent-death signal).
class VllmServerProcess {
 public:
  VllmServerProcess(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
  ~VllmServerProcess();
  VllmServerProcess(const VllmServerProcess&) = delete;
  VllmServerProcess& operator=(const VllmServerProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  std::uint16_t port() const noexcept { return port_; }
  // True while the child has not exited, checked without waiting; an error of the check counts as
  // not alive.
  bool alive();

 private:
  std::mutex mu_;
  pid_t pid_;
  std::uint16_t port_;
  bool reaped_ = false;
};

// The log files of the server on `port` under ~/.kiv/logs (nothing when HOME is not set).
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> vllm_log_files(std::uint16_t port);

// Starts "{bin} serve {model} --host 127.0.0.1 --port {port}" with stdin from the null device and
// its output appended to the port's log files (created 0666 before the umask, with their
// directory, which is owner-only); when HOME is unset or a log file cannot be opened, output goes to the null device.
// Throws std::system_error with the start's operating-system error.
std::unique_ptr<VllmServerProcess> spawn_vllm_mlx_server(const std::filesystem::path& bin,
                                                         const std::string& model, std::uint16_t port);
// `alive()` of the handle (false for none).
bool vllm_server_alive(VllmServerProcess* process);

// The error of provisioning, with its display texts.
class VllmProvisionError : public std::runtime_error {
 public:
  enum class Kind { uv_missing, step_failed, still_missing };

  // "`uv` is required to provision the vllm-mlx runtime but was not found on PATH; install uv
  // ({guide}) or `pip install vllm-mlx` yourself".
  static VllmProvisionError uv_missing(std::string_view install_guide);
  // "provisioning step `{step}` failed: {message}".
  static VllmProvisionError step_failed(std::string step, std::string message);
  // "vllm-mlx still not found after provisioning into {dir}".
  static VllmProvisionError still_missing(const std::string& dir);

  Kind kind() const noexcept { return kind_; }
  const std::string& step() const noexcept { return step_; }

 private:
  VllmProvisionError(Kind kind, std::string text, std::string step)
      : std::runtime_error(std::move(text)), kind_(kind), step_(std::move(step)) {}
  Kind kind_;
  std::string step_;
};

// Runs "uv" (found through PATH) with the arguments on the blocking pool. Throws
// VllmProvisionError::step_failed(step, text): the system error when it cannot start, "uv exited
// with {status}: {trimmed stderr}" on failure.
boost::asio::awaitable<void> run_uv_command(std::vector<std::string> args, std::string step);

// Installs vllm-mlx into the runtime directory and returns the usable executable: uv found on
// PATH (else uv missing, before anything is created), HOME ("resolve-home"), the directory
// ("mkdir"), "uv venv --python python3 {dir}" ("venv"), "uv pip install --python {dir}/bin/python
// vllm-mlx>=0.3.0" ("pip-install"), then the managed executable, or `find_vllm_mlx`, or still
// missing. Both uv steps run on every call, whatever the directory holds. Throws VllmProvisionError.
boost::asio::awaitable<std::filesystem::path> provision_vllm_mlx(
    std::string install_guide = std::string(kDefaultUvInstallGuide));

}  // namespace kiv::inference
