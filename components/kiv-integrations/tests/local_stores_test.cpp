// Safari's bookmarks (the walk, and plutil through its stand-in), the standard file locations in
// a temporary home, and the keychain status through the keychain tool stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/integrations/apps/local_stores.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::integrations {
namespace local_stores_test {

using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// A tree in the shape of Safari's file: folders with Children, bookmarks with URLString.
constexpr const char* kTree = R"({"Children": [
  {"Title": "BookmarksBar", "Children": [
    {"URLString": "https://a.example", "URIDictionary": {"title": "A"}, "Title": "ignored"},
    {"Title": "Folder", "Children": [
      {"URLString": "https://deep.example", "Title": "Deep"},
      {"URLString": "https://bare.example", "URIDictionary": {"title": 5}},
      {"URLString": "https://empty.example", "URIDictionary": {"title": ""}, "Title": "not this"}]},
    {"URLString": 7, "Title": "not a bookmark"},
    "text", null, [{"URLString": "https://in-array.example"}]]},
  {"URLString": "https://both.example", "Title": "Both", "Children": [{"URLString": "https://child.example"}]},
  {"Title": "ReadingList", "Children": {"URLString": "https://not-an-array.example"}}]})";

// Reduces the bookmarks to their addresses, which are unique in the trees used here and so are
// enough to compare order and count.
std::vector<std::string> urls(const std::vector<Bookmark>& bookmarks) {
  std::vector<std::string> out;
  for (const Bookmark& b : bookmarks) out.push_back(b.url);
  return out;
}

TEST(Bookmarks, TheWalkIsDepthFirstAndStopsAtTheLimit) {
  const kiv::json::Value tree = kiv::json::parse(kTree);
  std::vector<Bookmark> all;
  // The limit of 100 is far above the six bookmarks in the tree, so this is the complete walk that
  // the limited ones are measured against.
  collect_bookmarks(tree, all, 100);
  // The title comes from URIDictionary when that holds a string, even an empty one, then from
  // Title, then from the address: the title 5 is no string, so bare.example is named by its URL. A
  // node with both an address and children is listed before its children. A numeric URLString, an
  // array inside Children and a Children that is not an array yield nothing.
  EXPECT_EQ(all, (std::vector<Bookmark>{{"A", "https://a.example", "safari"},
                                        {"Deep", "https://deep.example", "safari"},
                                        {"https://bare.example", "https://bare.example", "safari"},
                                        {"", "https://empty.example", "safari"},
                                        {"Both", "https://both.example", "safari"},
                                        {"https://child.example", "https://child.example", "safari"}}));
  const struct {
    std::uint64_t limit;
    std::size_t count;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 5}};
  const std::vector<std::string> every = urls(all);
  for (const auto& c : cases) {
    std::vector<Bookmark> some;
    collect_bookmarks(tree, some, c.limit);
    // Each limited result must be the beginning of the full walk, not just any selection of that
    // size. A limit of 0 collects nothing.
    EXPECT_EQ(urls(some), std::vector<std::string>(every.begin(), every.begin() + c.count)) << c.limit;
  }
  // With limit 1 the first bookmark in document order is found however deep it sits.
  std::vector<Bookmark> deep;
  // The address u lies three levels down and v directly under the root, so a walk by levels would
  // return v here.
  collect_bookmarks(kiv::json::parse(R"({"Children":[{"Children":[{"Children":[{"URLString":"u"}]}]},{"URLString":"v"}]})"),
                    deep, 1);
  EXPECT_EQ(urls(deep), std::vector<std::string>{"u"});
}

class BookmarkFile : public ::testing::Test {
 protected:
  BookmarkFile() : env_({"KIV_PLUTIL_BIN", "KIV_PLUTIL_LOG"}) {
    env_.set("HOME", home_.path().string());
    env_.set("KIV_PLUTIL_BIN", kiv::testing::stand_ins_dir() + "/plutil");
    env_.set("KIV_PLUTIL_LOG", log_.at("plutil.jsonl"));
    // Only the directory is made here. A test that writes no plist sees a home without a bookmarks
    // file.
    home_.mkdir("Library/Safari");
  }
  void write_plist(const std::string& text) { home_.write("Library/Safari/Bookmarks.plist", text); }
  bool ran() const { return std::filesystem::exists(log_.at("plutil.jsonl")); }

  TempDir home_;
  TempDir log_;
  ScopedEnv env_;
};

TEST_F(BookmarkFile, ReadThroughPlutil) {
  write_plist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Children</key><array>
  <dict><key>URLString</key><string>https://a.example/?q=1&amp;r=2</string>
        <key>URIDictionary</key><dict><key>title</key><string>Ä &lt;title&gt;</string></dict></dict>
  <dict><key>URLString</key><string>https://b.example</string></dict>
</array></dict></plist>)");
  IntegrationResult<BookmarkListing> listed = read_safari_bookmarks(100);
  ASSERT_TRUE(listed) << listed.error().text();
  // The XML escapes are resolved on the way, so &amp; is a plain ampersand in the address. The
  // second bookmark has no title and is named by its URL.
  EXPECT_EQ(integration_json(listed.value()),
            R"({"available":true,"backend":"safari_bookmarks","bookmarks":[)"
            R"({"source":"safari","title":"Ä <title>","url":"https://a.example/?q=1&r=2"},)"
            R"({"source":"safari","title":"https://b.example","url":"https://b.example"}],"reason":null})");
  EXPECT_EQ(read_safari_bookmarks(1).value().bookmarks.size(), 1u);
  // The call with limit 1 has added a line of its own to the log, so only the first line is
  // compared. The option -o with a dash sends the converted text to standard output; without it
  // plutil would overwrite the user's bookmarks file.
  EXPECT_EQ(log_.read("plutil.jsonl").substr(0, log_.read("plutil.jsonl").find('\n')),
            R"(["-convert", "json", "-o", "-", ")" + home_.at("Library/Safari/Bookmarks.plist") + R"("])");
}

