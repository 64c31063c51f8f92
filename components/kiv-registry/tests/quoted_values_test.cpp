// Error texts that quote a caller's id, name, command, path or manifest text show its first 200
// bytes and its length, however long the value.
#include <gtest/gtest.h>

#include <string>

#include "kiv/registry/agent_registry.hpp"
#include "kiv/registry/log_tail.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/registry/supervisor_views.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace quoted_values_test {

constexpr std::size_t kLong = 3'000'000;

// What a text shows of a value of kLong bytes of `c`.
std::string shown(char c) { return std::string(200, c) + " (first 200 of 3000000 bytes)"; }
std::string shown_in(char quote, char c) {
  return quote + std::string(200, c) + quote + " (first 200 of 3000000 bytes)";
}

TEST(QuotedValues, ErrorTextsShowABoundedExcerpt) {
  kiv::testing::TempDir tmp;
  const auto registry = AgentRegistry::open(tmp / "registry");
  ASSERT_TRUE(registry.ok());
  const std::string id(kLong, 'a');
  const std::string bad_id(kLong, '/');
  using enum SupervisorErrorKind;
  const std::pair<std::string, std::string> texts[] = {
      {SupervisorError{invalid_id, bad_id}.display(),
       "invalid agent id (must be non-empty, alphanumeric + `-_.`): " + shown('/')},
      {SupervisorError{invalid_command, bad_id, "command is empty"}.display(),
       "invalid agent command: " + shown('/') + " (command is empty)"},
      {SupervisorError{not_found, id}.display(), "agent " + shown('a') + " not found"},
      {SupervisorError{timeout, id, "30s", AgentRunState::stopped}.display(),
       "timed out after 30s waiting for agent " + shown('a') + " to reach a target status (last status: Stopped)"},
      {RegistryError{RegistryErrorKind::invalid_name, bad_id}.display(),
       "invalid agent name (must be non-empty, alphanumeric + `-_.`): " + shown('/')},
      // Through the operations that make them.
      {registry.value().unregister(bad_id)->display(),
       "invalid agent name (must be non-empty, alphanumeric + `-_.`): " + shown('/')},
      {check_version_requirements(AgentManifest{.agent = {.id = id, .name = "A"},
                                                .runtime = RuntimeRequirements{.kiv_min_version = bad_id}},
                                  known_capability_names("1.0.0"))
           .error()
           .display(),
       "agent " + shown_in('`', 'a') + " has invalid kiv_min_version " + shown_in('`', '/') +
           ": unexpected character '/' while parsing major version number"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);

  // A log path built from a long id: the file cannot be opened, and the text quotes the path's start.
  const auto tail = kiv::testing::run(tail_agent_logs_in(tmp / "logs", id, 5, std::nullopt, std::nullopt));
  ASSERT_FALSE(tail.ok());
  const std::string path = (tmp / "logs" / (id + ".stdout.log")).string();
  const std::string text = tail.error().display();
  EXPECT_EQ(text, "supervisor I/O error: failed to open log file '" + path.substr(0, 200) + "' (first 200 of " +
                      std::to_string(path.size()) + " bytes): File name too long");
}

}  // namespace quoted_values_test
}  // namespace kiv::registry
