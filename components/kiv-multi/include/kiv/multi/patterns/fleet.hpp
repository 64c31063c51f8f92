// The fleet: independent agents run side by side, each on its own task.
//
// Every member's task text is its spec's metadata entry "task" when that is a JSON string (else
// the empty text). Each admitted member is registered in one mailbox shared by the run, gets an
// engine runtime of its own and runs as a task of its own on the current async runtime, all at
// once (the budget's agent cap is the only bound); its mailbox entry is removed when its task
// ends, whatever the outcome. With `timeout_secs` a member whose turn takes longer is cancelled
// and reported as "Timed out after {n}s" with the error "timeout".
//
// The result holds the started members' outputs in start order, then the refused members' in
// list order. A member whose runner fails, or whose task ends by an exception ("Task join error:
// {}"), keeps its own name in its output. Usage is charged to the budget only; the fleet writes
// no state and appends no events.
//
// The run happens inside the diagnostics span "multi.fleet" (target kiv_multi::patterns::fleet)
// and must be awaited on an AsyncRuntime. The fleet never cancels a member itself (only its
// time-out does); when the run is cancelled, members still running are cancelled too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct FleetPattern {
  std::vector<AgentSpec> agents;
  std::optional<std::uint64_t> timeout_secs;
};

struct FleetResult {
  std::vector<AgentOutput> outputs;
  double elapsed_ms = 0.0;  // whole milliseconds
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

boost::asio::awaitable<FleetResult> run_fleet_pattern(const FleetPattern& pattern, SharedInfra infra,
                                                      std::shared_ptr<AgentRunner> runner);

// One member's turn: the runner's result for the member's task text, bounded by `timeout_secs`,
// then the member's mailbox entry removed (on every outcome, exceptions included).
boost::asio::awaitable<AgentResult> run_fleet_member(AgentSpec spec, std::shared_ptr<AgentRunner> runner,
                                                     std::shared_ptr<kiv::engine::Runtime> runtime,
                                                     std::shared_ptr<Mailbox> mailbox,
                                                     std::optional<std::uint64_t> timeout_secs);

// The output of a member whose turn ran out of time.
AgentOutput fleet_timeout_output(std::string agent, std::uint64_t timeout_secs);

}  // namespace kiv::multi
