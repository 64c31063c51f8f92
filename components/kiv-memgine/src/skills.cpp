// The skill library: skill and trigger nodes, challengers, rejections and the promotion gate.
#include <algorithm>
#include <cmath>
#include <string>

#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/siphash.hpp"
#include "kiv/memgine/memgine.hpp"
#include "tenant.hpp"

namespace kiv::memgine {

namespace {

namespace utf8 = base::utf8;

// Appended to a skill's name to form the key of its challenger. Adding and stripping both use this
// constant, so the two stay in step.
constexpr std::string_view kCandidateSuffix = "@cand";
constexpr std::size_t kRejectionsPerScope = 16;

// Folds case and white space so that texts differing only in layout compare equal. A run of white
// space becomes one space, written only when another character follows, so none is left at either
// end. A text of "  Foo \t Bar " gives "foo bar".
std::string normalised(std::string_view text) {
  const std::string lower = utf8::to_lower(text);  // well-formed
  std::string out;
  out.reserve(lower.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < lower.size();) {
    const utf8::Decoded d = utf8::decode(lower, i);
    if (utf8::is_white_space(d.code_point)) {
      // White space before the first kept character is dropped, since out is still empty then.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(lower, i, d.length);
    }
    i += d.length;
  }
  return out;
}

// Strips repeated suffixes, so "x@cand@cand" also gives "x".
std::string without_candidate_suffix(std::string_view name) {
  while (name.ends_with(kCandidateSuffix)) name.remove_suffix(kCandidateSuffix.size());
  return std::string(name);
}

// The Wilson lower bound of s successes in n trials; 0 for no trials or a bound that is not a number.
double wilson_lower_bound(std::uint64_t s, std::uint64_t n, double z) {
  if (n == 0) return 0.0;
  const double nd = static_cast<double>(n);
  const double p = static_cast<double>(s) / nd;
  const double z2 = z * z;
  double l = (p + z2 / (2.0 * nd) - z * std::sqrt((p * (1.0 - p) + z2 / (4.0 * nd)) / nd)) / (1.0 + z2 / nd);
  if (std::isnan(l)) return 0.0;
  return std::max(l, 0.0);
}

// Retired skills are read too, so callers that want live ones must check the node kind themselves.
// Content that does not parse gives an empty result instead of an exception, which lets scans pass
// over it.
std::optional<SkillMeta> read_skill(const MemoryNode& node) {
  if (node.kind != NodeKind::Skill && node.kind != NodeKind::RetiredSkill) return std::nullopt;
  try {
    return skill_meta_from_json(node.content);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// Adds a share of the old count to the new one, rounded down. With own 10, old 7 and share 0.5,
// the extra is 3 and the result 13. A share that is not a number counts as 0, and others are
// clamped to 0 through 1.
std::uint64_t carried(std::uint64_t own, std::uint64_t old, double share) {
  share = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
  const double add = std::floor(static_cast<double>(old) * share);
  // Saturating: old * share never exceeds old, which fits.
  const auto extra = static_cast<std::uint64_t>(std::min(add, static_cast<double>(old)));
  // Tests before adding, because an unsigned sum would wrap round to a small count.
  return own > UINT64_MAX - extra ? UINT64_MAX : own + extra;
}

}  // namespace

// Rejections are filed under this key. Ingesting and rejecting must both build it here, or a
// remembered rejection would not be found again.
ScopeKey scope_key_of(const SkillScope& scope, const std::optional<std::string>& tenant) {
  return ScopeKey{normalised_tenant(tenant), scope.is_global() ? std::string("global") : *scope.domain};
}

// Identifies a skill by its normalised texts, so a rejected skill that returns with other capitals
// or spacing is still recognised. The name must be the one without the candidate suffix, as
// ingest_distilled_skill hashes it before adding the suffix.
std::uint64_t skill_fingerprint(std::string_view name, std::string_view description, std::string_view code) {
  json::SipHasher13 h(0, 0);
  h.write_str(normalised(name));
  h.write_str(normalised(description));
  h.write_str(normalised(code));
  return h.finish();
}

// Content changes must go through here. The new generation makes cached_skill_meta parse the node
// again; without it the ranking would keep using the old record.
bool Memgine::set_content(NodeIndex index, std::string content) {
  if (!graph_.contains(index)) return false;
  graph_.node(index).content = std::move(content);
  slot_generation_[index] = next_generation_++;  // its words are taken anew
  mark_for_index(index);
  return true;
}

std::optional<SkillMeta> Memgine::skill_meta_of_node(NodeIndex index) const {
  if (!graph_.contains(index)) return std::nullopt;
  return read_skill(graph_.node(index));
}

// Finds the live, non-provisional skill of exactly this tenant. Retired nodes can stay listed
// under the same key after a promotion, so the kind is checked for each index. An empty tenant
// string is not turned into none here, so callers pass a normalised one.
std::optional<NodeIndex> Memgine::lookup_active_skill(std::string_view name,
                                                      const std::optional<std::string>& tenant) const {
  if (name.empty()) return std::nullopt;
  auto it = key_index_.find(name);
  if (it == key_index_.end()) return std::nullopt;
  for (NodeIndex index : it->second) {
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Skill) continue;
    std::optional<SkillMeta> meta = read_skill(graph_.node(index));
    if (!meta || meta->status == SkillStatus::provisional || meta->tenant_id != tenant) continue;
    return index;
  }
  return std::nullopt;
}

// Creates a pair of nodes, the skill and its trigger, joined by a HasTrigger edge. The record
// takes no tenant, status or incumbent, so callers that need them read it back, change it and
// store it with set_content.
NodeIndex Memgine::insert_skill_nodes(const std::string& name, const std::string& code, const std::string& platform,
                                      const SkillTrigger& trigger, const std::string& description,
                                      const SkillScope& scope, const std::string& when_to_apply) {
  SkillMeta meta;
  meta.name = name;
  meta.code = code;
  meta.platform = platform;
  meta.trigger = trigger;
  meta.scope = scope;
  meta.description = description;
  meta.when_to_apply = when_to_apply;
  const DateTime t = now();

  MemoryNode skill;
  skill.key = name;
  skill.content = skill_meta_to_json(meta);
  // The node's scope is the same for every skill. The skill's own scope, global or domain, lives
  // in the JSON content.
  skill.scope = "global";
  skill.authority = "system";
  skill.id = "skill:" + name;
  skill.timestamp = t;
  skill.kind = NodeKind::Skill;
  skill.content_kind = ContentKind::OtherCode;
  skill.layer = 2;
  const NodeIndex skill_index = insert_node(std::move(skill));
  queue_pending_embedding(skill_index);

  MemoryNode trig;
  trig.key = "skill_trigger:" + name;
  std::string keywords;
  for (std::size_t i = 0; i < trigger.task_keywords.size(); ++i) {
    if (i) keywords += ' ';
    keywords += trigger.task_keywords[i];
  }
  // The trigger becomes plain text. Persona "clerk", pattern "/orders" and keywords "pay" and
  // "bill" give "clerk /orders pay bill".
  trig.content = trigger.persona + " " + trigger.url_pattern + " " + keywords;
  trig.scope = "global";
  trig.authority = "system";
  trig.timestamp = t;
  trig.kind = NodeKind::Fact;
  trig.content_kind = ContentKind::Prose;
  trig.layer = 2;
  const NodeIndex trigger_index = insert_node(std::move(trig));
  add_edge(skill_index, trigger_index, EdgeKind::HasTrigger, 1.0f);
  return skill_index;
}

// The trigger node is found by its key, not through the edge, so the key format must match the one
// in insert_skill_nodes. The name must be the full node key, including any candidate suffix.
void Memgine::remove_skill_nodes(NodeIndex index, std::string_view name) {
  auto it = key_index_.find("skill_trigger:" + std::string(name));
  if (it != key_index_.end() && !it->second.empty()) remove_node(it->second.front());
  remove_node(index);
}

// Admits a distilled skill as a provisional challenger under its suffixed name. It returns false,
// changing nothing, when the name is empty, when the same skill was rejected before in this tenant
// and scope, or when a challenger of that name is still live.
bool Memgine::ingest_distilled_skill(const DistilledSkill& skill, const std::optional<std::string>& tenant_in) {
  if (skill.name.empty()) return false;
  const std::string candidate = skill.name + std::string(kCandidateSuffix);
  const std::optional<std::string> tenant = normalised_tenant(tenant_in);
  const ScopeKey key = scope_key_of(skill.scope, tenant);
  const std::uint64_t fingerprint = skill_fingerprint(skill.name, skill.description, skill.code);
  if (auto rejected = rejected_skills_.find(key); rejected != rejected_skills_.end()) {
    for (const RejectedSkill& r : rejected->second) {
      if (r.fingerprint == fingerprint) return false;
    }
  }
  if (auto listed = key_index_.find(candidate); listed != key_index_.end()) {
    for (NodeIndex index : listed->second) {
      if (graph_.contains(index) && graph_.node(index).kind == NodeKind::Skill) return false;
    }
  }
  // Set only when the tenant already has an active skill of this name. The gate then compares the
  // two records; otherwise the challenger is judged on its own success rate.
  std::optional<std::string> incumbent;
  if (auto active = lookup_active_skill(skill.name, tenant); active && skill_meta_of_node(*active)) {
    incumbent = skill.name;
  }
  const NodeIndex index = insert_skill_nodes(candidate, skill.code, "distilled", skill.trigger, skill.description,
                                             skill.scope, skill.when_to_apply);
  // The dereference relies on the record just written by insert_skill_nodes reading back. Until
  // set_content below runs, the node carries no provisional status, tenant or incumbent.
  SkillMeta meta = *skill_meta_of_node(index);
  meta.status = SkillStatus::provisional;
  meta.incumbent = std::move(incumbent);
  meta.tenant_id = tenant;
  set_content(index, skill_meta_to_json(meta));
  return true;
}

std::size_t Memgine::ingest_distilled_skill_batch(const std::vector<DistilledSkill>& skills,
                                                  const std::optional<std::string>& tenant) {
  std::size_t admitted = 0;
  // Skills are admitted in order, so a second one of the same name in the batch is refused while
  // the first is on trial.
  for (const DistilledSkill& skill : skills) admitted += ingest_distilled_skill(skill, tenant) ? 1 : 0;
  return admitted;
}

namespace {

// The first live `Skill` node listed under `name`.
std::optional<NodeIndex> first_skill_node(const StableGraph& graph, const StringMap<std::vector<NodeIndex>>& keys,
                                          std::string_view name) {
  auto it = keys.find(name);
  if (it == keys.end()) return std::nullopt;
  for (NodeIndex index : it->second) {
    if (graph.contains(index) && graph.node(index).kind == NodeKind::Skill) return index;
  }
  return std::nullopt;
}

}  // namespace

// Removes a challenger and remembers it so that the same skill is not admitted again. It returns
// false for an unknown name, an unreadable record or an active skill, so an active skill cannot be
// deleted this way.
bool Memgine::reject_skill_candidate(std::string_view name_in) {
  // Copied because the argument may be a view into the key of the node that is removed below.
  const std::string name(name_in);
  const std::optional<NodeIndex> index = first_skill_node(graph_, key_index_, name);
  if (!index) return false;
  const std::optional<SkillMeta> meta = skill_meta_of_node(*index);
  if (!meta || meta->status == SkillStatus::active) return false;
  // This has to give the name the skill was ingested under, so that the fingerprint equals the one
  // ingest_distilled_skill computes.
  const std::string remembered = meta->incumbent ? *meta->incumbent : without_candidate_suffix(name);
  const ScopeKey key = scope_key_of(meta->scope, meta->tenant_id);
  const std::uint64_t fingerprint = skill_fingerprint(remembered, meta->description, meta->code);
  std::vector<RejectedSkill>& list = rejected_skills_[key];
  if (std::none_of(list.begin(), list.end(), [&](const RejectedSkill& r) { return r.fingerprint == fingerprint; })) {
    list.push_back(RejectedSkill{remembered, meta->description, fingerprint});
    // New entries go to the back, so trimming the front forgets the oldest. The 17th rejection in
    // a scope drops the first, and that skill may then be admitted again.
    if (list.size() > kRejectionsPerScope) list.erase(list.begin(), list.end() - kRejectionsPerScope);
  }
  remove_skill_nodes(*index, name);
  return true;
}

// Replaces the challenger with a new active skill under the plain name and returns the new node.
// The incumbent is retired rather than deleted, and a Supersedes edge leads from the new skill to
// it. An unknown, unreadable or active skill gives an empty result.
std::optional<NodeIndex> Memgine::promote_skill_candidate(std::string_view name_in) {
  const std::string name(name_in);
  const std::optional<NodeIndex> index = first_skill_node(graph_, key_index_, name);
  if (!index) return std::nullopt;
  const std::optional<SkillMeta> challenger = skill_meta_of_node(*index);
  if (!challenger || challenger->status == SkillStatus::active) return std::nullopt;

  std::string new_name;
  std::optional<NodeIndex> old_node;
  std::optional<SkillMeta> old_meta;
  if (challenger->incumbent) {
    // The incumbent may have gone since the challenger was admitted. old_node then stays empty,
    // and the skill is promoted under that name as version 1.
    new_name = *challenger->incumbent;
    old_node = lookup_active_skill(new_name, challenger->tenant_id);
    if (old_node) {
      old_meta = skill_meta_of_node(*old_node);
      // Retired before the new node takes the same key, so no moment has two active skills of one
      // name and tenant.
      set_kind(*old_node, NodeKind::RetiredSkill);
    }
  } else {
    new_name = without_candidate_suffix(name);
  }

  const NodeIndex promoted = insert_skill_nodes(new_name, challenger->code, challenger->platform, challenger->trigger,
                                                challenger->description, challenger->scope, challenger->when_to_apply);
  SkillMeta meta = *skill_meta_of_node(promoted);
  // The trial record moves to the new node, with the two trouble flags cleared.
  meta.stats = challenger->stats;
  meta.stats.degraded = false;
  meta.stats.broken_for_repair = false;
  if (old_meta) {
    // The new skill also inherits part of its predecessor's counts, set by stats_carry_over.
    meta.stats.success_count =
        carried(challenger->stats.success_count, old_meta->stats.success_count, settings_.stats_carry_over);
    meta.stats.fail_count = carried(challenger->stats.fail_count, old_meta->stats.fail_count, settings_.stats_carry_over);
    // Versions count up along the line of replacements, so replacing version 3 gives version 4. At
    // the largest value the number stays put instead of wrapping to 0.
    meta.version = old_meta->version == UINT64_MAX ? UINT64_MAX : old_meta->version + 1;
  } else {
    meta.version = 1;
  }
  meta.status = SkillStatus::active;
  meta.incumbent.reset();
  meta.tenant_id = challenger->tenant_id;
  meta.deployment_tier.reset();
  set_content(promoted, skill_meta_to_json(meta));
  if (old_node) add_edge(promoted, *old_node, EdgeKind::Supersedes, 1.0f);
  // The challenger's nodes go last. Its record was copied at the start, so nothing here reads them
  // afterwards.
  remove_skill_nodes(*index, name);
  return promoted;
}

// Decides each challenger once: promote, reject or leave on trial. A degraded one is rejected at
// once, and the others wait until they have min_observations runs. Against a readable incumbent
// the Wilson lower bound must be strictly higher, so a tie rejects the challenger. Without one,
// the plain success rate must reach the threshold.
Memgine::GateResult Memgine::run_skill_promotion_gate() {
  struct Candidate {
    std::string name;
    SkillMeta meta;
  };
  // Collected before any decision, because promoting and rejecting insert and remove nodes, which
  // would disturb a walk over the graph.
  std::vector<Candidate> candidates;
  for (NodeIndex index = 0; index < graph_.node_bound(); ++index) {
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Skill) continue;
    std::optional<SkillMeta> meta = read_skill(graph_.node(index));
    if (meta && meta->status == SkillStatus::provisional) {
      candidates.push_back(Candidate{graph_.node(index).key, std::move(*meta)});
    }
  }
  GateResult result;
  for (const Candidate& c : candidates) {
    const SkillStats& st = c.meta.stats;
    bool promote = false;
    if (!st.degraded) {
      const std::uint64_t n = st.success_count + st.fail_count;
      if (n < settings_.min_observations) continue;  // stays on trial
      const double lower = wilson_lower_bound(st.success_count, n, settings_.wilson_z);
      std::optional<SkillMeta> incumbent;
      if (c.meta.incumbent) {
        if (auto found = lookup_active_skill(*c.meta.incumbent, c.meta.tenant_id)) incumbent = skill_meta_of_node(*found);
      }
      if (incumbent) {
        const std::uint64_t ni = incumbent->stats.success_count + incumbent->stats.fail_count;
        promote = lower > wilson_lower_bound(incumbent->stats.success_count, ni, settings_.wilson_z);
      } else if (!lookup_active_skill(without_candidate_suffix(c.name), c.meta.tenant_id)) {
        // The 0.5 is used only when min_observations is 0, as fewer runs than the minimum have
        // already been passed over.
        const double rate = n == 0 ? 0.5 : static_cast<double>(st.success_count) / static_cast<double>(n);
        promote = rate >= settings_.success_rate_threshold;  // false for a threshold that is not a number
      }
    }
    if (promote) {
      // The result lists only changes that took place; a name whose promotion or rejection fails
      // is left out.
      if (promote_skill_candidate(c.name)) result.promoted.push_back(c.name);
    } else if (reject_skill_candidate(c.name)) {
      result.rejected.push_back(c.name);
    }
  }
  return result;
}

// Counts one run for the first live skill of this name and tenant. Provisional skills are counted
// too, under their suffixed name, which is how a challenger gathers the runs the gate asks for. It
// returns false if no readable skill matches.
bool Memgine::record_skill_outcome(std::string_view name, const std::optional<std::string>& tenant, bool success) {
  auto it = key_index_.find(name);
  if (it == key_index_.end()) return false;
  for (NodeIndex index : it->second) {
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Skill) continue;
    std::optional<SkillMeta> meta = read_skill(graph_.node(index));
    if (!meta || meta->tenant_id != normalised_tenant(tenant)) continue;
    std::uint64_t& count = success ? meta->stats.success_count : meta->stats.fail_count;
    // A full count stays at its maximum, as wrapping to 0 would wipe the record.
    if (count != UINT64_MAX) ++count;
    meta->stats.last_used_at = now();
    set_content(index, skill_meta_to_json(*meta));
    // For a skill bound to a domain, the outcome is also credited to that domain.
    if (!meta->scope.is_global()) record_domain_outcome(meta->tenant_id, *meta->scope.domain, success);
    return true;
  }
  return false;
}

}  // namespace kiv::memgine

