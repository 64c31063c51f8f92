// The tournament: competitors answer one task, then a judge ranks the answers by
// single-elimination pairwise matches.
//
// Competitors are admitted in order (a refused one keeps the budget-skipped output), each on its
// own runtime (its tools registered by name) with one mailbox shared by all, spawned at once and
// collected in competitor order; their usage is charged, no event is appended. Entrants are the
// candidates with no error and an answer. Each round pairs neighbours (A the earlier, B the
// later); a leftover entrant advances unjudged to the end of the next round. A match is judged
// by a copy of the judge named "{judge}_{a}_vs_{b}" on a fresh runtime (no tools) and mailbox;
// a budget refusal gives A ("budget exhausted: defaulted to first candidate"), a failed judge
// turn, or an output carrying an error, gives A ("judge failed, defaulted to A: {error}").
// The ranking is the champion, then the losers from the last match back to the first. Without
// an entrant the winner texts and ranking are empty and the result's `error` says why ("no
// competitor produced an answer: ...", `no_answer_error`).
// Runs inside the diagnostics span "multi.tournament" (target kiv_multi::patterns::tournament).
// Must be awaited on an AsyncRuntime.
#pragma once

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

struct Tournament {
  std::vector<AgentSpec> competitors;
  AgentSpec judge;
};

struct JudgeVerdict {
  bool winner_is_b = false;
  std::string rationale;
  bool operator==(const JudgeVerdict&) const = default;
};

using TournamentOutcome = base::Expected<TournamentResult, MultiError>;

boost::asio::awaitable<TournamentOutcome> run(const Tournament& tournament, std::string task,
                                              std::shared_ptr<AgentRunner> runner, SharedInfra infra);

// Reads a judge's answer: a JSON object (fenced or bare) whose "winner" is a string decides
// ("B" or "b", trimmed, means B; anything else A) with its "rationale"; otherwise the first of the
// markers "CANDIDATE X", "WINNER: X", "WINNER X", "\"X\"", "ANSWER X" in the upper-cased text,
// then the first standalone letter A or B, then A.
JudgeVerdict parse_verdict(std::string_view text);

}  // namespace kiv::multi
