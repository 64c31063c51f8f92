/*
 * Runs parallel swarms whose agents write to the store and checks which writes reach the shared
 * state. With isolated_commit and a concurrency context, two agents writing one key meet a gate
 * that holds one of them back or aborts the run; without a context the writes land in agent order.
 * The last test follows per-agent directories from provisioning to removal. The runner is steered
 * through spec metadata and reports what it saw in its output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kiv/base/timer.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/swarm.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::multi {
namespace swarm_isolation_test {

namespace fs = std::filesystem;
using kiv::json::Value;

// Each agent writes the keys of its metadata "writes" to the store its runtime has, waits its
// metadata "wait_ms", records the workspace it was given and whether that directory existed.
class WritingRunner final : public AgentRunner {
 public:
  boost::asio::awaitable<AgentResult> run_agent(AgentSpec spec, std::string, kiv::engine::Runtime& runtime,
                                                Mailbox&) override {
    // The stored value is the agent's name, so the final value of a key tells whose write was
    // committed. The writes come before the wait, so a waiting agent has already written when the
    // others finish.
    if (auto it = spec.metadata.find("writes"); it != spec.metadata.end()) {
      for (const Value& key : it->second.as_array()) runtime.state->store_set(key.as_string(), Value(spec.name), spec.name);
    }
    if (auto it = spec.metadata.find("wait_ms"); it != spec.metadata.end()) {
      co_await kiv::base::sleep_for(kiv::base::real_clock(), std::chrono::milliseconds(it->second.get_i64().value_or(0)));
    }
    AgentOutput output;
    output.name = spec.name;
    output.answer = spec.name + " done";
    // The swarm puts this key into the spec when it has a workspace. The directory has to be
    // probed during the turn, because it is removed before the run returns.
    if (auto it = spec.metadata.find("workspace"); it != spec.metadata.end()) {
      output.answer = it->second.as_string();
      output.tools_used = {fs::is_directory(it->second.as_string()) ? "dir-existed" : "no-dir"};
    }
    co_return output;
  }
};

AgentSpec writer(std::string name, std::vector<std::string> writes, int wait_ms = 0) {
  AgentSpec spec = agent_spec(std::move(name), "p");
  Value keys = Value::array();
  for (auto& key : writes) keys.as_array().emplace_back(key);
  spec.metadata["writes"] = keys;
  spec.metadata["wait_ms"] = Value(wait_ms);
  return spec;
}

SwarmOutcome run_swarm_of(const Swarm& swarm, const SharedInfra& infra) {
  return kiv::testing::run(run(swarm, "t", std::make_shared<WritingRunner>(), infra));
}

TEST(IsolatedSwarm, AHeldAgentLosesItsWritesAndTheOthersCommit) {
  SharedInfra infra = enable_concurrency_context(new_shared_infra());
  infra.state->store_set("k", Value("before"), "setup");
  // Both agents start from "before" and write `k`. The 300 ms wait makes `a` finish after `b`, and
  // `a` is the one held back.
  Swarm swarm{{writer("a", {"k"}, 300), writer("b", {"k", "b.only"})}, std::nullopt, SwarmMode::parallel};
  swarm.isolated_commit = true;
  const SwarmOutcome outcome = run_swarm_of(swarm, infra);
  ASSERT_TRUE(outcome.has_value());
  const auto& outputs = outcome.value().outputs;
  EXPECT_EQ(outputs[0].answer, "");
  ASSERT_TRUE(outputs[0].error);
  // rfind from position 0 is a prefix test, so the details after the dash are left open.
  EXPECT_EQ(outputs[0].error->rfind("concurrency gate rejected this commit (lost-update/stale generation) — ", 0), 0u);
  EXPECT_EQ(outputs[1].answer, "b done");
  EXPECT_EQ(infra.state->store_get("k"), Value("b"));
  EXPECT_EQ(infra.state->store_get("b.only"), Value("b"));
  // The swarm's own entry for the answer is lost together with the agent's writes.
  EXPECT_FALSE(infra.state->store_get("agent.a.answer"));
  EXPECT_EQ(infra.state->store_get("agent.b.answer"), Value("b done"));
  auto log = infra.event_log->try_lock();
  ASSERT_EQ((*log)->events().size(), 1u);
  EXPECT_EQ(Value((*log)->events()[0].data).find("decision")->as_string(), "needs_approval");
}

TEST(IsolatedSwarm, AnAbortingGateFailsTheRunAndCommitsNothing) {
  SharedInfra infra = enable_concurrency_context(new_shared_infra());
  // Turns the conflict on `k`, which the test above merely holds, into an abort. Then `b` loses
  // its write as well and `k` keeps its old value.
  infra.concurrency->policy.abort_at_or_below = kiv::verify::ConsistencyLevel::l1;
  infra.state->store_set("k", Value("before"), "setup");
  Swarm swarm{{writer("a", {"k"}, 300), writer("b", {"k"})}, std::nullopt, SwarmMode::parallel};
  swarm.isolated_commit = true;
  const SwarmOutcome outcome = run_swarm_of(swarm, infra);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text().rfind("concurrency gate aborted the run: op 'a'", 0), 0u);
  EXPECT_EQ(infra.state->store_keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(infra.state->store_get("k"), Value("before"));
}

TEST(IsolatedSwarm, WithoutAContextEveryWriteIsCommittedInAgentOrderAndNothingIsRecorded) {
  const SharedInfra infra = new_shared_infra();
  // `z` is listed before `a`, so a commit in name order would leave "z" in `k`.
  Swarm swarm{{writer("z", {"k"}), writer("a", {"k"})}, std::nullopt, SwarmMode::parallel};
  swarm.isolated_commit = true;
  ASSERT_TRUE(run_swarm_of(swarm, infra).has_value());
  EXPECT_EQ(infra.state->store_get("k"), Value("a"));  // a committed last
  auto log = infra.event_log->try_lock();
  EXPECT_TRUE((*log)->events().empty());
}

TEST(SwarmWorkspaces, FailedProvisioningRefusedAgentsAndReleaseAtTheEnd) {
  const kiv::testing::TempDir tmp;
  // The file makes work/taken exist before the run, so the agent of that name cannot get a fresh
  // directory there.
  tmp.write("work/taken/file.txt", "user's");
  // One start is allowed. `taken` fails at provisioning without using it up, `runs` takes it, and
  // `refused` then finds 1 of 1 in use.
  SharedInfra infra = with_budget(new_shared_infra(), BudgetLimits{.max_agents = 1});
  Swarm swarm{{writer("taken", {}), writer("runs", {}), writer("refused", {})}, std::nullopt, SwarmMode::parallel};
  swarm.workspace = WorkspaceConfig{tmp / "work", std::nullopt, WorkspaceMode::directory};
  const SwarmOutcome outcome = run_swarm_of(swarm, infra);
  ASSERT_TRUE(outcome.has_value());
  const auto& outputs = outcome.value().outputs;
  EXPECT_EQ(outputs[0].error,
            "workspace provisioning failed: create workspace dir " + (tmp / "work" / "taken").string() + ": File exists");
  EXPECT_EQ(tmp.read("work/taken/file.txt"), "user's");
  // The agent ran in its own directory, which is gone once the run has returned.
  EXPECT_EQ(outputs[1].answer, (tmp / "work" / "runs").string());
  EXPECT_EQ(outputs[1].tools_used, std::vector<std::string>{"dir-existed"});
  EXPECT_FALSE(fs::exists(tmp / "work" / "runs"));
  EXPECT_EQ(outputs[2].error, "coordination budget agent cap reached: 1 of 1 agents already started");
  EXPECT_FALSE(fs::exists(tmp / "work" / "refused"));
  // The path went into a copy of the spec, and the caller's swarm stays as it was.
  EXPECT_FALSE(swarm.agents[1].metadata.contains("workspace"));
}

}  // namespace
}  // namespace kiv::multi
