#include "kiv/multi/patterns/tournament.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ir/json_extract.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/mailbox.hpp"
#include "spawned_turns.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kHeuristic = "verdict parsed heuristically (no JSON winner field)";

struct Entrant {
  std::string name;
  std::string answer;
};

std::optional<JudgeVerdict> structured_verdict(std::string_view text) {
  const std::optional<std::string> block = kiv::ir::extract_json_block(text);
  if (!block) return std::nullopt;
  kiv::json::Value value;
  try {
    value = kiv::json::parse(*block);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const kiv::json::Value* winner = value.find("winner");
  if (winner == nullptr || !winner->is_string()) return std::nullopt;
  const std::string_view letter = kiv::base::utf8::trim_white_space(winner->as_string());
  JudgeVerdict verdict;
  verdict.winner_is_b = letter == "B" || letter == "b";
  if (const kiv::json::Value* rationale = value.find("rationale"); rationale != nullptr && rationale->is_string()) {
    verdict.rationale = rationale->as_string();
  }
  return verdict;
}

std::optional<std::size_t> first_marker(std::string_view upper, char letter) {
  const std::array<std::string, 5> markers = {
      fmt::format("CANDIDATE {}", letter), fmt::format("WINNER: {}", letter), fmt::format("WINNER {}", letter),
      fmt::format("\"{}\"", letter), fmt::format("ANSWER {}", letter)};
  std::optional<std::size_t> first;
  for (const std::string& marker : markers) {
    const std::size_t at = upper.find(marker);
    if (at != std::string_view::npos && (!first || at < *first)) first = at;
  }
  return first;
}

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The first standalone letter A or B is B.
bool first_letter_is_b(std::string_view upper) {
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != 'A' && upper[i] != 'B') continue;
    if (i > 0 && alnum(upper[i - 1])) continue;
    if (i + 1 < upper.size() && alnum(upper[i + 1])) continue;
    return upper[i] == 'B';
  }
  return false;
}

boost::asio::awaitable<JudgeVerdict> judge_match(const AgentSpec& judge, const std::string& task, const Entrant& a,
                                                 const Entrant& b, const std::shared_ptr<AgentRunner>& runner,
                                                 const SharedInfra& infra) {
  if (infra.admit_agent()) co_return JudgeVerdict{false, "budget exhausted: defaulted to first candidate"};
  std::string prompt = fmt::format(
      "You are judging a head-to-head comparison for this task:\n\n## Task\n{}\n\n## Candidate A\n{}\n\n## "
      "Candidate B\n{}\n\nDecide which candidate better accomplishes the task. Be decisive.\nRespond with a JSON "
      "object:\n```json\n{{\"winner\": \"A\", \"rationale\": \"one sentence why\"}}\n```\n`winner` must be exactly "
      "\"A\" or \"B\".",
      task, a.answer, b.answer);
  AgentSpec spec = judge;
  spec.name = fmt::format("{}_{}_vs_{}", judge.name, a.name, b.name);
  const auto mailbox = new_mailbox();
  const auto runtime = new_agent_runtime(infra);
  AgentResult result = co_await runner->run_agent(std::move(spec), std::move(prompt), *runtime, *mailbox);
  if (!result) {
    co_return JudgeVerdict{false, fmt::format("judge failed, defaulted to A: {}", result.error().text())};
  }
  const AgentOutput& output = result.value();
  charge_usage(infra, output);
  // An output carrying an error is a failed judge turn: its text is no verdict.
  if (output.error) co_return JudgeVerdict{false, fmt::format("judge failed, defaulted to A: {}", *output.error)};
  co_return parse_verdict(output.answer);
}

}  // namespace

JudgeVerdict parse_verdict(std::string_view text) {
  if (auto verdict = structured_verdict(text)) return std::move(*verdict);
  const std::string upper = kiv::base::utf8::to_upper(text);
  const auto a_pos = first_marker(upper, 'A');
  const auto b_pos = first_marker(upper, 'B');
  bool is_b = false;
  if (b_pos) {
    is_b = !a_pos || *b_pos < *a_pos;
  } else if (!a_pos) {
    is_b = first_letter_is_b(upper);
  }
  return JudgeVerdict{is_b, std::string(kHeuristic)};
}

