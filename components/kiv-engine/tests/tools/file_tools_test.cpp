// The basic file tools on the local substrate.
#include "tools/file_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "file_tools_test_support.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace file_tools_test {

using kiv::testing::TempDir;
using file_testing::ToolCaller;
using file_testing::WorkingDir;
using json::Value;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Googletest builds a fresh fixture for each test, so every test starts with its own directory and
// its own ToolCaller. Within one test the caller is shared, and what one call records decides
// whether a later one is refused.
class FileToolsTest : public ::testing::Test {
 protected:
  TempDir dir;
  ToolCaller tools{make_local_substrate()};

  // Leaves offset and limit out of the parameters unless the caller gives them, so read(path) is
  // the unrestricted read that the refusal texts ask for. Many tests drop the result and call this
  // only for the record it leaves behind.
  Value read(const std::string& path, std::optional<std::uint64_t> offset = std::nullopt,
             std::optional<std::uint64_t> limit = std::nullopt) {
    Value params = Value::object({{"path", path}});
    if (offset) params.set("offset", Value::from_u64(*offset));
    if (limit) params.set("limit", Value::from_u64(*limit));
    return tools.ok("read_file", params);
  }
  // Runs in the default session, the same one read() uses, so a preceding read(path) counts
  // towards the outcome.
  std::string write_error(const std::string& path, const std::string& content,
                          bool append = false) {
    return tools.error("write_file",
                       Value::object({{"path", path}, {"content", content}, {"append", append}}));
  }
  // Only builds the parameters, so a test can pass them to call, ok or error depending on the
  // outcome it expects.
  Value edit_params(const std::string& path, const std::string& old_text,
                    const std::string& new_text, bool replace_all = false) {
    return Value::object({{"path", path},
                          {"old_text", old_text},
                          {"new_text", new_text},
                          {"replace_all", replace_all}});
  }
};

// ---------------------------------------------------------------------------------------------
// Read before write.

