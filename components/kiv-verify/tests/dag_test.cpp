/*
 * Checks the verifier for workflow graphs: structural defects on one side, precedence policies on
 * the other. A graph is read from JSON and either verified as a whole or checked against a list of
 * policies. Both paths explain a finding with a witness, a path of stages from the entry, and the
 * tests pin which path is chosen. The last test covers the accepted and refused JSON forms of
 * graphs and policies.
 */
#include "kiv/verify/dag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"

namespace kiv::verify {
namespace dag_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// One line per defect: kind subject [witness] explanation.
std::vector<std::string> defects(const char* graph) {
  // Besides flattening the report for comparison, this checks on each graph that sound is true
  // exactly when there are no defects.
  const WorkflowVerifyReport report = verify_workflow_graph(kiv::json::read<WorkflowGraph>(graph));
  EXPECT_EQ(report.sound, report.defects.empty());
  std::vector<std::string> out;
  for (const WorkflowDefect& d : report.defects) {
    // An empty subject still takes its place between the spaces, so a workflow without an entry
    // shows two spaces before its witness.
    out.push_back(kiv::json::write(d.kind) + " " + d.subject + " " + kiv::json::write(d.witness) + " " +
                  d.explanation);
  }
  return out;
}

TEST(WorkflowGraph, StructuralDefects) {
  struct Case {
    const char* name;
    const char* graph;
    std::vector<std::string> defects;
  };
  // A missing or undeclared entry ends the analysis: those graphs also lack terminals, yet only
  // the entry is reported. A dangling edge gives one defect even if both ends are undeclared.
  // Unreachable stages and terminals come before traps. A stage without outgoing edges is a
  // dead_end and is not reported again as a trap. With no terminals declared, a final defect on
  // the entry is added after those of the stages.
  const std::vector<Case> cases = {
      {"sound", R"({"entry":"s","stages":["s","t"],"terminals":["t"],"edges":[{"from":"s","to":"t"}]})", {}},
      {"empty entry", R"({"entry":"","stages":["s"]})", {R"("missing_entry"  [] workflow has no entry stage)"}},
      {"undeclared entry", R"({"entry":"s"})", {R"("missing_entry" s [] entry stage 's' is not a declared stage)"}},
      {"dangling edges",
       R"({"entry":"a","stages":["a"],"terminals":["a"],"edges":[{"from":"a","to":"x"},{"from":"x","to":"y"}]})",
       {R"("dangling_edge" a->x [] edge 'a'->'x' references an undeclared stage)",
        R"("dangling_edge" x->y [] edge 'x'->'y' references two undeclared stage)"}},
      {"unreachable stage and terminal, then traps with witnesses",
       R"({"entry":"s","stages":["s","a","b"],"terminals":["b","ghost"],"edges":[{"from":"s","to":"a"},{"from":"a","to":"s"}]})",
       {R"("unreachable_stage" b [] stage 'b' is not reachable from entry 's')",
        R"("unreachable_terminal" b [] terminal 'b' is not reachable from entry 's')",
        R"("no_exit_reachable" s ["s"] no terminal is reachable from stage 's' — it is a trap or an exitless loop)",
        R"("no_exit_reachable" a ["s","a"] no terminal is reachable from stage 'a' — it is a trap or an exitless loop)"}},
      {"dead end",
       R"({"entry":"s","stages":["s","a","t"],"terminals":["t"],"edges":[{"from":"s","to":"a"},{"from":"s","to":"t"}]})",
       {R"("dead_end" a ["s","a"] stage 'a' is non-terminal but has no outgoing edge — execution stalls)"}},
      {"no terminals at all", R"({"entry":"s","stages":["s","a"],"edges":[{"from":"s","to":"a"}]})",
       {R"("no_exit_reachable" s ["s"] no terminal is reachable from stage 's' — it is a trap or an exitless loop)",
        R"("dead_end" a ["s","a"] stage 'a' is non-terminal but has no outgoing edge — execution stalls)",
        R"("no_exit_reachable" s ["s"] workflow declares no terminal stages — it can never exit)"}},
      {"breadth-first witness through the earlier edge",
       R"({"entry":"s","stages":["s","a","b","c","t"],"terminals":["t"],"edges":[
           {"from":"s","to":"a"},{"from":"s","to":"b"},{"from":"a","to":"c"},{"from":"b","to":"c"},{"from":"s","to":"t"}]})",
       {R"("no_exit_reachable" a ["s","a"] no terminal is reachable from stage 'a' — it is a trap or an exitless loop)",
        R"("no_exit_reachable" b ["s","b"] no terminal is reachable from stage 'b' — it is a trap or an exitless loop)",
        R"("dead_end" c ["s","a","c"] stage 'c' is non-terminal but has no outgoing edge — execution stalls)"}},
      {"shortest witness over a longer first path",
       R"({"entry":"s","stages":["s","a","b","d","t"],"terminals":["t"],"edges":[
           {"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"d"},{"from":"s","to":"d"},{"from":"s","to":"t"}]})",
       {R"("no_exit_reachable" a ["s","a"] no terminal is reachable from stage 'a' — it is a trap or an exitless loop)",
        R"("no_exit_reachable" b ["s","a","b"] no terminal is reachable from stage 'b' — it is a trap or an exitless loop)",
        R"("dead_end" d ["s","d"] stage 'd' is non-terminal but has no outgoing edge — execution stalls)"}},
  };
  // Witnesses are shortest paths from the entry. Stage d can be reached by s, a, b, d or directly,
  // and the report must show ["s","d"]. When two paths are equally short the earlier edge wins: c
  // is reached through a rather than b because the edge s to a is listed before s to b.
  for (const Case& c : cases) EXPECT_EQ(defects(c.graph), c.defects) << c.name;
}