boost::asio::awaitable<TournamentOutcome> run(const Tournament& tournament, std::string task,
                                              std::shared_ptr<AgentRunner> runner, SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::tournament",
                                   "multi.tournament");
  auto* async_runtime = kiv::base::AsyncRuntime::current();
  if (async_runtime == nullptr) throw std::logic_error("a tournament must run on an async runtime");

  const std::size_t count = tournament.competitors.size();
  TournamentResult result{task, {}, {}, {}, {}, {}};
  std::vector<std::optional<AgentOutput>> slots(count);
  {
    const StopOnExit stop;
    const auto mailbox = new_mailbox();
    auto channel = kiv::base::make_unbounded_channel<SpawnedTurn>();
    kiv::base::Receiver<SpawnedTurn> receiver = std::move(channel.second);
    {
      const kiv::base::Sender<SpawnedTurn> sender = std::move(channel.first);
      for (std::size_t i = 0; i < count; ++i) {
        const AgentSpec& spec = tournament.competitors[i];
        if (auto refusal = infra.admit_agent()) {
          slots[i] = budget_skipped_output(spec.name, *refusal);
          continue;
        }
        auto runtime = new_agent_runtime(infra);
        for (const std::string& tool : spec.tools) co_await kiv::engine::register_tool(*runtime, tool);
        async_runtime->spawn(
            run_spawned_turn(i, spec, task, std::move(runtime), mailbox, nullptr, runner, sender, stop.token));
      }
    }
    std::vector<std::optional<SpawnedTurn>> turns(count);
    while (std::optional<SpawnedTurn> turn = co_await receiver.recv()) turns[turn->index] = std::move(*turn);
    // Resolved in competitor order.
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i]) continue;
      const std::string& name = tournament.competitors[i].name;
      if (!turns[i]) {
        slots[i] = error_output(name, "internal: missing join result");
      } else if (!turns[i]->result) {
        slots[i] = error_output(name, "join error: " + turns[i]->join_error);
      } else if (!*turns[i]->result) {
        slots[i] = error_output(name, turns[i]->result->error().text());
      } else {
        slots[i] = std::move(turns[i]->result->value());
        charge_usage(infra, *slots[i]);
      }
    }
  }
  result.candidates.reserve(count);
  for (auto& slot : slots) result.candidates.push_back(std::move(*slot));

  std::vector<Entrant> current;
  for (const AgentOutput& candidate : result.candidates) {
    if (counts(candidate)) current.push_back(Entrant{candidate.name, candidate.answer});
  }
  if (current.empty()) {
    result.error = no_answer_error("competitor", result.candidates);
    co_return result;
  }

  std::vector<std::string> eliminated;
  for (std::uint32_t round = 1; current.size() > 1; ++round) {
    std::vector<Entrant> next;
    std::size_t i = 0;
    for (; i + 1 < current.size(); i += 2) {
      Entrant& a = current[i];
      Entrant& b = current[i + 1];
      JudgeVerdict verdict = co_await judge_match(tournament.judge, result.task, a, b, runner, infra);
      Entrant& winner = verdict.winner_is_b ? b : a;
      const Entrant& loser = verdict.winner_is_b ? a : b;
      result.matches.push_back(TournamentMatch{round, a.name, b.name, winner.name, std::move(verdict.rationale)});
      eliminated.push_back(loser.name);
      next.push_back(std::move(winner));
    }
    if (i < current.size()) next.push_back(std::move(current[i]));
    current = std::move(next);
  }
  result.winner_name = current.front().name;
  result.winner_answer = current.front().answer;
  result.ranking.push_back(result.winner_name);
  result.ranking.insert(result.ranking.end(), eliminated.rbegin(), eliminated.rend());
  co_return result;
}

}  // namespace kiv::multi