namespace kiv::memgine {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Rates the fit of a trigger from 0 to 1: 0.4 for the persona, 0.3 for the URL and up to 0.3 for
// keywords. Persona and URL matching with one of two keywords found gives 0.4 + 0.3 + 0.15 = 0.85.
// The task must already be in lower case, as only the keywords are folded here.
double trigger_part(const SkillTrigger& t, std::string_view persona, std::string_view url, const std::string& task_lower) {
  double part = equal_ignoring_ascii_case(t.persona, persona) ? 0.4 : 0.0;
  if (!t.url_pattern.empty()) {
    std::string pattern = t.url_pattern;
    std::erase(pattern, '*');
    if (url.find(pattern) != std::string_view::npos) part += 0.3;
  }
  if (!t.task_keywords.empty()) {
    std::size_t found = 0;
    for (const std::string& k : t.task_keywords) {
      if (task_lower.find(base::utf8::to_lower(k)) != std::string::npos) ++found;
    }
    part += 0.3 * static_cast<double>(found) / static_cast<double>(t.task_keywords.size());
  }
  return part;
}

}  // namespace

// Saves parsing the JSON on each ranking. The pointer leads into the cache entry, so it is good
// only until the node's content changes and is read again. It is null for other node kinds and for
// unreadable content.
const SkillMeta* Memgine::cached_skill_meta(NodeIndex index) const {
  const MemoryNode& node = graph_.node(index);
  if (node.kind != NodeKind::Skill && node.kind != NodeKind::RetiredSkill) return nullptr;
  // The content of a node changes only with its generation, so a reading of it lasts as long.
  auto [it, made] = skill_cache_.try_emplace(index);
  // A fresh entry has to be filled even if its initial generation happens to equal the node's. A
  // failed reading is cached as well, so bad content is not parsed on every call.
  if (made || it->second.generation != slot_generation_[index]) {
    it->second.generation = slot_generation_[index];
    it->second.meta = read_skill(node);
  }
  return it->second.meta ? &*it->second.meta : nullptr;
}