TEST(WorkflowGraph, PrecedencePolicies) {
  // This graph has a shortcut from s to deploy that skips review; the guarded graph below is the
  // same without that edge, so deploy can be reached only through review.
  const char* graph = R"({"entry":"s","stages":["s","review","deploy"],"terminals":["deploy"],
    "edges":[{"from":"s","to":"review"},{"from":"review","to":"deploy"},{"from":"s","to":"deploy"}]})";
  const char* guarded = R"({"entry":"s","stages":["s","review","deploy"],"terminals":["deploy"],
    "edges":[{"from":"s","to":"review"},{"from":"review","to":"deploy"}]})";
  // The entries cover an unnamed policy, a named one, one that holds because the entry precedes
  // everything reachable, one whose later stage is the entry itself, and one about a stage the
  // graph does not have. Object members may come in any order, and the array form starts with the
  // kind.
  const char* policies = R"([
    {"kind":"precedes","earlier":"review","later":"deploy"},
    {"later":"deploy","kind":"precedes","earlier":"review","name":"r"},
    ["precedes","s","deploy"],
    ["precedes","review","s"],
    ["precedes","review","nowhere"]])";
  const auto list = kiv::json::read<std::vector<TemporalPolicy>>(policies);
  // A policy is violated when some path from the entry reaches the later stage without passing the
  // earlier one, and that path is the witness. For "review precedes s" the entry is reached at
  // once, so the witness is just ["s"]. An unnamed policy is reported under a name built from its
  // two stages. The unknown stage cannot be reached and so gives no violation.
  EXPECT_EQ(kiv::json::write(check_workflow_policies(kiv::json::read<WorkflowGraph>(graph), list)),
            R"({"compliant":false,"violations":[)"
            R"({"policy":"review precedes deploy","stage":"deploy","witness":["s","deploy"],"explanation":"stage 'deploy' is reachable without first visiting required stage 'review' — the precedence policy can be violated"},)"
            R"({"policy":"r","stage":"deploy","witness":["s","deploy"],"explanation":"stage 'deploy' is reachable without first visiting required stage 'review' — the precedence policy can be violated"},)"
            R"({"policy":"review precedes s","stage":"s","witness":["s"],"explanation":"stage 's' is reachable without first visiting required stage 'review' — the precedence policy can be violated"}]})");
  // The policy that puts review before s is left out because it fails in this graph too, since s
  // is still the entry. The named policy would only repeat the first.
  const PolicyReport compliant = check_workflow_policies(
      kiv::json::read<WorkflowGraph>(guarded), {list[0], list[2], list[4]});
  EXPECT_TRUE(compliant.compliant);
  EXPECT_EQ(kiv::json::write(check_workflow_policies(kiv::json::read<WorkflowGraph>(guarded), {})),
            R"({"compliant":true,"violations":[]})");
}

TEST(WorkflowRecords, ReadAndRefuse) {
  // In the array form terminals come before stages, the same order in which they are written.
  // Lists left out are written back as empty arrays, and the unknown condition member of an edge
  // is dropped.
  expect_round_trips<WorkflowGraph>({
      {R"({"entry":"s"})", R"({"entry":"s","terminals":[],"stages":[],"edges":[]})"},
      {R"(["s",["t"],["s","t"],[["s","t"]]])",
       R"({"entry":"s","terminals":["t"],"stages":["s","t"],"edges":[{"from":"s","to":"t"}]})"},
      {R"({"entry":"s","edges":[{"from":"s","to":"t","condition":null}]})",
       R"({"entry":"s","terminals":[],"stages":[],"edges":[{"from":"s","to":"t"}]})"},
  });
  // Only entry is required of a graph, but an edge needs both ends. A graph has four fields, so a
  // fifth array element is refused.
  expect_failures<WorkflowGraph>({
      {R"({"stages":[]})", "missing field `entry`"},
      {R"({"entry":"s","edges":[{"from":"s"}]})", "missing field `to`"},
      {R"(["s",[],[],[],1])", "trailing characters", true},
  });
  // Lengths in these messages do not count the kind: ["precedes","a"] has length 1. Three elements
  // are expected because the name counts as one, though it may be left out, as the array policies
  // in the test above do. The kind must be present even though precedes is its only value.
  expect_failures<std::vector<TemporalPolicy>>({
      {R"([{"kind":"follows","earlier":"a","later":"b"}])", "unknown variant `follows`, expected `precedes`"},
      {R"([{"earlier":"a","later":"b"}])", "missing field `kind`"},
      {R"([{"kind":"precedes","later":"b"}])", "missing field `earlier`"},
      {R"([["precedes","a"]])", "invalid length 1, expected struct variant TemporalPolicy::Precedes with 3 elements"},
      {R"([3])", "invalid type: integer `3`, expected internally tagged enum TemporalPolicy"},
      {R"([["precedes","a","b","n","extra"]])", "invalid length 4, expected 3 elements in sequence", true},
      {R"({"kind":"precedes","earlier":"a","later":"b"})", "invalid type: map, expected a sequence"},
  });
}

}  // namespace
}  // namespace kiv::verify
