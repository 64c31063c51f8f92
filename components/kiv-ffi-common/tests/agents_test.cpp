#include "kiv/ffi_common/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/registry/supervisor.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/private_programs.hpp"
#include "kiv/testing/manifest_publisher.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace agents_test {

namespace fs = std::filesystem;
namespace reg = kiv::registry;

boost::asio::awaitable<SupervisorOrError> ready(reg::Supervisor supervisor) { co_return supervisor; }

// Installs on a supervisor of a temporary state directory; nothing reaches a daemon.
class AgentsInstall : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir;
  fs::path state = dir.path() / ".kiv";
  reg::Supervisor supervisor = reg::open_supervisor(state / "agents.json", state / "logs").value();
  AgentsHost host{[s = supervisor] { return ready(s); },
                  [] { return daemon_client::DaemonClient("ws://127.0.0.1:9"); }};
  test_support::CancellableWaiter waiter;
  kiv::testing::Publisher publisher;

  reg::AgentManifest spawnable(std::string id) const {
    // A copy outside the scratch directories, which the supervisor refuses commands from.
    const auto agent = kiv::testing::private_program(kiv::testing::source_dir() / "testing/stand-ins/agent");
    reg::ExternalProcessTransport transport{.command = agent.string()};
    transport.args = {"sleep", "30"};
    transport.token = "shipped-in-the-bundle";
    return {.agent = {.id = std::move(id), .name = "Agent"}, .transport = transport};
  }

  BridgeResult install(const reg::AgentManifest& manifest) {
    return agents_install_json(waiter, kiv::json::write(manifest), host);
  }
};

TEST_F(AgentsInstall, SignedManifestsInstallWithAFreshToken) {
  BridgeResult out = install(publisher.sign(spawnable("svc")));
  ASSERT_TRUE(out.ok()) << out.error().message;
  const kiv::json::Value answer = kiv::json::read<kiv::json::Value>(*out);
  const std::string token = answer["agent"]["token"].as_string();
  EXPECT_NE(token, "shipped-in-the-bundle");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(answer["agent"]["status"].as_string(), "stopped");
  const auto stored = reg::read_legacy_agents(state / "agents.json");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored.value().size(), 1u);
  EXPECT_EQ(stored.value()[0].token, token);

  // A record-only manifest is written as given: its signature still holds when read back.
  const reg::AgentManifest data =
      publisher.sign({.agent = {.id = "data", .name = "Data"}, .transport = reg::PureData{}});
  out = install(data);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, R"({"report":{"missingOptional":[]},"agent":null})");
  const auto loaded = reg::load_agent_manifests(state / "agents");
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded.value().size(), 2u);
  EXPECT_EQ(loaded.value()[0], data);
  EXPECT_FALSE(reg::verify_manifest_signature(loaded.value()[0]).has_value());
}

TEST_F(AgentsInstall, TheAnswerWritesTheAgentAsTheListingDoes) {
  BridgeResult out = install(publisher.sign(spawnable("svc")));
  ASSERT_TRUE(out.ok()) << out.error().message;
  BridgeResult listed = agents_list_json(waiter, host);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_GT(listed->size(), 2u);
  // The listing holds the one agent: its text is the answer's "agent", member for member.
  const std::string view = listed->substr(1, listed->size() - 2);
  EXPECT_EQ(*out, R"({"report":{"missingOptional":[]},"agent":)" + view + "}");
  std::size_t at = 0;
  for (const char* name : {"id", "name", "command", "args", "cwd", "env", "restart", "max_restarts", "backoff_secs",
                           "auto_start", "token", "capabilities", "status", "pid", "last_exit_code",
                           "restart_count", "started_at"}) {
    const std::size_t found = view.find(std::string("\"") + name + "\":", at);
    ASSERT_NE(found, std::string::npos) << name << " after " << at << " in " << view;
    at = found;
  }
}

TEST_F(AgentsInstall, ManifestsChangedAfterSigningWriteNothing) {
  const kiv::testing::Publisher other;
  struct Case {
    const char* what;
    reg::AgentManifest manifest;
  };
  reg::AgentManifest args_changed = publisher.sign(spawnable("svc"));
  std::get<reg::ExternalProcessTransport>(args_changed.transport).args = {"exit", "0"};
  reg::AgentManifest token_changed = publisher.sign(spawnable("svc"));
  std::get<reg::ExternalProcessTransport>(token_changed.transport).token = "mine";
  reg::AgentManifest other_key = publisher.sign(spawnable("svc"));
  other_key.publisher->key_id = other.key_id();
  reg::AgentManifest data_renamed = publisher.sign({.agent = {.id = "data", .name = "Data"}, .transport = reg::PureData{}});
  data_renamed.agent.id = "data2";
  const Case cases[] = {{"args", args_changed}, {"token", token_changed}, {"key", other_key}, {"data", data_renamed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeResult out = install(c.manifest);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "signature verification failed: signature error: Verification equation was not satisfied");
    EXPECT_EQ(out.error().kind, ErrorKind::runtime_error);
  }
  EXPECT_TRUE(fs::is_empty(state / "agents"));
  EXPECT_FALSE(fs::exists(state / "agents.json"));
}

}  // namespace
}  // namespace kiv::ffi_common
