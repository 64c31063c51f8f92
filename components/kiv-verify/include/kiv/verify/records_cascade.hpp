// The argument records of three stateless decisions of memory evolution: the knowledge cascade's
// policy (CascadePolicy with its TierSpec list), the typed episodes of a context eviction plan
// (ContextEpisode) and the candidates of utility ranking (CandidateInput).
//
// JSON (kiv::json record descriptions; unknown members are skipped, null is refused everywhere):
// - TierSpec {"tier", "cost", "expected_confidence"} and CascadePolicy {"confidence_target",
//   "budget", "tiers"}: all required.
// - ContextEpisode {"id", "kind", "tokens" 0, "persisted" false, "pinned" false, "recency" 0}:
//   id and kind required; the array form may stop after two.
// - CandidateInput {"id", "relevance", "success" 0, "fail" 0}: id and relevance required; the
//   array form may stop after two.
// The list readers take a whole JSON array ("a sequence"); the first failing element ends the
// read. They throw kiv::json::Error (the reader's message and position). Plain values; pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

enum class CascadeTier : std::uint8_t { self_reflect, tool_verify, human_expert };

enum class EpisodeKind : std::uint8_t { constraint, user_turn, agent_reasoning, action_result, observation };

struct TierSpec {
  CascadeTier tier = CascadeTier::self_reflect;
  double cost = 0.0;
  double expected_confidence = 0.0;

  bool operator==(const TierSpec&) const = default;
};

struct CascadePolicy {
  double confidence_target = 0.0;
  double budget = 0.0;
  std::vector<TierSpec> tiers;

  bool operator==(const CascadePolicy&) const = default;
};

struct ContextEpisode {
  std::string id;
  EpisodeKind kind = EpisodeKind::constraint;
  std::uint64_t tokens = 0;
  bool persisted = false;
  bool pinned = false;
  std::uint64_t recency = 0;

  bool operator==(const ContextEpisode&) const = default;
};

struct CandidateInput {
  std::string id;
  double relevance = 0.0;
  std::uint64_t success = 0;
  std::uint64_t fail = 0;

  bool operator==(const CandidateInput&) const = default;
};

KIV_JSON_DECLARE(CascadeTier);
KIV_JSON_DECLARE(EpisodeKind);
KIV_JSON_DECLARE(TierSpec);
KIV_JSON_DECLARE(CascadePolicy);
KIV_JSON_DECLARE(ContextEpisode);
KIV_JSON_DECLARE(CandidateInput);

CascadePolicy read_cascade_policy(std::string_view text);
std::vector<ContextEpisode> read_episode_list(std::string_view text);
std::vector<CandidateInput> read_candidate_list(std::string_view text);

}  // namespace kiv::verify