// Builds the seeds from the query itself, then ranks as rank_task_skills does. The records are
// copied, so the result does not depend on the cache.
std::vector<std::pair<SkillMeta, double>> Memgine::select_task_skills(std::string_view persona, std::string_view url,
                                                                      std::string_view task, std::size_t limit,
                                                                      const std::optional<std::string>& tenant) const {
  std::string text;
  text.append(persona).append(" ").append(url).append(" ").append(task);
  std::vector<std::pair<SkillMeta, double>> out;
  const ScoredNodes seeds = score_facts_for_query(text, 10);
  for (const auto& [meta, score] : rank_task_skills(seeds, persona, url, task, limit, tenant)) {
    out.emplace_back(*meta, score);
  }
  return out;
}

// Scores each usable skill from graph closeness, trigger fit and success rate, best first. The
// returned pointers lead into the skill cache.
std::vector<std::pair<const SkillMeta*, double>> Memgine::rank_task_skills(
    const ScoredNodes& seeds, std::string_view persona, std::string_view url, std::string_view task, std::size_t limit,
    const std::optional<std::string>& tenant) const {
  struct Candidate {
    NodeIndex index;
    const SkillMeta* meta;
  };
  std::vector<Candidate> candidates;
  for (NodeIndex index = 0; index < graph_.node_bound(); ++index) {
    if (!graph_.contains(index) || graph_.node(index).kind != NodeKind::Skill) continue;
    const SkillMeta* meta = cached_skill_meta(index);
    if (meta == nullptr || meta->stats.degraded || meta->stats.broken_for_repair) continue;
    // No tenant means no filter, an empty one admits only skills without a tenant, and a named one
    // admits only its own skills.
    if (tenant) {
      if (!tenant->empty() && meta->tenant_id != *tenant) continue;
      if (tenant->empty() && meta->tenant_id && !meta->tenant_id->empty()) continue;
    }
    candidates.push_back(Candidate{index, meta});
  }

  std::unordered_map<NodeIndex, float> graph_scores;
  if (!seeds.indices.empty()) {
    for (const ExpandedNode& e : expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f)) {
      graph_scores[e.index] = e.score;
    }
  }

  // Holds pointers into candidates, which must not grow from here on. If two challengers name the
  // same incumbent, the later one is kept.
  std::unordered_map<std::string_view, const Candidate*> challengers;
  for (const Candidate& c : candidates) {
    if (c.meta->status == SkillStatus::provisional && c.meta->incumbent) challengers[*c.meta->incumbent] = &c;
  }

  const std::string task_lower = base::utf8::to_lower(task);
  std::vector<std::pair<const SkillMeta*, double>> global;
  std::vector<std::pair<const SkillMeta*, double>> domain;
  for (const Candidate& c : candidates) {
    // A challenger with an incumbent is never listed by itself; it can only take its incumbent's
    // place below. A provisional skill without an incumbent is ranked like any other.
    if (c.meta->status == SkillStatus::provisional && c.meta->incumbent) continue;
    const Candidate* chosen = &c;
    if (auto ch = challengers.find(c.meta->name); ch != challengers.end() && c.meta->status == SkillStatus::active) {
      const SkillStats& st = ch->second->meta->stats;
      // While short of runs, the challenger is shown instead of its incumbent so that it can
      // gather them. With a minimum of 5, one with 2 successes and 2 failures is still shown;
      // after the fifth run the incumbent returns until the gate decides.
      if (st.success_count + st.fail_count < settings_.min_observations) chosen = ch->second;
    }
    const SkillMeta& m = *chosen->meta;
    double graph_term = 0.0;
    if (auto g = graph_scores.find(chosen->index); g != graph_scores.end()) {
      graph_term = 0.2 * std::min(static_cast<double>(g->second), 1.0);
    }
    const std::uint64_t s = m.stats.success_count;
    const std::uint64_t f = m.stats.fail_count;
    // An untried skill gets 0.2, the same as one with half its runs successful. With 9 successes
    // and 1 failure the term is 0.36.
    const double reliability =
        s + f > 0 ? 0.4 * static_cast<double>(s) / (static_cast<double>(s) + static_cast<double>(f)) : 0.2;
    const double score = graph_term + trigger_part(m.trigger, persona, url, task_lower) * 0.4 + reliability;
    (m.scope.is_global() ? global : domain).emplace_back(&m, score);
  }
  auto by_score = [](const auto& a, const auto& b) { return a.second > b.second; };
  std::stable_sort(domain.begin(), domain.end(), by_score);
  // The limit cuts domain skills only. With a limit of 5 and 3 global skills, the best 2 domain
  // skills stay; with a limit of 2, all 3 global ones are still returned and no domain skill is.
  const std::size_t free = limit > global.size() ? limit - global.size() : 0;
  if (domain.size() > free) domain.resize(free);
  for (auto& d : domain) global.push_back(d);
  // The sort is stable and domain skills were appended, so a global skill comes first when scores
  // are equal.
  std::stable_sort(global.begin(), global.end(), by_score);
  return global;
}

}  // namespace kiv::memgine
