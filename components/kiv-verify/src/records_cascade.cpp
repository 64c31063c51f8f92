/*
 * Maps the cascade, episode and candidate records to JSON and offers typed readers that turn text
 * into them. The readers hand the text straight to the JSON layer and add no range or consistency
 * checks of their own.
 */
#include "kiv/verify/records_cascade.hpp"

#include "kiv/json/record.hpp"

namespace kiv::verify {

using namespace kiv::json::dsl;

// The strings are the stored form of the tiers, so renaming one breaks JSON that already uses it.
KIV_JSON_DEFINE_ENUM(CascadeTier, "CascadeTier", {CascadeTier::self_reflect, "self_reflect"},
                     {CascadeTier::tool_verify, "tool_verify"}, {CascadeTier::human_expert, "human_expert"});

KIV_JSON_DEFINE_ENUM(EpisodeKind, "EpisodeKind", {EpisodeKind::constraint, "constraint"},
                     {EpisodeKind::user_turn, "user_turn"}, {EpisodeKind::agent_reasoning, "agent_reasoning"},
                     {EpisodeKind::action_result, "action_result"}, {EpisodeKind::observation, "observation"});

KIV_JSON_DEFINE(TierSpec, "TierSpec",
                field("tier", &TierSpec::tier),
                field("cost", &TierSpec::cost),
                field("expected_confidence", &TierSpec::expected_confidence));

KIV_JSON_DEFINE(CascadePolicy, "CascadePolicy",
                field("confidence_target", &CascadePolicy::confidence_target),
                field("budget", &CascadePolicy::budget),
                field("tiers", &CascadePolicy::tiers));

// Only id and kind must be given; an episode without the others gets their default values.
KIV_JSON_DEFINE(ContextEpisode, "ContextEpisode",
                field("id", &ContextEpisode::id),
                field("kind", &ContextEpisode::kind),
                field("tokens", &ContextEpisode::tokens).or_default(),
                field("persisted", &ContextEpisode::persisted).or_default(),
                field("pinned", &ContextEpisode::pinned).or_default(),
                field("recency", &ContextEpisode::recency).or_default());

// relevance has no fallback, while a candidate with no recorded history may omit success and fail.
KIV_JSON_DEFINE(CandidateInput, "CandidateInput",
                field("id", &CandidateInput::id),
                field("relevance", &CandidateInput::relevance),
                field("success", &CandidateInput::success).or_default(),
                field("fail", &CandidateInput::fail).or_default());

CascadePolicy read_cascade_policy(std::string_view text) { return kiv::json::read<CascadePolicy>(text); }

// The text has to hold the list itself, not an object wrapping it; the same goes for the candidate
// list.
std::vector<ContextEpisode> read_episode_list(std::string_view text) {
  return kiv::json::read<std::vector<ContextEpisode>>(text);
}

std::vector<CandidateInput> read_candidate_list(std::string_view text) {
  return kiv::json::read<std::vector<CandidateInput>>(text);
}

}  // namespace kiv::verify
