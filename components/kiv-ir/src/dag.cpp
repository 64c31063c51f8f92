#include "kiv/ir/dag.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::ir {
namespace {

// The key a "state_write" action writes, when its "key" parameter is a string.
const std::string* written_key(const Action& action) {
  if (action.type != ActionType::state_write) return nullptr;
  auto it = action.parameters.find("key");
  if (it == action.parameters.end()) return nullptr;
  return it->second.get_string();
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

DependencySets infer_key_dependencies(std::span<const Action> actions) {
  const std::size_t n = actions.size();

  // Key -> the highest-indexed action of the whole plan that writes it.
  std::unordered_map<std::string_view, std::size_t, StringHash> writer;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* key = written_key(actions[i])) writer[*key] = i;
    for (const auto& [key, value] : actions[i].expected_effects) writer[key] = i;
  }

  // Key -> the "state_write" actions seen so far for it, in order.
  std::unordered_map<std::string_view, std::vector<std::size_t>, StringHash> earlier_writes;

  DependencySets sets(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t>& deps = sets[i];
    for (const std::string& key : actions[i].state_dependencies) {
      auto it = writer.find(std::string_view(key));
      if (it != writer.end() && it->second < i) deps.push_back(it->second);
    }
    if (const std::string* key = written_key(actions[i])) {
      std::vector<std::size_t>& same_key = earlier_writes[*key];
      deps.insert(deps.end(), same_key.begin(), same_key.end());
      same_key.push_back(i);
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
  }
  return sets;
}

ActionLevels build_action_dag(std::span<const Action> actions) {
  if (actions.empty()) return {};
  const std::size_t n = actions.size();

  // Key -> the highest-indexed action of the whole plan that writes it.
  std::unordered_map<std::string_view, std::size_t, StringHash> writer;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* key = written_key(actions[i])) writer[*key] = i;
    for (const auto& [key, value] : actions[i].expected_effects) writer[key] = i;
  }

  // Every dependency points to a lower index, so one pass in index order settles each action's
  // level: one past the highest level among its dependencies. This is the level in which a
  // round-by-round "all dependencies completed" sweep would take it. Of the earlier writes of a
  // key only the latest counts: each write sits above the one before it, so the latest has the
  // highest level of them all, and the levels come out as with the full dependency sets.
  std::unordered_map<std::string_view, std::size_t, StringHash> last_write;
  std::vector<std::size_t> level_of(n, 0);
  std::size_t level_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t level = 0;
    for (const std::string& key : actions[i].state_dependencies) {
      auto it = writer.find(std::string_view(key));
      if (it != writer.end() && it->second < i) level = std::max(level, level_of[it->second] + 1);
    }
    if (const std::string* key = written_key(actions[i])) {
      auto [it, first] = last_write.try_emplace(std::string_view(*key), i);
      if (!first) {
        level = std::max(level, level_of[it->second] + 1);
        it->second = i;
      }
    }
    level_of[i] = level;
    level_count = std::max(level_count, level + 1);
  }

  ActionLevels levels(level_count);
  for (std::size_t i = 0; i < n; ++i) levels[level_of[i]].push_back(i);
  return levels;
}

}  // namespace kiv::ir
