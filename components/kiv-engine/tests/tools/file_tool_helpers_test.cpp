/*
 * Checks the helpers that the file tools build on, mostly by feeding them small inputs and
 * comparing exact results. The walk runs on a real temporary tree, because links and hidden names
 * matter there, while the other helpers work on plain text. Together they decide which files are
 * visited, how a glob is compared with a path, and how text is quoted for a shell or laid out for
 * display.
 */
#include "tools/file_tool_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "file_tools_test_support.hpp"
#include "tools/file_view.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace file_tool_helpers_test {

using kiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Collects the visited paths in a list. A failed walk throws, so that it cannot be mistaken for a
// tree without files.
std::vector<std::string> walk(const std::string& path) {
  std::vector<std::string> files;
  auto result = walk_files(path, [&](const std::string& f) { files.push_back(f); });
  if (!result) throw std::runtime_error(result.error());
  return files;
}

// Ignored names apply to files as well as directories, which is why the plain file src/target is
// missing from the result. Links are neither followed nor listed, so src/b.rs is not seen a second
// time through "linked".
TEST(WalkFiles, SkipsHiddenAndBuildDirectoriesAndLinks) {
  TempDir dir;
  dir.write("a.txt", "a");
  dir.write("src/b.rs", "b");
  dir.write("src/deep/c.rs", "c");
  dir.write(".git/config", "x");
  dir.write("target/out.rs", "x");
  dir.write("node_modules/m.js", "x");
  dir.write("__pycache__/p.pyc", "x");
  dir.write("src/.env", "x");
  dir.write("src/target", "a file named target");
  ASSERT_EQ(::symlink(dir.at("src").c_str(), dir.at("linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir.at("a.txt").c_str(), dir.at("link.txt").c_str()), 0);

  const std::string root = dir.path().string();
  EXPECT_THAT(walk(root), UnorderedElementsAre(root + "/a.txt", root + "/src/b.rs",
                                               root + "/src/deep/c.rs"));
  // A regular file is visited alone, even with a hidden name.
  EXPECT_THAT(walk(dir.at("src/.env")), ElementsAre(dir.at("src/.env")));
  // A trailing slash does not double the separator.
  EXPECT_THAT(walk(root + "/src/deep/"), ElementsAre(root + "/src/deep/c.rs"));
}

// The message carries the path as given, then the system's text and its error number; 2 is ENOENT
// on Linux.
TEST(WalkFiles, ReportsAnUnreadableStart) {
  TempDir dir;
  auto result = walk_files(dir.at("missing"), [](const std::string&) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to read dir '" + dir.at("missing") + "': No such file or directory (os error 2)");
}

// A leading dot is enough to be ignored, but the build names must match in full and in case.
// "a.target" has its dot in the middle and "targets" is longer, so both are kept, as is the empty
// name.
TEST(IgnoredNames, HiddenAndBuildNames) {
  for (const char* name : {".git", ".env", ".", "target", "__pycache__", "node_modules"}) {
    EXPECT_TRUE(is_ignored_dir_name(name)) << name;
  }
  for (const char* name : {"", "src", "Target", "targets", "a.target", "node_module"}) {
    EXPECT_FALSE(is_ignored_dir_name(name)) << name;
  }
}

TEST(GlobToRegex, TranslatesStarsAndKeepsTheRestLiteral) {
  struct Case {
    std::string glob, text;
    bool match;
  };
  const Case cases[] = {
      {"**/*.rs", "a.rs", true},     {"**/*.rs", "x/y/a.rs", true}, {"*.rs", "a.rs", true},
      {"*.rs", "x/a.rs", false},     {"a?c", "abc", true},          {"a?c", "a/c", false},
      {"[ab].rs", "[ab].rs", true},  {"[ab].rs", "a.rs", false},    {"{a,b}.rs", "{a,b}.rs", true},
      {"src/**", "src/x/y.rs", true}, {"a+b(c).txt", "a+b(c).txt", true},
      {"a.rs", "axrs", false},       {"\xC3\xA9*.txt", "\xC3\xA9t\xC3\xA9.txt", true},
      {"?.txt", "\xC3\xA9.txt", true},
  };
  for (const auto& c : cases) {
    auto re = glob_to_regex(c.glob);
    ASSERT_TRUE(re) << c.glob;
    EXPECT_EQ(regex_search(*re.value(), c.text), c.match) << c.glob << " vs " << c.text;
  }
}

// With false the text is what follows the last slash or backslash, and the root plays no part.
// With true it is the path without its root: backslashes become slashes, and no slash is left in
// front, whether the root ends in one or not.
TEST(PathMatchText, RelativeAndNameForms) {
  EXPECT_EQ(path_match_text(false, "/w/src/a.rs", "/w"), "a.rs");
  EXPECT_EQ(path_match_text(false, "C:\\w\\a.rs", ""), "a.rs");
  EXPECT_EQ(path_match_text(false, "a.rs", ""), "a.rs");
  EXPECT_EQ(path_match_text(true, "/w/src/a.rs", "/w"), "src/a.rs");
  EXPECT_EQ(path_match_text(true, "/w/src/a.rs", "/w/"), "src/a.rs");
  EXPECT_EQ(path_match_text(true, "/w/src/a.rs", "/other"), "w/src/a.rs");
  EXPECT_EQ(path_match_text(true, "/wx/a.rs", "/w"), "x/a.rs");
  EXPECT_EQ(path_match_text(true, "w\\src\\a.rs", "w"), "src/a.rs");
}

// Only the last path component counts, so "dir.rs/f" has no extension. A name that merely starts
// with its only dot, such as ".rs", has none either, while "..rs" has a stem of "." and passes.
TEST(SearchableFiles, ExtensionListIsExactAndCaseSensitive) {
  for (const char* path : {"a.c", "x/y.rs", "a.tsx", "b.json", "c.yaml", "d.md", "e.txt",
                           "..rs", "dir.x/f.py"}) {
    EXPECT_TRUE(is_searchable_text_file(path)) << path;
  }
  for (const char* path : {"a.RS", "Makefile", ".rs", "a.", "a.rs.bak", "a.jsonl", "dir.rs/f",
                           "a.pyc"}) {
    EXPECT_FALSE(is_searchable_text_file(path)) << path;
  }
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and opens
// it again. Empty text becomes '' so that it still counts as an argument.
TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("plain text"), "'plain text'");
  EXPECT_EQ(shell_quote(""), "''");
}

// The prefix is optional spaces, at least one digit and then a tab. It must be at the start of the
// text; a numbered second line does not count.
TEST(LineNumberPrefix, RecognisesReadFilePrefixes) {
  EXPECT_TRUE(looks_like_line_number_prefix("  12\tfoo"));
  EXPECT_TRUE(looks_like_line_number_prefix("7\t"));
  EXPECT_FALSE(looks_like_line_number_prefix("12 foo"));
  EXPECT_FALSE(looks_like_line_number_prefix("\tfoo"));
  EXPECT_FALSE(looks_like_line_number_prefix("12"));
  EXPECT_FALSE(looks_like_line_number_prefix(""));
  EXPECT_FALSE(looks_like_line_number_prefix("   "));
  EXPECT_FALSE(looks_like_line_number_prefix("foo\n  12\tbar"));
}

TEST(FileView, NumbersLinesRightAligned) {
  EXPECT_THAT(format_read_file_lines({"first", "second\r"}, 0),
              ElementsAre("     1\tfirst", "     2\tsecond\r"));
  EXPECT_THAT(format_read_file_lines({"x"}, 999'999), ElementsAre("1000000\tx"));
  EXPECT_THAT(format_read_file_lines({"y"}, 6), ElementsAre("     7\ty"));
  EXPECT_TRUE(format_read_file_lines({}, 3).empty());
}

// A trailing slash marks a directory and is removed from the name. Ignored names and blank lines
// are dropped, with or without the slash, which leaves three of the eight lines. Slashes at the
// end of "proj//" shrink to one separator.
TEST(FileView, ParsesLsListings) {
  const auto entries = parse_ls_listing("src/\nmain.rs\n.git/\nnode_modules/\n__pycache__/\n"
                                        "target\n\nREADME\n",
                                        "proj//");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(json::to_string(entries[0]),
            R"({"is_dir":true,"name":"src","path":"proj/src","size_bytes":null})");
  EXPECT_EQ(json::to_string(entries[1]),
            R"({"is_dir":false,"name":"main.rs","path":"proj/main.rs","size_bytes":null})");
  EXPECT_EQ(entries[2]["name"], json::Value("README"));

  // Carriage returns are stripped here, unlike in the numbered view, and a base of "/" still gives
  // "/etc" and not "//etc".
  EXPECT_EQ(parse_ls_listing("a/\r\nb\r\n", "d"), parse_ls_listing("a/\nb\n", "d"));
  EXPECT_EQ(parse_ls_listing("etc/", "/")[0]["path"], json::Value("/etc"));
  EXPECT_TRUE(parse_ls_listing("", "d").empty());
}

}  // namespace
}  // namespace kiv::engine