TEST_F(FileToolsTest, ReadBeforeWriteTable) {
  // What the session has seen of the file before it tries to change it. full_then_changed is a
  // full read followed by a change made behind the tools' back.
  enum class Prior { none, full, partial, full_then_changed };
  struct Case {
    const char* name;
    Prior prior;
    std::string tool;
    // Sent as append for write_file and as replace_all for edit_file.
    bool append_or_all;
    // The refusal with the file's path in place of "{}", or empty when the call goes ahead.
    std::string refusal;
  };
  const std::string first = "you must read '{}' before ";
  const std::string full = "you must read the full current content of '{}' before ";
  const std::string changed = "'{}' changed since you last read it \u2014 re-read it and retry";
  const std::string first_end = " it \u2014 call read_file first";
  const std::string full_end = " it \u2014 call read_file without offset or limit first";
  // A single edit is content with a partial read, while overwriting, appending and replacing every
  // occurrence need a full one. Once the file differs from the recorded read, the "changed"
  // refusal applies whichever tool is called.
  const Case cases[] = {
      {"overwrite unread", Prior::none, "write_file", false, first + "overwriting" + first_end},
      {"append unread", Prior::none, "write_file", true, first + "appending to" + first_end},
      {"overwrite after partial", Prior::partial, "write_file", false,
       full + "overwriting" + full_end},
      {"append after partial", Prior::partial, "write_file", true,
       full + "appending to" + full_end},
      {"overwrite after change", Prior::full_then_changed, "write_file", false, changed},
      {"append after change", Prior::full_then_changed, "write_file", true, changed},
      {"overwrite after full read", Prior::full, "write_file", false, ""},
      {"append after full read", Prior::full, "write_file", true, ""},
      {"edit unread", Prior::none, "edit_file", false, first + "editing" + first_end},
      {"replace all unread", Prior::none, "edit_file", true, first + "editing" + first_end},
      {"edit after change", Prior::full_then_changed, "edit_file", false, changed},
      {"edit after partial", Prior::partial, "edit_file", false, ""},
      {"replace all after partial", Prior::partial, "edit_file", true,
       full + "replacing every occurrence in" + full_end},
      {"replace all after full read", Prior::full, "edit_file", true, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name because all cases share one session. With a reused path,
    // the read made by an earlier case would still be on record and the "unread" cases would no
    // longer be unread.
    const std::string path = dir.write("case" + std::to_string(index++) + ".txt", "alpha\nbeta\n");
    switch (c.prior) {
      case Prior::none:
        break;
      case Prior::full:
        read(path);
        break;
      case Prior::partial:
        // Offset 1 skips "alpha" and returns only "beta", so the read covers part of the file yet
        // still shows the text that the edit cases replace.
        read(path, 1);
        break;
      case Prior::full_then_changed:
        read(path);
        // Writes through the directory helper rather than write_file, so the session's record
        // still describes the two-line text. The helper takes a name relative to the directory,
        // hence filename().
        dir.write(file_testing::fs::path(path).filename().string(), "alpha\nbeta\nextra\n");
        break;
    }
    // Taken after the prior step, so in the changed cases it holds the three-line text and a
    // refusal is compared with that.
    const std::string before = dir.read(file_testing::fs::path(path).filename().string());
    const Value params = c.tool == "write_file"
                             ? Value::object({{"path", path},
                                              {"content", "gamma\n"},
                                              {"append", c.append_or_all}})
                             : edit_params(path, "beta", "BETA", c.append_or_all);
    // Uses call because the table mixes successes and refusals. The edit cases look for "beta",
    // which occurs once in the file, so a failed match cannot be mistaken for a ledger refusal.
    auto outcome = tools.call(c.tool, params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      continue;
    }
    ASSERT_FALSE(outcome);
    std::string expected = c.refusal;
    // Replaces the first "{}" only, which is enough because each refusal text names the path once.
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(outcome.error(), expected);
    // A refused change leaves the file alone.
    EXPECT_EQ(dir.read(file_testing::fs::path(path).filename().string()), before);
  }
}

TEST_F(FileToolsTest, PartialReadAllowsOneEditThenStaysPartial) {
  const std::string path = dir.write("p.txt", "one\ntwo\nthree\n");
  // The offset is a count of lines to skip, not a line number: skipping 1 and taking 1 yields the
  // line numbered 2. total_lines still describes the whole file.
  const Value window = read(path, 1, 1);
  EXPECT_EQ(window["content"], Value("     2\ttwo"));
  EXPECT_EQ(window["total_lines"], Value(3));

  EXPECT_EQ(write_error(path, "x"),
            "you must read the full current content of '" + path +
                "' before overwriting it \u2014 call read_file without offset or limit first");
  // Goes ahead on the partial read because "two" occurs once and replace_all is false.
  ASSERT_TRUE(tools.call("edit_file", edit_params(path, "two", "TWO")));
  EXPECT_EQ(dir.read("p.txt"), "one\nTWO\nthree\n");
  // The edit recorded the new text, still as a partial read.
  EXPECT_THAT(write_error(path, "x"), StartsWith("you must read the full current content"));
  // A full read replaces the partial record, and the overwrite that was refused twice above now
  // succeeds.
  read(path);
  ASSERT_TRUE(tools.call("write_file", Value::object({{"path", path}, {"content", "x"}})));
  EXPECT_EQ(dir.read("p.txt"), "x");
}

TEST_F(FileToolsTest, ReadsAreKeptPerSessionAndWritesAreRecorded) {
  const std::string path = dir.write("s.txt", "v1\n");
  // The third argument names the session whose ledger is used. The read by session-a does nothing
  // for session-b, which is told to read the file first.
  tools.ok("read_file", Value::object({{"path", path}}), "session-a");
  EXPECT_THAT(tools.error("write_file", Value::object({{"path", path}, {"content", "v2"}}),
                          "session-b"),
              StartsWith("you must read '" + path + "' before overwriting it"));
  ASSERT_TRUE(
      tools.call("write_file", Value::object({{"path", path}, {"content", "v2"}}), "session-a"));
  // The writer may change the file again without re-reading it ...
  ASSERT_TRUE(tools.call("edit_file", edit_params(path, "v2", "v3"), "session-a"));
  // There is no trailing newline because the overwrite replaced "v1\n" with the bare "v2" before
  // the edit.
  EXPECT_EQ(dir.read("s.txt"), "v3");
  // ... while a path that differs only lexically shares the record.
  WorkingDir cwd(dir.path());
  // These two calls name no session, so the default one needs its own read; the records of
  // session-a do not count here. The read is made as "s.txt" and the write as "./s.txt", and both
  // reduce to the same ledger key.
  tools.ok("read_file", Value::object({{"path", "s.txt"}}));
  ASSERT_TRUE(tools.call("write_file", Value::object({{"path", "./s.txt"}, {"content", "v4"}})));
}

// ---------------------------------------------------------------------------------------------
// read_file

TEST_F(FileToolsTest, ReadFileNumbersTheSelectedWindow) {
  // Mixes line endings and leaves the last line unterminated: a, CR, LF, b, LF and c make 6 bytes
  // in 3 lines.
  const std::string path = dir.write("r.txt", "a\r\nb\nc");
  const Value whole = read(path);
  EXPECT_EQ(json::to_string(whole),
            json::to_string(Value::object({{"path", path},
                                           {"content", "     1\ta\r\n     2\tb\n     3\tc"},
                                           {"size_bytes", 6},
                                           {"total_lines", 3}})));
  // Numbers refer to the file, not to the window, so a window that skips one line starts at 2.
  EXPECT_EQ(read(path, 1)["content"], Value("     2\tb\n     3\tc"));
  EXPECT_EQ(read(path, std::nullopt, 2)["content"], Value("     1\ta\r\n     2\tb"));
  // An offset past the end: no lines, the true count.
  const Value past = read(path, 10, 5);
  EXPECT_EQ(past["content"], Value(""));
  EXPECT_EQ(past["total_lines"], Value(3));

  // A limit covering the whole file counts as a full read; so does any read of an empty file.
  const std::string two = dir.write("two.txt", "x\ny\n");
  // Offset 0 and limit 2 cover both lines of the file, so the overwrite that follows is allowed
  // even though both parameters were given.
  read(two, 0, 2);
  EXPECT_TRUE(tools.call("write_file", Value::object({{"path", two}, {"content", "z"}})));
  const std::string empty = dir.write("empty.txt", "");
  // Offset 5 lies past the end, but in an empty file it skips nothing, so the read is still a full
  // one.
  EXPECT_EQ(read(empty, 5)["total_lines"], Value(0));
  EXPECT_TRUE(tools.call("write_file", Value::object({{"path", empty}, {"content", "z"}})));

  // Counts that are not non-negative integers take their defaults.
  const Value odd = tools.ok(
      "read_file", Value::object({{"path", path}, {"offset", -1}, {"limit", "1"}}));
  // Had the limit "1" been taken as a number, only the first line would have come back.
  EXPECT_EQ(odd["content"], whole["content"]);
  const Value floaty =
      tools.ok("read_file", Value::object({{"path", path}, {"offset", 1.0}}));
  // 1.0 is a floating-point value and is ignored even though it is whole. Taken as 1, it would
  // have dropped the first line.
  EXPECT_EQ(floaty["content"], whole["content"]);

  EXPECT_EQ(tools.error("read_file", Value::object({{"path", dir.at("none")}})),
            "failed to read file '" + dir.at("none") + "': No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// write_file

TEST_F(FileToolsTest, WriteFileCreatesNewFilesWithoutARead) {
  // Neither "new" nor "new/deeper" exists yet, so the write has to create the parent directories
  // as well. No read is needed because there is no existing content to lose.
  const std::string path = dir.at("new/deeper/file.txt");
  // bytes_written counts bytes, not characters: "é" takes two bytes in UTF-8, so the five
  // characters make 6.
  const Value first = tools.ok("write_file", Value::object({{"path", path}, {"content", "héllo"}}));
  EXPECT_EQ(json::to_string(first),
            json::to_string(
                Value::object({{"path", path}, {"bytes_written", 6}, {"append", false}})));
  EXPECT_EQ(dir.read("new/deeper/file.txt"), "héllo");
  // The write counts as a full read: appending right after needs no read.
  const Value second = tools.ok(
      "write_file", Value::object({{"path", path}, {"content", "!"}, {"append", true}}));
  // An append reports the bytes it added, here 1, not the new size of the file, which is 7.
  EXPECT_EQ(second["bytes_written"], Value(1));
  EXPECT_EQ(second["append"], Value(true));
  EXPECT_EQ(dir.read("new/deeper/file.txt"), "héllo!");
  // Appending to a file that does not exist creates it with just the content.
  tools.ok("write_file",
           Value::object({{"path", dir.at("fresh.txt")}, {"content", "c"}, {"append", true}}));
  EXPECT_EQ(dir.read("fresh.txt"), "c");
}

TEST_F(FileToolsTest, WriteFileRefusesFilesItCannotJudge) {
  // The bytes FF and FE never occur in valid UTF-8, so the content cannot be decoded.
  const std::string binary = dir.write("bin.dat", "\xFF\xFE");
  // The file was never read in this session, yet the message is about its encoding and not about
  // reading it first: the failed decoding is reported ahead of the ledger's verdict.
  EXPECT_EQ(write_error(binary, "x"),
            "cannot modify existing file '" + binary +
                "' because it cannot be read as UTF-8: failed to read file '" + binary +
                "': stream did not contain valid UTF-8");
  EXPECT_EQ(dir.read("bin.dat"), "\xFF\xFE");

  // A regular file used as a parent directory makes the lookup fail with "Not a directory". Unlike
  // "No such file", that does not show the path to be free, so the write is refused instead of
  // being treated as a creation.
  dir.write("plain", "x");
  const std::string under_file = dir.at("plain/child.txt");
  EXPECT_EQ(write_error(under_file, "x"),
            "cannot determine whether '" + under_file + "' is safe to create: failed to inspect '" +
                under_file + "': Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------------------------
// edit_file

TEST_F(FileToolsTest, EditFileReplacesUniqueOrAllOccurrences) {
  const std::string path = dir.write("e.txt", "x = 1\ny = 1\nz = 2\n");
  read(path);
  // "= 1" stands in both the x and the y line. The refused edit leaves the file and its record as
  // they were, so the next call can retry without another read.
  EXPECT_EQ(tools.error("edit_file", edit_params(path, "= 1", "= 3")),
            "old_text found 2 times in '" + path +
                "' and must match uniquely \u2014 pass `replace_all: true` to replace every "
                "occurrence, or add surrounding context to old_text so it matches one place");
  // diff_summary measures old_text and new_text themselves, not the total effect: two replacements
  // of a one-line text still read "1 lines with 1 lines".
  const Value all = tools.ok("edit_file", edit_params(path, "= 1", "= 3", true));
  EXPECT_EQ(json::to_string(all),
            json::to_string(Value::object({{"path", path},
                                           {"replacements", 2},
                                           {"diff_summary", "replaced 1 lines with 1 lines"}})));
  EXPECT_EQ(dir.read("e.txt"), "x = 3\ny = 3\nz = 2\n");

  // Works without another read because the previous edit recorded the text it wrote. The final
  // newline does not open a further line, so the old text counts as 2 lines and the new one as 1.
  const Value joined = tools.ok("edit_file", edit_params(path, "x = 3\ny = 3\n", "xy = 6\n"));
  EXPECT_EQ(joined["diff_summary"], Value("replaced 2 lines with 1 lines"));
  EXPECT_EQ(joined["replacements"], Value(1));
  EXPECT_EQ(dir.read("e.txt"), "xy = 6\nz = 2\n");

  // Non-overlapping occurrences, counted from the start.
  const std::string runs = dir.write("runs.txt", "aaaa");
  read(runs);
  // In "aaaa" the matches are at positions 0 and 2; the one at 1 overlaps the first and is not
  // counted. Two replacements give "bb".
  EXPECT_EQ(tools.ok("edit_file", edit_params(runs, "aa", "b", true))["replacements"], Value(2));
  EXPECT_EQ(dir.read("runs.txt"), "bb");
}

TEST_F(FileToolsTest, EditFileErrors) {
  const std::string path = dir.write("e.txt", "fn main() {}\n");
  read(path);
  // An empty text would match at every position, so it gets its own message instead of a match
  // count.
  EXPECT_EQ(tools.error("edit_file", edit_params(path, "", "x")),
            "old_text must be non-empty \u2014 pass the exact existing text to replace (use "
            "write_file to replace a whole file)");
  EXPECT_EQ(tools.error("edit_file", edit_params(path, "fn other()", "x")),
            "old_text not found in '" + path + "'");
  // The old text starts the way read_file prints a line: padding, a number, a tab. That shape adds
  // the hint to the plain "not found" message seen above.
  EXPECT_EQ(tools.error("edit_file", edit_params(path, "   12\tfn main()", "x")),
            "old_text not found in '" + path +
                "' \u2014 old_text looks like it includes read_file's line-number prefixes; "
                "strip them and retry");
  // The file was never read, but the failure to open it is what gets reported, not the demand to
  // read it first. Unlike write_file, an edit never creates the file.
  EXPECT_EQ(tools.error("edit_file", edit_params(dir.at("absent.txt"), "a", "b")),
            "failed to read file '" + dir.at("absent.txt") +
                "': No such file or directory (os error 2)");
  EXPECT_FALSE(file_testing::fs::exists(dir.at("absent.txt")));
}

// ---------------------------------------------------------------------------------------------
// Parameters and dispatch

TEST_F(FileToolsTest, MissingParametersAreReportedInOrder) {
  // Each entry pairs by index with the one in expected, so the two lists must be changed together.
  // A value of the wrong type, such as the number 5 for path, counts as missing, and so does a
  // parameter looked up in something that is not an object.
  const std::pair<std::string, Value> cases[] = {
      {"read_file", Value::object()},
      {"read_file", Value::object({{"path", 5}})},
      {"write_file", Value::object({{"content", "x"}})},
      {"write_file", Value::object({{"path", "p"}})},
      {"edit_file", Value::object({{"path", "p"}, {"new_text", "x"}})},
      {"edit_file", Value::object({{"path", "p"}, {"old_text", "x"}})},
      {"find_files", Value::object({{"path", "."}})},
      {"grep_files", Value::object({{"pattern", 3}})},
      {"calculate", Value::array()},
  };
  const char* expected[] = {
      "missing 'path' parameter",     "missing 'path' parameter",
      "missing 'path' parameter",     "missing 'content' parameter",
      "missing 'old_text' parameter", "missing 'new_text' parameter",
      "missing 'pattern' parameter",  "missing 'pattern' parameter",
      "missing 'expression' parameter",
  };
  // The index is printed on failure because several entries share a tool name and an expected
  // text.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tools.error(cases[i].first, cases[i].second), expected[i]) << i;
  }
  // Required parameters are checked before any file is touched.
  EXPECT_EQ(tools.error("write_file", Value::object({{"path", dir.at("never")}})),
            "missing 'content' parameter");
  EXPECT_FALSE(file_testing::fs::exists(dir.at("never")));
}

TEST_F(FileToolsTest, OnlyTheSevenNamesAreHandled) {
  // maybe_call comes back empty for a name it does not handle, which is distinct from a handled
  // call that fails. Names are case-sensitive.
  EXPECT_FALSE(tools.maybe_call("Read_File", Value::object()));
  EXPECT_FALSE(tools.maybe_call("shell", Value::object()));
  EXPECT_FALSE(is_basic_tool_name("calc"));
  for (const char* name : {"read_file", "write_file", "edit_file", "list_dir", "find_files",
                           "grep_files", "calculate"}) {
    EXPECT_TRUE(is_basic_tool_name(name));
  }
  // The result is a floating-point number even for whole operands, so it is written as 42.0.
  EXPECT_EQ(json::to_string(
                tools.ok("calculate", Value::object({{"expression", "6 * 7"}}))),
            R"({"result":42.0})");
}

// ---------------------------------------------------------------------------------------------
// list_dir, find_files, grep_files

TEST_F(FileToolsTest, ListDirSkipsIgnoredNamesAndDoesNotFollowLinks) {
  dir.write("file.txt", "12345");
  dir.mkdir("sub");
  dir.mkdir("node_modules");
  dir.mkdir("target");
  dir.write(".hidden", "x");
  // The link points to a directory, which is what makes its expected entry telling. The assertion
  // ends the test if the link cannot be made, since the listing below depends on it.
  ASSERT_EQ(::symlink(dir.at("sub").c_str(), dir.at("link").c_str()), 0);

  const Value out = tools.ok("list_dir", Value::object({{"path", dir.path().string()}}));
  EXPECT_EQ(out["path"], Value(dir.path().string()));
  std::vector<std::string> entries;
  // Each entry is turned into its JSON text so that a whole entry can be compared, and printed on
  // a mismatch, as one string.
  for (const auto& e : out["entries"].as_array()) entries.push_back(json::to_string(e));
  const std::string root = dir.path().string();
  // The matcher ignores order but rejects extras, so this also shows that node_modules, target and
  // .hidden are left out. The link is reported as itself: is_dir is false although it leads to a
  // directory, and its size is null.
  EXPECT_THAT(entries,
              UnorderedElementsAre(
                  json::to_string(Value::object({{"name", "file.txt"},
                                                 {"path", root + "/file.txt"},
                                                 {"is_dir", false},
                                                 {"size_bytes", 5}})),
                  json::to_string(Value::object({{"name", "sub"},
                                                 {"path", root + "/sub"},
                                                 {"is_dir", true},
                                                 {"size_bytes", nullptr}})),
                  json::to_string(Value::object({{"name", "link"},
                                                 {"path", root + "/link"},
                                                 {"is_dir", false},
                                                 {"size_bytes", nullptr}}))));

  EXPECT_EQ(tools.error("list_dir", Value::object({{"path", dir.at("nope")}})),
            "failed to read dir '" + dir.at("nope") + "': No such file or directory (os error 2)");

  // The default path is the working directory, shown as resolved.
  WorkingDir cwd(dir.path() / "sub");
  const Value here = tools.ok("list_dir", Value::object());
  // The default "." is appended to the working directory without being normalised, hence the "/."
  // at the end. current_path() is asked rather than dir.path() because the two can differ when the
  // temporary path runs through a link.
  EXPECT_EQ(here["path"], Value(file_testing::fs::current_path().string() + "/."));
}

// Adds a tree in which some files should be found and others hold similar names or text but must
// stay out of the results.
class SearchTree : public FileToolsTest {
 protected:
  // Hidden and target directories test the skipping, UPPER.RS the case of the extension, and
  // binary.txt has a byte that is not valid UTF-8. Makefile and UPPER.RS both hold a line that the
  // anchored pattern in the grep test would match, so their absence there comes from file
  // selection and not from the pattern.
  void SetUp() override {
    dir.write("a.rs", "fn a() {}\n");
    dir.write("src/b.rs", "fn b() {}\r\nlet x = 1;\r\n");
    dir.write("src/deep/c.rs", "fn c() {}\n");
    dir.write("src/notes.txt", "todo: fn d\n");
    dir.write(".hidden/d.rs", "fn hidden() {}\n");
    dir.write("target/e.rs", "fn built() {}\n");
    dir.write("Makefile", "fn make\n");
    dir.write("UPPER.RS", "fn upper\n");
    dir.write("binary.txt", "fn \xFF\n");
  }
  std::vector<std::string> files_of(const Value& out) {
    std::vector<std::string> files;
    for (const auto& f : out["files"].as_array()) files.push_back(f.as_string());
    return files;
  }
  // max_results is sent only when given, so a plain find(pattern) runs with the tool's default
  // limit.
  Value find(const std::string& pattern, std::optional<std::uint64_t> max = std::nullopt) {
    Value params = Value::object({{"pattern", pattern}, {"path", dir.path().string()}});
    if (max) params.set("max_results", Value::from_u64(*max));
    return tools.ok("find_files", params);
  }
  Value grep(const std::string& pattern, std::optional<std::uint64_t> max = std::nullopt) {
    Value params = Value::object({{"pattern", pattern}, {"path", dir.path().string()}});
    if (max) params.set("max_results", Value::from_u64(*max));
    return tools.ok("grep_files", params);
  }
};

TEST_F(SearchTree, FindFilesMatchesNamesOrRelativePaths) {
  // A pattern without a slash is matched against the file name at any depth. UPPER.RS is missing
  // because case matters, and d.rs and e.rs because their directories are skipped.
  EXPECT_THAT(files_of(find("*.rs")),
              UnorderedElementsAre(dir.at("a.rs"), dir.at("src/b.rs"), dir.at("src/deep/c.rs")));
  // With a slash, the pattern is matched against the path relative to the root, and "*" stops at a
  // slash: src/deep/c.rs is not found.
  EXPECT_THAT(files_of(find("src/*.rs")), UnorderedElementsAre(dir.at("src/b.rs")));
  EXPECT_THAT(files_of(find("**/*.rs")),
              UnorderedElementsAre(dir.at("a.rs"), dir.at("src/b.rs"), dir.at("src/deep/c.rs")));
  EXPECT_THAT(files_of(find("src/**/c.rs")), UnorderedElementsAre(dir.at("src/deep/c.rs")));

  // Zero is a real limit and not a request for the default: nothing is returned and the result is
  // marked truncated.
  const Value none = find("*.rs", 0);
  EXPECT_EQ(none["count"], Value(0));
  EXPECT_EQ(none["truncated"], Value(true));
  const Value one = find("*.rs", 1);
  EXPECT_EQ(one["count"], Value(1));
  EXPECT_EQ(one["truncated"], Value(true));
  // Exactly three files match, so nothing is left out, yet truncated is true. The flag says that
  // the limit was reached, not that more matches exist; only a limit of 4 clears it.
  const Value exact = find("*.rs", 3);
  EXPECT_EQ(exact["truncated"], Value(true));  // count reached max_results
  EXPECT_EQ(find("*.rs", 4)["truncated"], Value(false));

  // Relative to the working directory, with the default root.
  WorkingDir cwd(dir.path());
  const Value relative = tools.ok("find_files", Value::object({{"pattern", "deep/*.rs"}}));
  EXPECT_TRUE(relative["files"].as_array().empty());
  const Value from_dot = tools.ok("find_files", Value::object({{"pattern", "src/deep/*.rs"}}));
  ASSERT_EQ(from_dot["count"], Value(1));
  // The "/./" comes from joining the default root "." to the working directory without normalising
  // it.
  EXPECT_EQ(from_dot["files"][0], Value(file_testing::fs::current_path().string() +
                                         "/./src/deep/c.rs"));
}

TEST_F(SearchTree, GrepFilesSearchesListedTextFiles) {
  const Value out = grep("^fn [a-z]");
  std::vector<std::string> found;
  for (const auto& m : out["matches"].as_array()) {
    // Folds each match into "path:line:text" so that one string carries all three values. Line
    // numbers start at 1.
    found.push_back(m["path"].as_string() + ":" + std::to_string(m["line"].raw_u64()) + ":" +
                    m["text"].as_string());
  }
  EXPECT_THAT(found, UnorderedElementsAreArray({dir.at("a.rs") + ":1:fn a() {}",
                                                dir.at("src/b.rs") + ":1:fn b() {}",
                                                dir.at("src/deep/c.rs") + ":1:fn c() {}"}));
  EXPECT_EQ(out["count"], Value(3));
  EXPECT_EQ(out["truncated"], Value(false));

  // The line ends in CR LF in the file, but the reported text carries neither character.
  const Value second_line = grep("let x");
  ASSERT_EQ(second_line["count"], Value(1));
  EXPECT_EQ(second_line["matches"][0]["line"], Value(2));
  EXPECT_EQ(second_line["matches"][0]["text"], Value("let x = 1;"));

  // More than two lines in the searched files contain "fn", so the limit cuts the result short.
  const Value capped = grep("fn", 2);
  EXPECT_EQ(capped["count"], Value(2));
  EXPECT_EQ(capped["truncated"], Value(true));

  // Only the prefix is checked, so the detail that follows it is free to change.
  EXPECT_THAT(tools.error("grep_files", Value::object({{"pattern", "(unclosed"},
                                                        {"path", dir.path().string()}})),
              StartsWith("invalid regex pattern: "));
}

TEST_F(SearchTree, GrepFilesSkipsOversizedFiles) {
  const std::string line = "needle\n";
  // The filler makes room for the needle line: "needle\n" has 7 bytes, so limit - 7 bytes of "x"
  // plus that line come to exactly the limit.
  std::string exact(kMaxSearchedFileBytes - line.size(), 'x');
  exact.insert(0, line);
  ASSERT_EQ(exact.size(), kMaxSearchedFileBytes);
  dir.write("big/exact.txt", exact);
  // One byte over the limit. It holds the same needle line at the start, so only its size can keep
  // it out of the result; the limit itself is inclusive.
  dir.write("big/over.txt", exact + "x");
  const Value out = tools.ok(
      "grep_files", Value::object({{"pattern", "needle"}, {"path", dir.at("big")}}));
  ASSERT_EQ(out["count"], Value(1));
  EXPECT_EQ(out["matches"][0]["path"], Value(dir.at("big/exact.txt")));
}

// Two sessions changing one path take turns on its mutation lock.
TEST_F(FileToolsTest, WritersOfOnePathTakeTurnsAcrossSessions) {
  const std::string path = dir.at("shared.txt");
  // The test takes session a's place by fetching its ledger from the caller's own set. The lock
  // belongs to the path, and it can be taken although the file does not exist yet.
  auto holder = ledger_for_session(tools.ledgers(), "a");
  auto lock = mutation_lock_for(*holder, path);
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard);

  // The async policy forces a thread of its own. A deferred task would not start until get(), and
  // wait_for would then report deferred instead of timeout.
  auto writer = std::async(std::launch::async, [&] {
    return tools.call("write_file", Value::object({{"path", path}, {"content", "from b"}}), "b");
  });
  // A timeout is the passing result here: the write is waiting for the lock. A passing run
  // therefore spends the full 200 ms on this line, and the missing file confirms that nothing was
  // written in the meantime.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(file_testing::fs::exists(path));
  guard->unlock();
  // Releasing the lock is all the writer needed. Session b has no read on record, but the file is
  // new, so none is required.
  ASSERT_EQ(writer.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(dir.read("shared.txt"), "from b");
}

}  // namespace
}  // namespace kiv::engine
