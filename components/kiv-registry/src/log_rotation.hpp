// Rotation of a supervised agent's logs: `rotate_agent_log` keeps one log near its limit with one
// older generation beside it, `<log>.1`, and `watch_agent_logs` looks at a running agent's logs
// and rotates each as it passes the limit.
//
// What a rotation keeps, where it cuts and what can be lost where:
// 1. A log within its limit, or missing, is left alone. Only a regular file of this user's is
//    rotated, and only one with no other name unless it is the file the agent was given (its own
//    open log, which a backup or `ln` may have given a second name while it runs: it is cut in
//    place as ever, and the other name sees the cut): a symbolic link in its place is not
//    followed, and a log of another user's, another file with another name (a hard link planted
//    in the log's place) or one that cannot be opened for writing (an append-only file) is not
//    touched. The rotation then fails and says why.
// 2. `<log>.1` is made afresh each time: a private temporary beside it (created `O_EXCL`, no link
//    followed, owner-only), filled inside the kernel without syncing (a log needs no durability),
//    then exchanged in. The file it replaces loses its name and is removed once the cut is made
//    (off the cut's way), so a link kept to it elsewhere keeps its content, and between rotations
//    nothing but the log and `<log>.1` is there. A rotation needs room for the log, `<log>.1` and
//    that one copy: where the file system has less room left than the limit and a quarter, the old
//    `<log>.1` (older than anything the rotation keeps) is removed first, so that the agent's writes
//    do not run out of room.
// 3. `<log>.1` takes the last `limit` bytes before the cut, from the first line that starts among
//    them (the log's first line when they begin there), whole lines only where it can: where the
//    log is collapsed (4.) and the cut falls inside a line, `<log>.1` also takes the rest of that
//    line when it ends within one step of the cut (and leaves a step's room for it under the
//    limit), so that it ends at a line end.
// 4. Where the file system collapses ranges out of a file (ext4, xfs), the head is collapsed out of
//    the log up to a step boundary short of its end: a multiple of the block and of 64 KiB (with a
//    limit under 512 KiB, of the largest power of two up to an eighth of it), so that what the log
//    keeps stays where it was within the page cache's folios. Nothing the agent wrote after the
//    head is touched: nothing is lost or reordered. The log starts at that boundary; when it falls
//    inside a line that `<log>.1` took whole, the log starts with the rest of that line again.
//    `<log>.1` is exchanged in before the head is collapsed: for the collapse's few milliseconds a
//    reader finds the lines of the head's end in both files, and a host killed then leaves them
//    there twice (until the next rotation).
// 5. Elsewhere (or with `LogCut::truncate`) the log is emptied: after `<log>.1` is exchanged in,
//    what the agent appended since is copied behind it, until the copy that finds the end, and the
//    log is truncated right after. What the agent writes between that copy and the truncation (a
//    few microseconds) is lost; an agent that writes faster than the copy is cut off after four
//    times the limit (at least 4 MiB), losing what it wrote past the last copy. `<log>.1` ends
//    where the agent's writes had come to (inside a line when the agent was; the log then starts
//    with the rest of it), and is cut back to its last `limit` bytes from a line start when it
//    holds more than a sixteenth over the limit (and the file system has room for that copy).
// 6. When `<log>.1` cannot be written (no room, a directory in its place), the log keeps the part
//    that was to go there and all after it: where the file system collapses, only the older part
//    goes; elsewhere the part, with what the agent appended after it, up to twice the limit (1 MiB
//    for a smaller limit) in all, is read back, the log emptied and that written again, so what the
//    agent writes between that read and the rewrite lands before it or is lost, and whatever lay
//    past that much is lost. The rotation has failed: `<log>.1` was not replaced.
// 7. A failure after `<log>.1` was exchanged in leaves the log whole, `<log>.1` repeating the
//    lines before its end; nothing is lost. A failure before it leaves both files as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/process.hpp"
#include "kiv/registry/supervisor.hpp"

namespace kiv::registry {

// How `rotate_agent_log` cuts the head off a log: `collapse` collapses it out of the file where
// the file system can, else truncates; `truncate` always truncates.
enum class LogCut { collapse, truncate };

// What a rotation did: nothing (`within_limit`: the log is missing or within the limit), cut the
// head and replaced `<log>.1` (`rotated`), or `failed`: `<log>.1` was not replaced, and at most the
// older part left the log (6.); `step` names what failed and `reason` why.
enum class LogRotationOutcome { within_limit, rotated, failed };
struct LogRotation {
  LogRotationOutcome outcome = LogRotationOutcome::within_limit;
  std::string step;
  std::string reason;
};

// With a pace (kept from one rotation of the log to the next), a collapse also takes in what the
// agent wrote on while the head was copied: the rotation before measured how much that was, so
// `<log>.1` takes three quarters of that less of the head and up to as much (to a step boundary)
// of what followed it, still within the limit, and the cut moves past it. The collapse then has
// little left to write out before it moves the rest, which holds the agent's writes meanwhile.
// Where less followed than the head left out (a writer that slowed down), the rotation waits a few
// moments for it (4 ms at most); when it is still short by more than a sixty-fourth of the limit,
// `<log>.1` is copied again, whole, up to the new cut. Once a collapse has worked on the log's
// file system, the next rotations reserve the blocks of `<log>.1` in one piece before they copy.
struct LogRotationPace {
  std::uint64_t written_meanwhile = 0;  // bytes appended while the last rotation copied its head
  bool collapsed = false;               // whether the last rotation collapsed the head out
};

// Rotates `log` when it has grown past `limit` bytes, as above; `own` is the file the agent writes
// to, when known. Blocking; logs nothing itself.
LogRotation rotate_agent_log(const std::filesystem::path& log, std::uint64_t limit, LogCut cut = LogCut::collapse,
                             LogRotationPace* pace = nullptr, const kiv::base::FileIdentity* own = nullptr);

// Keeps the agent's `logs` within the limit while it runs; ends only by cancellation. `own` holds,
// for each log, the file the agent was given at its start. While the
// logs grow they are looked at on a timer of this loop's own, one to eight milliseconds apart by
// their pace; once a look finds nothing written since the one before, the growth watch is set and
// the loop waits for the next write, or `log_check_interval`, which is the only timer where no
// watch can be set up (the watch is never set while the logs grow: every write to a watched file
// costs the agent the kernel's work). A rotation that fails is tried again after a back-off (100
// ms, doubling up to 5 s), with one warning "log rotation failed" (target
// "kiv_registry::supervisor"; fields `log`, `step`, `error`, `retry_ms`) for each run of failures,
// and "log rotation failed again" at debug level for the next tries, until one rotates.
boost::asio::awaitable<void> watch_agent_logs(std::vector<std::filesystem::path> logs,
                                              std::vector<kiv::base::FileIdentity> own, SupervisorTimings timings);

}  // namespace kiv::registry
