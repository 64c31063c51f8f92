// The local agent registry's bridges on a temporary registry directory.
#include "kiv/ffi_common/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::ffi_common {
namespace registry_test {

namespace fs = std::filesystem;

// On an error result the expectation records the message and the caller gets an empty string, so
// its own comparison fails too instead of reading a value that is not there.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// Also pins the error kind, so a caller has only the message left to compare.
std::string failure(const BridgeResult& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
  return r.error().message;
}

TEST(RegistryBridge, RoundOfAnAgent) {
  kiv::testing::TempDir tmp;
  // Neither "a" nor "registry" exists yet: listing must answer an empty array for a missing
  // directory, and registering must create both levels.
  const std::string dir = (tmp.path() / "a" / "registry").string();
  EXPECT_EQ(ok(list_agents_json(dir)), "[]");
  EXPECT_EQ(ok(register_agent_json(R"({"name":"w","dashboard_url":"http://127.0.0.1:9","registered_at":5})", dir)),
            "null");
  // No heartbeat was given, so last_heartbeat_at takes the value of registered_at, 5.
  EXPECT_EQ(ok(list_agents_json(dir)),
            R"([{"name":"w","dashboard_url":"http://127.0.0.1:9","status":"idle","display_name":null,)"
            R"("capability":null,"port":null,"pid":null,"registered_at":5,"last_heartbeat_at":5}])");
  // Must run before the first reap: a heartbeat of 5 would be far older than 3600 seconds, and "w"
  // would be reaped.
  EXPECT_EQ(ok(agent_heartbeat_json("w", dir)), R"({"refreshed":true})");
  EXPECT_EQ(ok(agent_heartbeat_json("ghost", dir)), R"({"refreshed":false})");
  EXPECT_EQ(ok(reap_stale_agents_json(3600, dir)), "[]");
  EXPECT_EQ(ok(register_agent_json(R"({"name":"old","dashboard_url":"u","last_heartbeat_at":1,"registered_at":1})", dir)),
            "null");
  EXPECT_EQ(ok(reap_stale_agents_json(3600, dir)), R"(["old"])");
  EXPECT_EQ(ok(unregister_agent_json("w", dir)), "null");
  // Unregistering a name that is already gone succeeds as well.
  EXPECT_EQ(ok(unregister_agent_json("w", dir)), "null");
  EXPECT_EQ(ok(list_agents_json(dir)), "[]");
}

TEST(RegistryBridge, Failures) {
  kiv::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "never").string();
  EXPECT_EQ(failure(register_agent_json(R"({"name":"w"})", dir)),
            "invalid AgentEntry JSON: missing field `dashboard_url` at line 1 column 12");
  EXPECT_FALSE(fs::exists(dir));  // a bad entry makes no directory
  EXPECT_EQ(failure(register_agent_json(R"({"name":"a/b","dashboard_url":"u"})", dir)),
            "invalid agent name (must be non-empty, alphanumeric + `-_.`): a/b");
  // Dots are allowed characters, yet ".." is refused.
  EXPECT_EQ(failure(agent_heartbeat_json("..", dir)), "invalid agent name (must be non-empty, alphanumeric + `-_.`): ..");
  kiv::testing::TempDir file_dir;
  const fs::path blocker = file_dir.path() / "file";
  // The temporary stream closes at the end of the statement, leaving a regular file where a parent
  // directory is needed. That is an I/O error, unlike a directory that is merely missing.
  std::ofstream(blocker) << "x";
  EXPECT_EQ(failure(list_agents_json((blocker / "sub").string())).rfind("registry I/O error: ", 0), 0u);
  kiv::testing::ScopedEnv no_home{"HOME", "USERPROFILE"};
  EXPECT_EQ(failure(list_agents_json(std::nullopt)), "could not resolve home directory");
}

}  // namespace
}  // namespace kiv::ffi_common
