#include "kiv/base/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

fs::path make_file(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ProgramTest, SettingNames) {
  EXPECT_EQ(program_setting_name("security"), "KIV_SECURITY_BIN");
  EXPECT_EQ(program_setting_name("claude-code"), "KIV_CLAUDE_CODE_BIN");
  EXPECT_EQ(program_setting_name("vllm.mlx"), "KIV_VLLM_MLX_BIN");
  EXPECT_EQ(program_setting_name("GIT"), "KIV_GIT_BIN");
}

TEST(ProgramTest, SettingFirstThenPathInOrder) {
  testing::TempDir dir;
  const auto first = make_file(dir.path() / "a" / "kivtool", 0755);
  const auto second = make_file(dir.path() / "b" / "kivtool", 0755);
  make_file(dir.path() / "c" / "kivtool", 0644);  // not executable: skipped
  const auto configured = make_file(dir.path() / "stand-ins" / "tool", 0755);
  ScopedEnv path("PATH", "relative:" + (dir.path() / "c").string() + "::" + (dir.path() / "a").string() + ":" +
                            (dir.path() / "b").string());

  {
    ScopedEnv setting("KIV_KIVTOOL_BIN", std::nullopt);
    EXPECT_EQ(find_program("kivtool"), first);
    EXPECT_EQ(find_program("kivtool", {.search_path = false}), std::nullopt);
    EXPECT_EQ(find_program("missing-tool"), std::nullopt);
  }
  {
    ScopedEnv setting("KIV_KIVTOOL_BIN", "");  // empty counts as unset
    EXPECT_EQ(find_program("kivtool"), first);
  }
  {
    ScopedEnv setting("KIV_KIVTOOL_BIN", configured.string());
    EXPECT_EQ(find_program("kivtool"), configured);
    EXPECT_EQ(find_program("kivtool", {.search_path = false}), configured);
  }
  {
    // A setting naming a missing program is not replaced by the one on PATH.
    ScopedEnv setting("KIV_KIVTOOL_BIN", (dir.path() / "nowhere").string());
    EXPECT_EQ(find_program("kivtool"), std::nullopt);
  }
  (void)second;
}

TEST(ProgramTest, RelativePathEntriesAreNotSearched) {
  testing::TempDir dir;
  make_file(dir.path() / "kivlocal", 0755);
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv path("PATH", ".:");
  ScopedEnv setting("KIV_KIVLOCAL_BIN", std::nullopt);
  EXPECT_EQ(find_program("kivlocal"), std::nullopt);
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kiv::base
