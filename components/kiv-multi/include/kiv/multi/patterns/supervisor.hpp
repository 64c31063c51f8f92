// The supervisor: worker rounds judged by one supervising agent.
//
// Each round the workers run as a parallel swarm on the round's task; the supervisor (admitted by
// the budget, a fresh runtime with no tools and its own mailbox) reads the round's results and
// either approves or writes feedback, which with the run's task becomes the next round's task
// ("{task}\n\nSupervisor feedback from round {n}:\n{reply}"; feedback does not accumulate).
//
// A reply approves only when, trimmed of white space and upper-cased, it starts with "APPROVED";
// any other reply (a rejection that merely mentions the word included) is feedback.
//
// Endings: approval (`approved`, `final_answer` from `extract_approved_answer`); the round limit
// ("[max supervision rounds reached] {last reply or nothing}"); a budget refusal of the
// supervisor's turn ("[coordination budget exhausted] {refusal text}", the refusal text also the
// last feedback entry); a failing worker swarm or supervisor turn (the run's MultiError; a
// supervisor output carrying an error fails the run as "agent '{supervisor}' failed: {error}").
// Runs inside the diagnostics span "multi.supervisor" (target kiv_multi::patterns::supervisor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct SupervisorPattern {
  std::vector<AgentSpec> workers;
  AgentSpec supervisor;
  std::uint32_t max_rounds = 0;
};

using SupervisorOutcome = base::Expected<SupervisorResult, MultiError>;

boost::asio::awaitable<SupervisorOutcome> run_supervisor_pattern(const SupervisorPattern& pattern, std::string task,
                                                                 std::shared_ptr<AgentRunner> runner,
                                                                 SharedInfra infra);

// Whether a supervisor reply approves: trimmed and upper-cased, it starts with "APPROVED".
bool is_approval(std::string_view reply);

// The final answer of an approving reply: when the upper-cased reply is at least 9 bytes, starts
// with "APPROVED" and its ninth byte is ':', '.', a line feed or a space, the reply from byte 9
// on, trimmed of white space; otherwise the whole reply unchanged.
std::string extract_approved_answer(std::string_view reply);

}  // namespace kiv::multi
