// The vote: one task put to several agents independently, one answer chosen from theirs.
//
// The voters run as a parallel swarm. A counting vote has no error and a non-empty answer.
// - No counting vote: winner empty, ratio 0.0 (a synthesizer is not run), and the result's
//   `error` lists why ("no voter produced an answer: ...", `no_answer_error`).
// - With a synthesizer: it reads one "- {name}: {answer cut to 200 bytes}" line per counting vote
//   and its answer is the winner; when the budget refuses it, it fails, or its output carries an
//   error, the first counting vote's answer wins. The ratio is 1.0.
// - Without: a majority over tally keys (the answer trimmed of white space and lower-cased with
//   the full Unicode mapping). Among keys tied at the highest count the one that occurs first
//   wins; the winner is the first counting answer with that key, unchanged; the ratio is the
//   highest count over the number of counting votes.
// Runs inside the diagnostics span "multi.vote" (target kiv_multi::patterns::vote).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct Vote {
  std::vector<AgentSpec> agents;
  std::optional<AgentSpec> synthesizer;
};

using VoteOutcome = base::Expected<VoteResult, MultiError>;

boost::asio::awaitable<VoteOutcome> run(const Vote& vote, std::string task, std::shared_ptr<AgentRunner> runner,
                                        SharedInfra infra);

// The tally key of an answer: trimmed of Unicode white space, then lower-cased.
std::string tally_key(std::string_view answer);

}  // namespace kiv::multi