TEST_F(BookmarkFile, Failures) {
  // No file, or not a property list: unavailable with plutil's message.
  IntegrationResult<BookmarkListing> missing = read_safari_bookmarks(10);
  // A file that cannot be read still gives a successful result. The listing inside it says that it
  // is unavailable and why.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().available);
  EXPECT_EQ(missing.value().reason, home_.at("Library/Safari/Bookmarks.plist") +
                                        ": file does not exist or is not readable or is not a regular file "
                                        "(No such file or directory)");
  write_plist("not a plist");
  EXPECT_EQ(read_safari_bookmarks(10).value().reason,
            home_.at("Library/Safari/Bookmarks.plist") +
                ": Property List error: Unexpected character at line 1 / JSON error: JSON text did not start with "
                "array or object");
  // Output that is not JSON, and a tool that cannot start, are errors.
  env_.set("KIV_PLUTIL_BIN", "/bin/echo");
  // The echo program prints its arguments back, which is no JSON. A search with rfind from
  // position 0 tests only the start of the text, so the parser's own wording after it is left
  // open.
  EXPECT_EQ(read_safari_bookmarks(10).error().text().rfind("integration backend error: bookmarks json: ", 0), 0u);
  env_.set("KIV_PLUTIL_BIN", home_.at("no-plutil"));
  EXPECT_EQ(read_safari_bookmarks(10).error().text(),
            "integration backend error: bookmarks plutil: No such file or directory (os error 2)");
}

TEST_F(BookmarkFile, NoHomeAndNoPlutil) {
  env_.unset("HOME");
  EXPECT_EQ(integration_json(read_safari_bookmarks(10).value()),
            R"({"available":false,"backend":"safari_bookmarks","bookmarks":[],"reason":"HOME is not set"})");
  // An empty HOME counts as a missing one; otherwise the path would start at the root directory.
  env_.set("HOME", "");
  EXPECT_EQ(read_safari_bookmarks(10).value().reason, "HOME is not set");
  // Both refusals came before plutil was started.
  EXPECT_FALSE(ran());
  // HOME has to be valid again, or the next call would stop at the missing home and never come to
  // the platform check.
  env_.set("HOME", home_.path().string());
  env_.unset("KIV_PLUTIL_BIN");
#ifndef __APPLE__
  EXPECT_EQ(read_safari_bookmarks(10).value().reason, "backend not available: Safari is available only on macOS");
  EXPECT_FALSE(ran());
#endif
}

TEST(FileLocations, EachWithItsOwnFlag) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const std::string h = home.path().string();
  // All three locations are listed even when none exists, in a fixed order that the indexes
  // further down rely on.
  EXPECT_EQ(integration_json(list_standard_file_locations()),
            R"({"available":false,"backend":"macos_files","locations":[)"
            R"({"exists":false,"id":"icloud_drive","name":"iCloud Drive","path":")" + h +
                R"(/Library/Mobile Documents/com~apple~CloudDocs"},)"
                R"({"exists":false,"id":"desktop","name":"Desktop","path":")" + h + R"(/Desktop"},)"
                R"({"exists":false,"id":"documents","name":"Documents","path":")" + h + R"(/Documents"}],)"
                R"("reason":"No standard macOS file locations found."})");
  // A link to nothing does not count; one that exists is enough.
  std::filesystem::create_directory_symlink(home.at("gone"), home.at("Documents"));
  EXPECT_FALSE(list_standard_file_locations().available);
  home.mkdir("Desktop");
  const FileLocationListing some = list_standard_file_locations();
  EXPECT_TRUE(some.available);
  EXPECT_EQ(some.reason, std::nullopt);
  // One existing folder makes the listing available, but each entry keeps its own flag. Documents
  // stays false because its link still leads nowhere.
  EXPECT_EQ((std::vector<bool>{some.locations[0].exists, some.locations[1].exists, some.locations[2].exists}),
            (std::vector<bool>{false, true, false}));
  // Creating the target makes the link made earlier resolve, so Documents now exists although
  // nothing was changed at its own path.
  home.mkdir("gone");
  EXPECT_TRUE(list_standard_file_locations().locations[2].exists);

  env.unset("HOME");
  // Without a home there are no paths to build, so the list is empty, unlike the three absent
  // entries above.
  EXPECT_EQ(integration_json(list_standard_file_locations()),
            R"({"available":false,"backend":"macos_files","locations":[],"reason":"HOME is not set"})");
}

TEST(KeychainStatus, TheProbesAnswer) {
  kiv::testing::KeychainStandIn keychain;
  EXPECT_EQ(integration_json(probe_keychain_availability()), R"({"available":true,"backend":"keychain","reason":null})");
  // A failure of the tool is not thrown to the caller. It turns into an unavailable answer whose
  // reason carries the exit code and the tool's message.
  keychain.set_mode("fail");
  const Availability failing = probe_keychain_availability();
  EXPECT_FALSE(failing.available);
  EXPECT_EQ(failing.reason, "platform failure: /usr/bin/security find-generic-password failed: code=1 oops");
  // Without the setting there is no tool to ask outside macOS, and the answer comes from the
  // platform check.
  keychain.env().unset("KIV_SECURITY_BIN");
#ifndef __APPLE__
  EXPECT_EQ(integration_json(probe_keychain_availability()),
            R"({"available":false,"backend":"keychain","reason":"the macOS keychain is available only on macOS"})");
#endif
}

}  // namespace
}  // namespace kiv::integrations
