/*
 * Runs several agents in parallel on one task and settles their answers into one winner. The
 * voters go through the swarm pattern, and the votes that count are picked out of its outputs.
 * Then either a synthesizer agent writes the winner or the answers are tallied under a normalized
 * key. A synthesizer that yields nothing falls back to the first counting vote. When no vote
 * counts, the caller gets a result with its error set, not a failed outcome.
 */
#include "kiv/multi/patterns/vote.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/patterns/swarm.hpp"

namespace kiv::multi {
namespace {

constexpr std::size_t kVoteQuote = 200;  // bytes of each vote in the synthesizer prompt

// The synthesizer's answer over the counting votes' lines, or none when it is refused, fails or its output carries an error.
boost::asio::awaitable<std::optional<std::string>> synthesize(const AgentSpec& synthesizer, const std::string& task,
                                                              const std::vector<AgentOutput>& votes,
                                                              const std::shared_ptr<AgentRunner>& runner,
                                                              const SharedInfra& infra) {
  std::string prompt = fmt::format("Task: {}\n\nVotes:\n{}\n\nPick the best answer or synthesize a consensus.", task,
                                   join_lines(labeled_lines(votes, kVoteQuote)));
  // Admission claims one agent slot of the budget, so it must come before the run. A refusal is
  // not reported to the caller; it only leads to the fallback winner.
  if (infra.admit_agent()) co_return std::nullopt;
  const auto mailbox = new_mailbox();
  const auto runtime = new_agent_runtime(infra);
  AgentResult result = co_await runner->run_agent(synthesizer, std::move(prompt), *runtime, *mailbox);
  if (!result) co_return std::nullopt;
  AgentOutput* output = &result.value();
  charge_usage(infra, *output);  // the tokens were spent either way
  if (output->error) co_return std::nullopt;
  co_return std::move(output->answer);
}

}  // namespace

// "  Paris\n" and "paris" share the key "paris", but "Paris." keeps its full stop and is another
// key.
std::string tally_key(std::string_view answer) {
  return kiv::base::utf8::to_lower(kiv::base::utf8::trim_white_space(answer));
}

boost::asio::awaitable<VoteOutcome> run(const Vote& vote, std::string task, std::shared_ptr<AgentRunner> runner,
                                        SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::vote", "multi.vote");
  const Swarm voters{vote.agents, std::nullopt, SwarmMode::parallel};
  SwarmOutcome swarmed = co_await run(voters, task, runner, infra);
  if (!swarmed) co_return std::move(swarmed).error();
  VoteResult result{std::move(task), std::move(swarmed.value().outputs), {}, 0.0};

  // Points into result.votes, so that vector must not be changed while these pointers are in use.
  std::vector<const AgentOutput*> counting;
  for (const AgentOutput& output : result.votes) {
    if (counts(output)) counting.push_back(&output);
  }
  if (counting.empty()) {
    result.error = no_answer_error("voter", result.votes);
    co_return result;
  }

  if (vote.synthesizer) {
    auto synthesized = co_await synthesize(*vote.synthesizer, result.task, result.votes, runner, infra);
    result.winner = synthesized ? std::move(*synthesized) : counting.front()->answer;
    // Fixed at 1.0 however the votes were split, and also when the fallback answer wins.
    result.agreement_ratio = 1.0;
    co_return result;
  }

  // Keys in order of first occurrence, so a tie goes to the key met first.
  std::unordered_map<std::string, std::size_t> slot_of;
  std::vector<std::pair<std::size_t, std::size_t>> tally;  // (count, first counting vote with the key)
  for (std::size_t i = 0; i < counting.size(); ++i) {
    // The slot stored for a new key is the index its tally entry is about to take, so the entry
    // must be appended before the next lookup. Answers "A", "b", "a" give the tally (2, 0), (1,
    // 1): the winner is "A" as first spelled, with a ratio of 2/3.
    auto [it, inserted] = slot_of.try_emplace(tally_key(counting[i]->answer), tally.size());
    if (inserted) tally.emplace_back(0, i);
    ++tally[it->second].first;
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < tally.size(); ++k) {
    if (tally[k].first > tally[best].first) best = k;
  }
  result.winner = counting[tally[best].second]->answer;
  result.agreement_ratio = static_cast<double>(tally[best].first) / static_cast<double>(counting.size());
  co_return result;
}

}  // namespace kiv::multi
