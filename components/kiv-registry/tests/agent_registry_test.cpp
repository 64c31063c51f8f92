#include "kiv/registry/agent_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace agent_registry_test {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  kiv::testing::TempDir tmp;
  std::uint64_t now = 1000;
  AgentRegistry registry = AgentRegistry::open(tmp.path() / "reg" / "sub", [this] { return now; }).value();

  void put(const std::string& file, std::string_view text) { std::ofstream(registry.dir() / file) << text; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const AgentEntry& e : registry.list().value()) out.push_back(e.name);
    return out;
  }
};

TEST_F(Registry, RegisterFillsTimesAndWritesTheWholeEntry) {
  EXPECT_TRUE(fs::is_directory(tmp.path() / "reg" / "sub"));
  EXPECT_EQ(registry.register_entry({.name = "a", .dashboard_url = "http://127.0.0.1:1"}), std::nullopt);
  EXPECT_EQ(kiv::testing::slurp(registry.dir() / "a.json"),
            "{\n  \"name\": \"a\",\n  \"dashboard_url\": \"http://127.0.0.1:1\",\n  \"status\": \"idle\",\n"
            "  \"display_name\": null,\n  \"capability\": null,\n  \"port\": null,\n  \"pid\": null,\n"
            "  \"registered_at\": 1000,\n  \"last_heartbeat_at\": 1000\n}");
  EXPECT_EQ(registry.register_entry({.name = "b", .dashboard_url = "u", .registered_at = 100}), std::nullopt);
  const auto listed = registry.list().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].registered_at, 100u);
  EXPECT_EQ(listed[1].last_heartbeat_at, 100u);
  // Registering again replaces the entry whole.
  EXPECT_EQ(registry.register_entry({.name = "b", .dashboard_url = "v", .status = AgentStatus::running, .pid = 7}),
            std::nullopt);
  EXPECT_EQ(registry.list().value()[1], (AgentEntry{.name = "b", .dashboard_url = "v", .status = AgentStatus::running,
                                                    .pid = 7, .registered_at = 1000, .last_heartbeat_at = 1000}));
}

