/*
 * Checks both directions of the manifest files on disk: reading a directory of agents into a
 * sorted list, and writing one agent's manifest or the JSON list of agents. Most loading checks go
 * through load(), which returns the ids together with the captured diagnostics, so a skipped
 * manifest is judged by both. The writing tests look at what is on disk afterwards: contents,
 * mode, stray files, and what a refused write must not leave.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kiv/base/diag_capture.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/registry/supervisor.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace manifest_files_test {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;
using kiv::testing::TempDir;

// `extra` lands between the [agent] keys and [transport], so it may hold further agent keys or
// whole tables such as [publisher].
std::string manifest_text(std::string_view id, std::string_view extra = "") {
  return "[agent]\nid = \"" + std::string(id) + "\"\nname = \"N\"\n" + std::string(extra) +
         "[transport]\nkind = \"external_process\"\ncommand = \"/bin/true\"\n";
}

std::vector<std::string> ids(const std::vector<AgentManifest>& manifests) {
  std::vector<std::string> out;
  for (const auto& m : manifests) out.push_back(m.agent.id);
  return out;
}

// lstat does not follow a link, so a symlink in the file's place would show its own mode. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Names in a directory, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Dotfiles are included, so a hidden temporary file left by a writer would show up too.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Loaded {
  std::vector<std::string> ids;
  std::vector<diag::CapturedEvent> warnings;
};

Loaded load(const fs::path& dir) {
  auto capture = std::make_shared<diag::CaptureCollector>();
  // The collector has to be in place before the load. A failed load is recorded as a test failure
  // and gives no ids, so a test that expects an error calls load_agent_manifests itself.
  diag::ScopedCollector scope(capture);
  const auto result = load_agent_manifests(dir);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  return {result.ok() ? ids(result.value()) : std::vector<std::string>{}, capture->events_of("kiv_registry::manifest")};
}

TEST(ManifestLoading, DirectoryTable) {
  TempDir tmp;
  const fs::path agents = tmp / "agents";
  // Listing order never decides the result order.
  tmp.write("agents/b/manifest.toml", manifest_text("b"));
  tmp.write("agents/a/manifest.toml", manifest_text("a"));
  tmp.write("agents/c/manifest.toml", manifest_text("c"));
  // Loaded as the agent named inside, whatever its directory is called.
  tmp.write("agents/alpha/manifest.toml", manifest_text("beta"));
  // A link to a directory is entered; a dangling one is skipped.
  tmp.write("elsewhere/linked/manifest.toml", manifest_text("linked"));
  fs::create_directory_symlink(tmp / "elsewhere/linked", agents / "via-link");
  fs::create_directory_symlink(tmp / "missing", agents / "dangling");
  // Silently skipped: a plain file, a directory without a manifest, a manifest that is a directory.
  tmp.write("agents/plain-file", manifest_text("plain"));
  tmp.mkdir("agents/empty");
  tmp.mkdir("agents/odd/manifest.toml");
  const Loaded loaded = load(agents);
  // The order is by id, not by directory: "beta" lives in alpha/ and would otherwise come before
  // "b".
  EXPECT_EQ(loaded.ids, (std::vector<std::string>{"a", "b", "beta", "c", "linked"}));
  EXPECT_TRUE(loaded.warnings.empty());

  // Equal ids are both kept.
  tmp.write("agents/a-again/manifest.toml", manifest_text("a"));
  EXPECT_EQ(load(agents).ids, (std::vector<std::string>{"a", "a", "b", "beta", "c", "linked"}));
}

TEST(ManifestLoading, WarningsTable) {
  const struct {
    const char* name;
    std::string content;
    const char* message;
    // False where the manifest cannot be read or parsed. A signature that fails to verify only
    // warns and the agent is still loaded; "AAAA" decodes to 3 bytes, too short for a key.
    bool kept;
  } cases[] = {
      {"not UTF-8", "[agent]\nid = \"x\xff\"\n", "skipping unreadable manifest.toml", false},
      {"malformed TOML", "[agent\n", "skipping malformed manifest.toml", false},
      {"no transport", "[agent]\nid = \"x\"\nname = \"X\"\n", "skipping malformed manifest.toml", false},
      {"bad signature", manifest_text("x", "[publisher]\nkey_id = \"AAAA\"\nsignature = \"AAAA\"\n"),
       "manifest signature did not verify (phase 2 warn-only; phase 3 will reject)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the count at exactly one warning.
    TempDir tmp;
    const std::string path = tmp.write("agents/x/manifest.toml", c.content);
    const Loaded loaded = load(tmp / "agents");
    EXPECT_EQ(loaded.ids, c.kept ? std::vector<std::string>{"x"} : std::vector<std::string>{});
    ASSERT_EQ(loaded.warnings.size(), 1u);
    const auto& warning = loaded.warnings[0];
    EXPECT_EQ(warning.level, diag::Level::warn);
    EXPECT_EQ(warning.message, c.message);
    EXPECT_EQ(warning.field_text("manifest"), path);
    EXPECT_FALSE(warning.field_text("error").value_or("").empty());
    if (c.kept) {
      EXPECT_EQ(warning.field_text("agent_id"), "x");
    }
  }
}

TEST(ManifestLoading, MissingAndUnlistableDirectories) {
  TempDir tmp;
  // A missing directory loads as no agents; a plain file at the given path, below, is an I/O
  // error.
  EXPECT_EQ(load(tmp / "nothing-here").ids, std::vector<std::string>{});
  tmp.write("a-file", "x");
  const auto file = load_agent_manifests(tmp / "a-file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind, SupervisorErrorKind::io);
  EXPECT_TRUE(file.error().display().starts_with("supervisor I/O error: ")) << file.error().display();
}

TEST(ManifestWriting, OwnerOnlyAtomicFiles) {
  TempDir tmp;
  const fs::path agents = tmp / "agents";
  AgentManifest manifest = manifest_from_agent_spec(AgentProcessSpec{.id = "echo", .name = "Echo", .command = "/bin/echo"});
  std::get<ExternalProcessTransport>(manifest.transport).token = "secret-token";

  // An older file readable by everyone is replaced by an owner-only one.
  tmp.write("agents/echo/manifest.toml", "old");
  ::chmod((agents / "echo/manifest.toml").c_str(), 0644);
  // Rewriting the old file in place would keep its 0644 mode, and the manifest carries a token.
  ASSERT_EQ(write_manifest_toml(agents, manifest), std::nullopt);
  EXPECT_EQ(mode_of(agents / "echo/manifest.toml"), 0600u);
  // No temporary file may stay behind next to the result.
  EXPECT_EQ(listing(agents / "echo"), std::vector<std::string>{"manifest.toml"});
  EXPECT_EQ(parse_manifest_toml(tmp.read("agents/echo/manifest.toml")).value(), manifest);

  // state/ does not exist yet, so the writer has to create it.
  const fs::path list = tmp / "state/agents.json";
  ASSERT_EQ(write_agents_json(list, {AgentProcessSpec{.id = "b", .name = "B", .command = "/b"}}), std::nullopt);
  EXPECT_EQ(mode_of(list), 0600u);
  EXPECT_EQ(listing(tmp / "state"), std::vector<std::string>{"agents.json"});
}

TEST(ManifestWriting, InvalidIdsCreateNothing) {
  TempDir tmp;
  const fs::path agents = tmp / "agents";
  // The id becomes a directory name under agents/, so "..", "a/b" or an empty id would put the
  // manifest somewhere else.
  for (const char* id : {"..", ".", "a/b", "", "../escape"}) {
    AgentManifest manifest = manifest_from_agent_spec(AgentProcessSpec{.id = id, .name = "N", .command = "/x"});
    const auto failure = write_manifest_toml(agents, manifest);
    ASSERT_TRUE(failure.has_value()) << id;
    EXPECT_EQ(*failure, (SupervisorError{SupervisorErrorKind::invalid_id, id}));
  }
  // The id has to be checked before agents/ itself is made. The empty listing also rules out a
  // file beside it from "../escape".
  EXPECT_FALSE(fs::exists(agents));
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
}

TEST(ManifestWriting, UnrenderableManifestsAndLists) {
  TempDir tmp;
  // 2^63 is one more than a signed 64-bit integer holds, so the value cannot be written as a TOML
  // integer here.
  AgentProcessSpec spec{.id = "bad", .name = "Bad", .command = "/x", .backoff_secs = std::uint64_t{1} << 63};
  const auto failure = write_manifest_toml(tmp / "agents", manifest_from_agent_spec(spec));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, SupervisorErrorKind::other);
  EXPECT_TRUE(failure->display().starts_with("serialize manifest: manifest is not valid TOML: ")) << failure->display();
  EXPECT_FALSE(fs::exists(tmp / "agents/bad/manifest.toml"));

  spec.cwd = std::string("/srv/\xff");
  // The spec still carries the backoff of 2^63, but the error names the path, whose byte 0xff
  // cannot stand in a JSON string.
  const auto list = write_agents_json(tmp / "agents.json", {spec});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->display(), "supervisor JSON error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(tmp / "agents.json"));

  // std::filesystem calls "/" its own parent, so testing parent_path() for emptiness would not
  // catch this case.
  EXPECT_EQ(write_agents_json("/", {})->display(), "supervisor I/O error: manifest path has no parent");
}

TEST(ManifestWriting, LegacyListLayout) {
  TempDir tmp;
  const std::vector<AgentProcessSpec> specs = {
      AgentProcessSpec{.id = "b", .name = "B", .command = "/b"},
      AgentProcessSpec{.id = "a",
                       .name = "A",
                       .command = "/a",
                       .args = {"-v"},
                       .cwd = "/srv",
                       .env = {{"K", "V"}},
                       .restart = RestartPolicy::never,
                       .token = "t",
                       .capabilities = {"c"}},
  };
  // The list keeps the order it was given, b before a, and fields left at their defaults are
  // written in full, with null for an absent cwd. The comparison is byte for byte: two-space
  // indent and no newline after the last brace.
  ASSERT_EQ(write_agents_json(tmp / "agents.json", specs), std::nullopt);
  EXPECT_EQ(tmp.read("agents.json"), R"({
  "agents": [
    {
      "id": "b",
      "name": "B",
      "command": "/b",
      "args": [],
      "cwd": null,
      "env": {},
      "restart": "on_failure",
      "max_restarts": 10,
      "backoff_secs": 5,
      "auto_start": false,
      "token": "",
      "capabilities": []
    },
    {
      "id": "a",
      "name": "A",
      "command": "/a",
      "args": [
        "-v"
      ],
      "cwd": "/srv",
      "env": {
        "K": "V"
      },
      "restart": "never",
      "max_restarts": 10,
      "backoff_secs": 5,
      "auto_start": false,
      "token": "t",
      "capabilities": [
        "c"
      ]
    }
  ]
})");
  ASSERT_EQ(write_agents_json(tmp / "empty.json", {}), std::nullopt);
  EXPECT_EQ(tmp.read("empty.json"), "{\n  \"agents\": []\n}");
}

}  // namespace
}  // namespace kiv::registry
