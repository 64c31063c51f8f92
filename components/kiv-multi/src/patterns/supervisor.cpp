#include "kiv/multi/patterns/supervisor.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/patterns/swarm.hpp"

namespace kiv::multi {

namespace {
constexpr std::string_view kMarker = "APPROVED";
}  // namespace

bool is_approval(std::string_view reply) {
  return kiv::base::utf8::to_upper(kiv::base::utf8::trim_white_space(reply)).starts_with(kMarker);
}

std::string extract_approved_answer(std::string_view reply) {
  const std::string upper = kiv::base::utf8::to_upper(reply);
  if (upper.size() >= 9 && upper.starts_with(kMarker)) {
    const char ninth = upper[8];
    // The upper-cased text may differ in length from the reply; the cut is taken on the reply.
    if ((ninth == ':' || ninth == '.' || ninth == '\n' || ninth == ' ') && reply.size() >= 9) {
      return std::string(kiv::base::utf8::trim_white_space(reply.substr(9)));
    }
  }
  return std::string(reply);
}

boost::asio::awaitable<SupervisorOutcome> run_supervisor_pattern(const SupervisorPattern& pattern, std::string task,
                                                                 std::shared_ptr<AgentRunner> runner,
                                                                 SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::supervisor",
                                   "multi.supervisor");
  SupervisorResult result{task, {}, {}, {}, false};
  std::string round_task = task;
  std::uint32_t round = 0;
  while (true) {
    if (round >= pattern.max_rounds) {
      result.final_answer = fmt::format("[max supervision rounds reached] {}",
                                        result.supervisor_feedback.empty() ? std::string()
                                                                           : result.supervisor_feedback.back());
      co_return result;
    }
    ++round;
    const Swarm workers{pattern.workers, std::nullopt, SwarmMode::parallel};
    SwarmOutcome swarmed = co_await run(workers, round_task, runner, infra);
    if (!swarmed) co_return std::move(swarmed).error();
    result.rounds.push_back(std::move(swarmed.value().outputs));

    std::string prompt = fmt::format(
        "Original task: {}\n\nRound {} results:\n{}\n\nReview these results. If they are satisfactory, respond with "
        "APPROVED followed by a final summary. Otherwise, provide specific feedback for improvement.",
        task, round, join_lines(format_labeled_output_lines(result.rounds.back())));
    if (auto refusal = infra.admit_agent()) {
      std::string text = budget_refusal_text(*refusal);
      result.final_answer = fmt::format("[coordination budget exhausted] {}", text);
      result.supervisor_feedback.push_back(std::move(text));
      co_return result;
    }
    const auto mailbox = new_mailbox();
    const auto runtime = new_agent_runtime(infra);
    AgentResult turn = co_await runner->run_agent(pattern.supervisor, std::move(prompt), *runtime, *mailbox);
    if (!turn) co_return std::move(turn).error();
    AgentOutput& output = turn.value();
    charge_usage(infra, output);
    // An output carrying an error is a failed supervisor turn: its text is neither approval nor
    // feedback.
    if (output.error) co_return MultiError::agent_failed(pattern.supervisor.name, std::move(*output.error));
    const std::string& reply = output.answer;
    result.supervisor_feedback.push_back(reply);
    if (is_approval(reply)) {
      result.final_answer = extract_approved_answer(reply);
      result.approved = true;
      co_return result;
    }
    round_task = fmt::format("{}\n\nSupervisor feedback from round {}:\n{}", task, round, reply);
  }
}

}  // namespace kiv::multi
