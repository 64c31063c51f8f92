// The basic file tools on a substrate that is not local: listing, finding and searching run as
// shell commands through the substrate interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_tools_test_support.hpp"
#include "tools/file_tool_helpers.hpp"
#include "tools/file_tools.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace file_tools_shell_test {

using kiv::testing::TempDir;
using file_testing::ShellOnlySubstrate;
using file_testing::ToolCaller;
using file_testing::WorkingDir;
using json::Value;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// The same substrate is held by the test and by the tool caller, so a test can run a tool and then
// look at the commands it caused. The member order matters: tools is initialised from shell, which
// must exist first.
class ShellToolsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ShellOnlySubstrate> shell = std::make_shared<ShellOnlySubstrate>();
  ToolCaller tools{shell};

  // The files src/.env and node_modules/m.js contain "fn" on purpose. A search that failed to skip
  // hidden or build names would return them.
  void SetUp() override {
    dir.write("a.rs", "fn a() {}\n");
    dir.write("src/b.rs", "fn b() {}\nlet b = 2;\n");
    dir.write("src/deep/c.rs", "fn c() {}\n");
    dir.write("src/.env", "fn secret\n");
    dir.write("node_modules/m.js", "fn m\n");
  }
  std::vector<std::string> strings(const Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array()) out.push_back(v.as_string());
    return out;
  }
};

// The root is passed with a trailing slash, which comes back untouched in "path" but is not
// doubled in the entries. Sizes are null because this listing prints names only.
TEST_F(ShellToolsTest, ListDirParsesTheLsListing) {
  const std::string root = dir.path().string() + "/";
  const Value out = tools.ok("list_dir", Value::object({{"path", root}}));
  EXPECT_EQ(out["path"], Value(root));  // as passed
  std::vector<std::string> entries;
  for (const auto& e : out["entries"].as_array()) entries.push_back(json::to_string(e));
  EXPECT_THAT(entries,
              UnorderedElementsAre(
                  json::to_string(Value::object({{"name", "a.rs"},
                                                 {"path", dir.at("a.rs")},
                                                 {"is_dir", false},
                                                 {"size_bytes", nullptr}})),
                  json::to_string(Value::object({{"name", "src"},
                                                 {"path", dir.at("src")},
                                                 {"is_dir", true},
                                                 {"size_bytes", nullptr}}))));
  // The -p option adds the slash that tells directories from files, -A includes hidden names but
  // not . and .., and -- ends the options so that the path cannot be taken for one.
  EXPECT_THAT(shell->commands(), ElementsAre("ls -1Ap -- '" + root + "'"));
  EXPECT_THAT(shell->timeouts(), ElementsAre(Optional(30.0)));
}

TEST_F(ShellToolsTest, FindFilesMatchesAgainstTheGivenRoot) {
  const std::string root = dir.path().string();
  const Value names = tools.ok("find_files", Value::object({{"pattern", "*.rs"}, {"path", root}}));
  EXPECT_THAT(strings(names["files"]),
              UnorderedElementsAre(dir.at("a.rs"), dir.at("src/b.rs"), dir.at("src/deep/c.rs")));
  EXPECT_EQ(names["truncated"], Value(false));

  const Value relative =
      tools.ok("find_files", Value::object({{"pattern", "src/*.rs"}, {"path", root}}));
  EXPECT_THAT(strings(relative["files"]), ElementsAre(dir.at("src/b.rs")));

  // Here "truncated" means that one more match existed.
  const Value exact = tools.ok(
      "find_files", Value::object({{"pattern", "*.rs"}, {"path", root}, {"max_results", 3}}));
  // Three files match. A limit of 3 returns them all and nothing is left over, while a limit of 2
  // leaves one out and sets the flag.
  EXPECT_EQ(exact["count"], Value(3));
  EXPECT_EQ(exact["truncated"], Value(false));
  const Value capped = tools.ok(
      "find_files", Value::object({{"pattern", "*.rs"}, {"path", root}, {"max_results", 2}}));
  EXPECT_EQ(capped["count"], Value(2));
  EXPECT_EQ(capped["truncated"], Value(true));

  // The command names only the root. The glob is applied to the output afterwards and never
  // reaches the shell.
  EXPECT_EQ(shell->commands().front(), "find '" + root + "' -type f");
}

// The group and the bar work without backslashes, so the pattern is read as an extended regular
// expression. It matches both lines of src/b.rs and neither of the other source files.
TEST_F(ShellToolsTest, GrepFilesParsesGrepOutput) {
  const std::string root = dir.path().string();
  const Value out = tools.ok("grep_files", Value::object({{"pattern", "^(fn|let) b"}, {"path", root}}));
  std::vector<std::string> found;
  for (const auto& m : out["matches"].as_array()) {
    // Path, line number and text are joined into one string, so that a single comparison checks
    // that all three were split correctly.
    found.push_back(m["path"].as_string() + ":" + std::to_string(m["line"].raw_u64()) + ":" +
                    m["text"].as_string());
  }
  EXPECT_THAT(found, UnorderedElementsAre(dir.at("src/b.rs") + ":1:fn b() {}",
                                          dir.at("src/b.rs") + ":2:let b = 2;"));
  EXPECT_EQ(out["truncated"], Value(false));

  // A single file as the path still names the file on each match.
  const Value single =
      tools.ok("grep_files", Value::object({{"pattern", "let"}, {"path", dir.at("src/b.rs")}}));
  ASSERT_EQ(single["count"], Value(1));
  EXPECT_EQ(single["matches"][0]["path"], Value(dir.at("src/b.rs")));
  EXPECT_EQ(single["matches"][0]["line"], Value(2));

  const Value capped =
      tools.ok("grep_files", Value::object({{"pattern", "fn"}, {"path", root}, {"max_results", 1}}));
  // "fn" occurs in three visible files, so a limit of one must cut the list and say so.
  EXPECT_EQ(capped["count"], Value(1));
  EXPECT_EQ(capped["truncated"], Value(true));
}

