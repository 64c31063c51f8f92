// The tail of an agent's log files: the last lines of `<logs>/<id>.stdout.log` and
// `<logs>/<id>.stderr.log`, without reading a large file whole. At most 8 MiB from the end of
// each file is scanned, in chunks of at most 64 KiB; when the file is longer, the first scanned
// line (possibly cut) is dropped, a warning is logged (target "kiv_registry::supervisor") and
// `more` is set. A missing file is empty, not an error; bytes that are not UTF-8 become U+FFFD. A
// file that a rotation cuts while it is read (a read ends early, or its last chunk is no longer at
// its end once the rest is read) is read again, up to eight times; only then is that a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/outcome.hpp"
#include "kiv/base/expected.hpp"
#include "kiv/registry/supervisor.hpp"
#include "kiv/registry/supervisor_views.hpp"

namespace kiv::registry {

inline constexpr std::uint64_t kLogTailCeiling = 8388608;
inline constexpr std::uint64_t kLogTailChunk = 65536;

// The lines of `text`, each a view into it: a line ends at each LF, which does not belong to it,
// nor does a CR right before the LF; text after the last LF is a line (a CR at its end kept); an
// empty text has no lines.
std::vector<std::string_view> collect_trimmed_lines(std::string_view text);

struct TailWindow {
  std::vector<std::string> lines;  // oldest first
  std::uint64_t total = 0;         // lines scanned
  bool more = false;               // older lines exist before the window

  bool operator==(const TailWindow&) const = default;
};

// The window of `count` lines (0: all) ending `offset` lines before the end of the scanned part of
// the file. Blocking; an I/O failure other than a missing file is returned as its text.
kiv::base::Outcome<TailWindow> tail_agent_log(const std::filesystem::path& path, std::uint64_t count,
                                              std::uint64_t offset);

// The tail of one agent's logs: `stream` "stdout" or "stderr" reads that file alone, anything else
// (or none) both. Count 100 and offset 0 when not given. invalid_id before any file is touched;
// io for a failed read (the other file is then not read). The file work runs on the blocking pool
// of the runtime it is awaited on.
boost::asio::awaitable<base::Expected<LogTail, SupervisorError>> supervisor_tail_agent_log(
    const Supervisor& supervisor, std::string id, std::optional<std::uint64_t> count,
    std::optional<std::string> stream, std::optional<std::uint64_t> offset);

// The same, given the logs directory.
boost::asio::awaitable<base::Expected<LogTail, SupervisorError>> tail_agent_logs_in(
    std::filesystem::path logs_dir, std::string id, std::optional<std::uint64_t> count,
    std::optional<std::string> stream, std::optional<std::uint64_t> offset);

}  // namespace kiv::registry
