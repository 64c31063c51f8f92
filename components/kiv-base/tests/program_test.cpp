/*
 * Checks how a program name becomes a path: first through a variable derived from the name, then
 * through the absolute entries of PATH in their order. The lookup tests lay out small script files
 * under a temporary directory and steer the search with PATH and the setting, both held in
 * ScopedEnv objects. Two of them also change the working directory, which the whole process
 * shares, and put it back at their end.
 */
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
namespace program_test {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// The temporary stream closes at the end of its statement, so the text is written before the mode
// changes. A separate chmod gives exactly `mode`, which the umask would otherwise narrow.
fs::path make_file(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ProgramTest, SettingNames) {
  EXPECT_EQ(program_setting_name("security"), "KIV_SECURITY_BIN");
  // Both "-" and "." turn into "_", and letters into upper case.
  EXPECT_EQ(program_setting_name("claude-code"), "KIV_CLAUDE_CODE_BIN");
  EXPECT_EQ(program_setting_name("vllm.mlx"), "KIV_VLLM_MLX_BIN");
  EXPECT_EQ(program_setting_name("GIT"), "KIV_GIT_BIN");
}

TEST(ProgramTest, SettingFirstThenPathInOrder) {
  testing::TempDir dir;
  const auto first = make_file(dir.path() / "a" / "kivtool", 0755);
  // The same name in a later entry, so that getting `first` proves the order of the search.
  const auto second = make_file(dir.path() / "b" / "kivtool", 0755);
  make_file(dir.path() / "c" / "kivtool", 0644);  // not executable: skipped
  // Named "tool", not "kivtool", so only the setting can lead to it.
  const auto configured = make_file(dir.path() / "stand-ins" / "tool", 0755);
  // Five entries: "relative", c with its 0644 file, an empty one, a, b. The search has to pass
  // over three before a/kivtool matches.
  ScopedEnv path("PATH", "relative:" + (dir.path() / "c").string() + "::" + (dir.path() / "a").string() + ":" +
                            (dir.path() / "b").string());

  {
    ScopedEnv setting("KIV_KIVTOOL_BIN", std::nullopt);
    EXPECT_EQ(find_program("kivtool"), first);
    // Without PATH only the setting is left, and it is unset here, so a/kivtool is not found.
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
    // `search_path` turns off PATH alone; the setting still counts.
    EXPECT_EQ(find_program("kivtool", {.search_path = false}), configured);
  }
  {
    // A setting naming a missing program is not replaced by the one on PATH.
    ScopedEnv setting("KIV_KIVTOOL_BIN", (dir.path() / "nowhere").string());
    EXPECT_EQ(find_program("kivtool"), std::nullopt);
  }
  (void)second;
}

TEST(ProgramTest, NotFoundTextsNameTheProgramAndItsSetting) {
  testing::TempDir dir;
  const auto plain = make_file(dir.path() / "plain", 0644);
  // Nothing creates this directory, so PATH has one entry and no program in it.
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  ScopedEnv setting("KIV_KIVTOOL_BIN", std::nullopt);
  EXPECT_EQ(program_not_found_text("kivtool"), "program `kivtool` not found on PATH (KIV_KIVTOOL_BIN may name it)");
  EXPECT_EQ(program_not_found_text("kivtool", {.search_path = false}),
            "program `kivtool` not found (KIV_KIVTOOL_BIN may name it)");
  // The same setting goes from unset to a missing file to a file without execute permission, and
  // the text gives a different reason for each.
  setting.set("KIV_KIVTOOL_BIN", (dir.path() / "gone").string());
  EXPECT_EQ(program_not_found_text("kivtool"),
            "program `kivtool` not found: KIV_KIVTOOL_BIN is \"" + (dir.path() / "gone").string() +
                "\", which does not exist");
  setting.set("KIV_KIVTOOL_BIN", plain.string());
  EXPECT_EQ(find_program("kivtool"), std::nullopt);
  EXPECT_EQ(program_not_found_text("kivtool"),
            "program `kivtool` not found: KIV_KIVTOOL_BIN is \"" + plain.string() +
                "\", which is not an executable file");
}

TEST(ProgramTest, RelativePathEntriesAreNotSearched) {
  testing::TempDir dir;
  make_file(dir.path() / "kivlocal", 0755);
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // Two entries, "." and the empty one after the colon, which a shell would also read as the
  // working directory. An executable kivlocal lies there, so finding nothing shows that both are
  // skipped.
  ScopedEnv path("PATH", ".:");
  ScopedEnv setting("KIV_KIVLOCAL_BIN", std::nullopt);
  EXPECT_EQ(find_program("kivlocal"), std::nullopt);
  // Restored before `dir` goes out of scope; later tests in this process would otherwise start in
  // the temporary directory.
  fs::current_path(cwd);
}

TEST(ProgramTest, ChromiumBrowserByPathEntryThenName) {
  testing::TempDir dir;
  // A decoy: it would be found first if the empty or "." entry below were searched.
  make_file(dir.path() / "cwd" / "chromium", 0755);
  const auto later_name = make_file(dir.path() / "a" / "chromium-browser", 0755);
  make_file(dir.path() / "b" / "google-chrome", 0755);
  const auto cwd = fs::current_path();
  fs::current_path(dir.path() / "cwd");
  {
    // The first entry wins over a better name in a later entry; relative entries are skipped.
    ScopedEnv path("PATH", ":.:" + (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
    EXPECT_EQ(find_chromium_browser(), later_name);
  }
  {
    // Any kind of file counts, a directory too; "google-chrome" is tried before "chromium".
    dir.mkdir("c/google-chrome");
    make_file(dir.path() / "c" / "chromium", 0755);
    ScopedEnv path("PATH", (dir.path() / "c").string());
    EXPECT_EQ(find_chromium_browser(), dir.path() / "c" / "google-chrome");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    // An unset PATH means no result; no default list of directories steps in.
    EXPECT_EQ(find_chromium_browser(), std::nullopt);
  }
  {
    // PATH is text: bytes that are not UTF-8 end the search, although "c" holds a browser.
    ScopedEnv path("PATH", (dir.path() / "c").string() + ":/opt/\xff");
    EXPECT_EQ(find_chromium_browser(), std::nullopt);
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kiv::base

namespace kiv::base {
namespace program_entries_test {

TEST(ProgramTest, PathEntriesInOrderWithoutEmptyOnes) {
  using Entries = std::vector<std::string_view>;
  {
    // Five colons make six pieces, three of them empty and dropped. Relative entries and trailing
    // slashes stay, so leaving out "rel" is up to the search, not the split.
    testing::ScopedEnv path("PATH", ":/a::rel:/b/:");
    EXPECT_EQ(path_entries(), (Entries{"/a", "rel", "/b/"}));
  }
  {
    testing::ScopedEnv path("PATH", "");
    // A PATH that is set but empty gives an empty list, unlike an unset one, which gives nullopt.
    EXPECT_EQ(path_entries(), Entries{});
  }
  testing::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(path_entries(), std::nullopt);
  // A text of the caller's is split the same way.
  EXPECT_EQ(path_entries(std::string_view(":/a::rel:/b/:")), (std::vector<std::string_view>{"/a", "rel", "/b/"}));
  // With a text passed in there is no unset case, so the result is the list itself and not an
  // optional.
  EXPECT_TRUE(path_entries(std::string_view("")).empty());
  EXPECT_TRUE(path_entries(std::string_view(":::")).empty());
}

}  // namespace program_entries_test
}  // namespace kiv::base