// Patterns and paths from a model are operands, never options or shell syntax.
TEST_F(ShellToolsTest, HostileOperandsStayOperands) {
  // The first line holds the text "-v". Read as an option, -v would invert the search, so a single
  // match on that line shows that the pattern was searched for literally.
  dir.write("-x/opt.txt", "-v flag\nplain\n");
  dir.write("it's here/q.txt", "quoted\n");
  // The paths below are relative, so the working directory has to be the temporary tree for the
  // commands to find them.
  WorkingDir cwd(dir.path());

  const Value grep_dash =
      tools.ok("grep_files", Value::object({{"pattern", "-v"}, {"path", "-x"}}));
  ASSERT_EQ(grep_dash["count"], Value(1));
  // Searching and finding put "./" before a path that starts with a dash, and this shows in their
  // results. The listing keeps the path as it was given.
  EXPECT_EQ(grep_dash["matches"][0]["path"], Value("./-x/opt.txt"));
  EXPECT_EQ(grep_dash["matches"][0]["text"], Value("-v flag"));

  const Value list_dash = tools.ok("list_dir", Value::object({{"path", "-x"}}));
  ASSERT_EQ(list_dash["entries"].size(), 1u);
  EXPECT_EQ(list_dash["entries"][0]["name"], Value("opt.txt"));
  EXPECT_EQ(list_dash["entries"][0]["path"], Value("-x/opt.txt"));

  const Value find_dash =
      tools.ok("find_files", Value::object({{"pattern", "*.txt"}, {"path", "-x"}}));
  EXPECT_THAT(strings(find_dash["files"]), ElementsAre("./-x/opt.txt"));
  const Value find_dash_relative =
      tools.ok("find_files", Value::object({{"pattern", "x/*.txt"}, {"path", "-x"}}));
  EXPECT_TRUE(find_dash_relative["files"].as_array().empty());
  // On its own, "!" is an operator of find. It has to be treated as a path, and as no such
  // directory exists the answer is an empty list and not an error.
  const Value find_bang =
      tools.ok("find_files", Value::object({{"pattern", "*.txt"}, {"path", "!"}}));
  EXPECT_TRUE(find_bang["files"].as_array().empty());  // no such directory, no expression

  const Value quoted = tools.ok("find_files", Value::object({{"pattern", "*.txt"},
                                                             {"path", "it's here"}}));
  // The quote in the directory name must survive the trip through the shell and come back
  // unescaped.
  EXPECT_THAT(strings(quoted["files"]), ElementsAre("it's here/q.txt"));

  const Value injected = tools.ok(
      "grep_files", Value::object({{"pattern", "x'; touch pwned; echo '"}, {"path", "."}}));
  EXPECT_EQ(injected["count"], Value(0));
  // If the quote in the pattern ended the argument, touch would create this file in the working
  // directory, which is the temporary tree.
  EXPECT_FALSE(file_testing::fs::exists(dir.at("pwned")));
}

// An edit is refused until the same caller has read that path, so the order of the three calls is
// the point of the test. The empty command list shows that reading and editing use the substrate's
// file access and not a shell command.
TEST_F(ShellToolsTest, ReadWriteAndEditGoThroughTheSubstrate) {
  const std::string path = dir.at("src/b.rs");
  EXPECT_THAT(tools.error("edit_file", Value::object({{"path", path},
                                                      {"old_text", "let b"},
                                                      {"new_text", "let c"}})),
              ::testing::StartsWith("you must read '" + path + "' before editing it"));
  tools.ok("read_file", Value::object({{"path", path}}));
  tools.ok("edit_file",
           Value::object({{"path", path}, {"old_text", "let b"}, {"new_text", "let c"}}));
  EXPECT_EQ(dir.read("src/b.rs"), "fn b() {}\nlet c = 2;\n");
  EXPECT_TRUE(shell->commands().empty());
}

// A failed command must not look like an empty result. Each tool is called twice, once for the
// text and once for the error code, and both have to come through unchanged.
TEST_F(ShellToolsTest, CommandFailuresAreTheToolsErrors) {
  shell->fail_commands_with("command timed out after 30s", ErrorCode::timed_out);
  for (const auto& [tool, params] :
       {std::pair<std::string, Value>{"list_dir", Value::object()},
        {"find_files", Value::object({{"pattern", "*"}})},
        {"grep_files", Value::object({{"pattern", "x"}})}}) {
    EXPECT_EQ(tools.error(tool, params), "command timed out after 30s") << tool;
    EXPECT_EQ(tools.call(tool, params).code(), ErrorCode::timed_out) << "the kind is passed on";
  }
}

// A real shell parses the quoted text here. printf %s adds no newline, so the output must equal
// the input byte for byte, and "$HOME `id`" would come back expanded if the quoting let it
// through.
TEST_F(ShellToolsTest, ShellQuotingRoundTripsThroughSh) {
  LocalSubstrate local;
  for (const std::string& text :
       {std::string("plain"), std::string("it's"), std::string("''"), std::string("$HOME `id`"),
        std::string("a\\b \"c\" ;|&"), std::string("line\nbreak"), std::string("")}) {
    auto out = kiv::testing::run(local.run_command("printf %s " + shell_quote(text), 10.0));
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value().stdout_text, text);
  }
}

}  // namespace
}  // namespace kiv::engine