TEST_F(Registry, EntriesAreOwnerOnlyAlsoOverAnOlderOpenFile) {
  const mode_t umask_before = ::umask(022);
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(registry.register_entry({.name = "a", .dashboard_url = "u"}), std::nullopt);
  EXPECT_EQ(fs::status(registry.dir() / "a.json").permissions() & fs::perms::all, owner_only);
  fs::permissions(registry.dir() / "a.json", owner_only | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(registry.register_entry({.name = "a", .dashboard_url = "v"}), std::nullopt);
  EXPECT_EQ(fs::status(registry.dir() / "a.json").permissions() & fs::perms::all, owner_only);
  ::umask(umask_before);
}

TEST_F(Registry, NamesCheckedBeforeAnyFile) {
  for (const char* name : {"", ".", "..", "a/b", "../x", "\xc3\xa9", "a b"}) {
    SCOPED_TRACE(name);
    const RegistryError expected{RegistryErrorKind::invalid_name, name};
    EXPECT_EQ(registry.register_entry({.name = name, .dashboard_url = "u"}), expected);
    EXPECT_EQ(registry.heartbeat(name).error(), expected);
    EXPECT_EQ(registry.unregister(name), expected);
  }
  EXPECT_EQ(RegistryError({RegistryErrorKind::invalid_name, ""}).display(),
            "invalid agent name (must be non-empty, alphanumeric + `-_.`): ");
  EXPECT_TRUE(fs::is_empty(registry.dir()));
  EXPECT_TRUE(registry.entry_path("...").ok());
  EXPECT_TRUE(registry.entry_path(".hidden").ok());
}

TEST_F(Registry, HeartbeatAndUnregister) {
  EXPECT_EQ(registry.heartbeat("ghost").value(), false);
  EXPECT_EQ(registry.unregister("ghost"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(registry.dir()));

  put("a.json", R"({"name":"a","dashboard_url":"u","pid":3,"extra":"gone","registered_at":5,"last_heartbeat_at":5})");
  now = 2000;
  EXPECT_EQ(registry.heartbeat("a").value(), true);
  const std::string text = kiv::testing::slurp(registry.dir() / "a.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(registry.list().value()[0],
            (AgentEntry{.name = "a", .dashboard_url = "u", .pid = 3, .registered_at = 5, .last_heartbeat_at = 2000}));

  put("bad.json", "{");
  EXPECT_EQ(registry.heartbeat("bad").error().kind, RegistryErrorKind::json);
  EXPECT_EQ(registry.unregister("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(registry.dir() / "a.json"));
}

TEST_F(Registry, ListSkipsWhatIsNotAnEntry) {
  EXPECT_TRUE(registry.list().value().empty());
  put("z.json", R"({"name":"b-inside","dashboard_url":"u"})");
  put("a.json", R"({"name":"a","dashboard_url":"u"})");
  put("c.JSON", R"({"name":"c","dashboard_url":"u"})");
  put("d.txt", R"({"name":"d","dashboard_url":"u"})");
  put(".e.json.tmp", R"({"name":"e","dashboard_url":"u"})");
  put("f.json", "not json");
  put("g.json", R"({"name":"g"})");
  fs::create_directories(registry.dir() / "h.json");
  put("i.json", R"({"name":"i","dashboard_url":"u"})");
  fs::permissions(registry.dir() / "i.json", fs::perms::none);
  const bool root = ::geteuid() == 0;
  std::vector<std::string> expected = {"a", "b-inside"};
  if (root) expected.push_back("i");  // root reads it anyway
  EXPECT_EQ(names(), expected);
}

TEST_F(Registry, ReapCutOff) {
  now = 1000;
  put("old.json", R"({"name":"old","dashboard_url":"u","last_heartbeat_at":899})");
  put("edge.json", R"({"name":"edge","dashboard_url":"u","last_heartbeat_at":900})");
  put("new.json", R"({"name":"new","dashboard_url":"u","last_heartbeat_at":1000})");
  EXPECT_TRUE(registry.reap_stale(1001).value().empty());
  EXPECT_EQ(registry.reap_stale(100).value(), std::vector<std::string>{"old"});
  EXPECT_EQ(names(), (std::vector<std::string>{"edge", "new"}));
  EXPECT_EQ(registry.reap_stale(0).value(), std::vector<std::string>{"edge"});
  EXPECT_EQ(names(), std::vector<std::string>{"new"});
}

TEST_F(Registry, ReapReadsEachCandidateAgain) {
  // The listing sees a stale "b" (from another file naming it) while b's own file is fresh, as
  // when a heartbeat lands between the listing and the removal: b's file stays.
  now = 1000;
  put("copy.json", R"({"name":"b","dashboard_url":"u","last_heartbeat_at":1})");
  put("b.json", R"({"name":"b","dashboard_url":"u","last_heartbeat_at":999})");
  put("c.json", "{broken");
  EXPECT_TRUE(registry.reap_stale(10).value().empty());
  EXPECT_TRUE(fs::exists(registry.dir() / "b.json"));
  // A candidate whose own file no longer parses is removed.
  put("b.json", "{broken");
  EXPECT_EQ(registry.reap_stale(10).value(), std::vector<std::string>{"b"});
  EXPECT_FALSE(fs::exists(registry.dir() / "b.json"));
}

TEST(RegistryDefault, HomeDirectory) {
  kiv::testing::TempDir home;
  {
    kiv::testing::ScopedEnv env{"HOME", "USERPROFILE"};
    EXPECT_EQ(AgentRegistry::open_default().error().display(), "could not resolve home directory");
  }
  kiv::testing::ScopedEnv env("HOME", home.path().string());
  const auto opened = AgentRegistry::open_default();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().dir(), home.path() / ".kiv" / "registry");
  EXPECT_TRUE(fs::is_directory(home.path() / ".kiv" / "registry"));
}

}  // namespace
}  // namespace kiv::registry
