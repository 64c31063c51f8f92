/*
 * Checks the merge rules of two replicated maps and their JSON forms. In a claim registry the
 * smaller stamp wins, in a last-writer map the greater one; stamps compare by version first and by
 * replica second. The tests go from merging pairs to merging lists of replicas, then to maps
 * exported from a StateStore snapshot, and last to reading and writing records as text, where much
 * of the error wording is pinned too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/state/crdt.hpp"
#include "kiv/state/store.hpp"

namespace kiv::state {
namespace crdt_test {

using kiv::json::Value;

Claim claim(std::string who, std::uint64_t version, std::string replica) {
  return Claim{std::move(who), version, std::move(replica)};
}
LwwRegister reg(Value v, std::uint64_t version, std::string replica) {
  return LwwRegister{std::move(v), version, std::move(replica)};
}

// Each pair is merged in both argument orders, since two replicas that exchange their state must
// reach the same winner whichever side merges.
TEST(ClaimRegistry, SmallerStampWinsWhicheverComesFirst) {
  struct Case {
    const char* name;
    Claim a, b;
    Claim winner;
  };
  // The last case tells unsigned from signed bytes: 0xC3 is 195 and "z" is 122, so "z" is smaller.
  // Compared as signed chars, 0xC3 would be negative and the other claim would win.
  const std::vector<Case> cases = {
      {"lower version", claim("x", 3, "b"), claim("y", 2, "z"), claim("y", 2, "z")},
      {"equal versions, lower replica", claim("x", 5, "alpha"), claim("y", 5, "beta"), claim("x", 5, "alpha")},
      {"prefix replica is smaller", claim("x", 1, "abc"), claim("y", 1, "ab"), claim("y", 1, "ab")},
      {"bytes compare unsigned", claim("x", 1, "\xC3\xA9"), claim("y", 1, "z"), claim("y", 1, "z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClaimRegistry ra{{"task", c.a}}, rb{{"task", c.b}};
    EXPECT_EQ(merge_claim_registry(ra, rb).at("task"), c.winner);
    EXPECT_EQ(merge_claim_registry(rb, ra).at("task"), c.winner);
  }
}

// The claim rule turned round: at version 5 on both sides "beta" beats "alpha", and "abc" beats
// its own prefix "ab".
TEST(LwwMap, GreaterStampWinsWhicheverComesFirst) {
  struct Case {
    const char* name;
    LwwRegister a, b;
    LwwRegister winner;
  };
  const std::vector<Case> cases = {
      {"higher version", reg("old", 3, "b"), reg("new", 2, "z"), reg("old", 3, "b")},
      {"equal versions, higher replica", reg(1, 5, "alpha"), reg(2, 5, "beta"), reg(2, 5, "beta")},
      {"longer replica is greater", reg(1, 1, "abc"), reg(2, 1, "ab"), reg(1, 1, "abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LwwMap ma{{"k", c.a}}, mb{{"k", c.b}};
    EXPECT_EQ(merge_lww_map(ma, mb).at("k"), c.winner);
    EXPECT_EQ(merge_lww_map(mb, ma).at("k"), c.winner);
  }
}

// When version and replica are both equal the stamp cannot decide, and the second argument's
// payload is kept. Here the result does depend on the order of merging, which is why the list test
// below needs distinct stamps.
TEST(CrdtMerge, EqualStampsTakeTheLaterPayload) {
  const ClaimRegistry r1{{"t", claim("first", 1, "r")}}, r2{{"t", claim("second", 1, "r")}};
  EXPECT_EQ(merge_claim_registry(r1, r2).at("t").claimant, "second");
  EXPECT_EQ(merge_claim_registry(r2, r1).at("t").claimant, "first");
  const LwwMap m1{{"k", reg(1, 1, "r")}}, m2{{"k", reg(2, 1, "r")}};
  EXPECT_EQ(merge_lww_map(m1, m2).at("k").value, Value(2));
  EXPECT_EQ(merge_lww_map(m2, m1).at("k").value, Value(1));
}

TEST(CrdtMerge, ListMergeIsOrderIndependent) {
  // Several replicas with overlapping keys and distinct stamps.
  std::vector<LwwMap> maps = {
      {{"a", reg(1, 1, "r1")}, {"b", reg("b1", 4, "r1")}, {"only1", reg(true, 0, "r1")}},
      {{"a", reg(2, 2, "r2")}, {"b", reg("b2", 4, "r2")}, {"c", reg(nullptr, 9, "r2")}},
      {{"a", reg(3, 2, "r0")}, {"c", reg("c3", 8, "r3")}},
  };
  std::vector<ClaimRegistry> registries = {
      {{"t1", claim("ann", 3, "r1")}, {"t2", claim("bob", 1, "r1")}},
      {{"t1", claim("cat", 2, "r2")}, {"t3", claim("dan", 7, "r2")}},
      {{"t1", claim("eve", 2, "r0")}, {"t2", claim("fay", 1, "r9")}},
  };
  // For "a" two registers tie at version 2, and replica "r2" beats "r0". For "c" version 9 beats 8
  // although its value is null, so a null is not treated as absence.
  const LwwMap expected_lww = {{"a", reg(2, 2, "r2")}, {"b", reg("b2", 4, "r2")},
                               {"c", reg(nullptr, 9, "r2")}, {"only1", reg(true, 0, "r1")}};
  // For "t1" the claims at version 2 beat the one at 3, and "r0" is below "r2", so "eve" wins. For
  // "t2" both versions are 1 and "r1" is below "r9".
  const ClaimRegistry expected_claims = {
      {"t1", claim("eve", 2, "r0")}, {"t2", claim("bob", 1, "r1")}, {"t3", claim("dan", 7, "r2")}};

  // std::next_permutation reaches all six orders only if it starts from the sorted one.
  std::vector<int> order = {0, 1, 2};
  do {
    std::vector<LwwMap> m;
    std::vector<ClaimRegistry> r;
    for (int i : order) {
      m.push_back(maps[i]);
      r.push_back(registries[i]);
    }
    EXPECT_EQ(merge_lww_maps(m), expected_lww);
    EXPECT_EQ(merge_claim_registries(r), expected_claims);
  } while (std::next_permutation(order.begin(), order.end()));

  // The arguments are not changed.
  EXPECT_EQ(maps[0].at("a"), reg(1, 1, "r1"));
}

TEST(CrdtMerge, ListEdgesAndDerivedMaps) {
  EXPECT_TRUE(merge_lww_maps({}).empty());
  EXPECT_TRUE(merge_claim_registries({}).empty());
  const std::vector<LwwMap> one = {{{"k", reg(1, 1, "r")}}};
  EXPECT_EQ(merge_lww_maps(one), one[0]);

  // The derived maps drop the stamps and keep the payloads. The null register "n" must stay in the
  // result.
  const ClaimRegistry registry = {{"t1", claim("ann", 1, "r")}, {"t2", claim("bob", 2, "r")}};
  EXPECT_EQ(claim_owners(registry), (std::unordered_map<std::string, std::string>{{"t1", "ann"}, {"t2", "bob"}}));
  const LwwMap map = {{"k", reg(Value::array({1}), 1, "r")}, {"n", reg(nullptr, 0, "r")}};
  EXPECT_EQ(lww_values(map),
            (std::unordered_map<std::string, Value>{{"k", Value::array({1})}, {"n", Value(nullptr)}}));
}

// The snapshot decides which keys are exported: "y" has no version and gets 0, while
// "only_version" has no value and is left out.
TEST(CrdtExport, RegistersFromSnapshotAndVersions) {
  const std::unordered_map<std::string, Value> snapshot = {{"x", Value(1)}, {"y", Value(2)}};
  const std::unordered_map<std::string, std::uint64_t> versions = {{"x", 7}, {"only_version", 3}};
  const LwwMap exported = export_lww_map(snapshot, versions, "r1");
  EXPECT_EQ(exported, (LwwMap{{"x", reg(1, 7, "r1")}, {"y", reg(2, 0, "r1")}}));

  // Straight from a store's versioned snapshot.
  StateStore store;
  store.store_set("k", "v1", "a");
  store.store_set("k", "v2", "a");
  auto [values, store_versions] = store.versioned_snapshot();
  EXPECT_EQ(export_lww_map(values, store_versions, "dev").at("k"), reg("v2", 2, "dev"));
}

// Registers and claims are written with their fields in a fixed order, and object keys inside a
// value come out sorted.
TEST(CrdtJson, RecordsReadAndWrite) {
  EXPECT_EQ(kiv::json::write(reg(Value::object({{"b", 1}, {"a", 2}}), 3, "r1")),
            R"({"value":{"a":2,"b":1},"version":3,"replica":"r1"})");
  EXPECT_EQ(kiv::json::write(claim("ann", 2, "r")), R"({"claimant":"ann","version":2,"replica":"r"})");

  // A record may also be an array in field order. In object form the fields may come in any order,
  // an unknown one is ignored, and a repeated map key keeps its last value.
  EXPECT_EQ(kiv::json::read<LwwRegister>(R"(["v",3,"r1"])"), reg("v", 3, "r1"));
  EXPECT_EQ(kiv::json::read<LwwRegister>(R"({"value":null,"version":0,"replica":""})"), reg(nullptr, 0, ""));
  EXPECT_EQ(kiv::json::read<Claim>(R"({"note":1,"replica":"r","version":5,"claimant":"c"})"), claim("c", 5, "r"));
  EXPECT_EQ(kiv::json::read<LwwMap>(R"({"k":["a",1,"r"],"k":["b",2,"r"]})").at("k").value, Value("b"));

  // Turns the outcome of a read into text, so success and failure are compared alike. message()
  // lacks the line and column that what() carries in the next test.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const kiv::json::Error& e) {
      return std::string(e.message());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { kiv::json::read<LwwRegister>(R"({"version":1,"replica":"r"})"); }),
            "missing field `value`");
  EXPECT_EQ(message([] { kiv::json::read<Claim>(R"({"claimant":"c","version":1})"); }),
            "missing field `replica`");
  EXPECT_EQ(message([] { kiv::json::read<LwwRegister>(R"(["v",3])"); }),
            "invalid length 2, expected struct LwwRegister with 3 elements");
  // A version must be a non-negative whole number. The wording of these two errors is left open.
  EXPECT_NE(message([] { kiv::json::read<LwwRegister>(R"(["v",-1,"r"])"); }), "no error");
  EXPECT_NE(message([] { kiv::json::read<LwwRegister>(R"(["v",1.5,"r"])"); }), "no error");
}

TEST(CrdtJson, ReplicaAndRegistryLists) {
  EXPECT_TRUE(read_lww_replicas("[]").empty());
  const std::vector<LwwMap> replicas = read_lww_replicas(R"([{"k":["a",1,"r"]},{}])");
  ASSERT_EQ(replicas.size(), 2u);
  EXPECT_EQ(replicas[0].at("k"), reg("a", 1, "r"));
  EXPECT_TRUE(replicas[1].empty());
  EXPECT_EQ(read_claim_registries(R"([{"t":{"claimant":"c","version":1,"replica":"r"}}])").at(0).at("t"),
            claim("c", 1, "r"));

  struct Case {
    const char* text;
    const char* message;
  };
  // The column is the count of characters consumed when the error is noticed: 0 if the outer value
  // has the wrong type, 5 after "[null", and 29 at the brace that closes a register without its
  // replica.
  const Case cases[] = {
      {R"({"k":["a",1,"r"]})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([["a",1,"r"]])", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"([null])", "invalid type: unit value, expected a map at line 1 column 5"},
      {R"([{"k":{"value":1,"version":1}}])", "missing field `replica` at line 1 column 29"},
  };
  for (const Case& c : cases) {
    try {
      (void)read_lww_replicas(c.text);
      ADD_FAILURE() << c.text;
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_THROW(read_claim_registries(R"([{"t":{"claimant":"c","version":-1,"replica":"r"}}])"), kiv::json::Error);
}

}  // namespace
}  // namespace kiv::state
