// The secret index record and its file loader.
#include "kiv/secrets/secret_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kiv/base/file.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::secrets {
namespace secret_index_test {

namespace fs = std::filesystem;
using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// Each pair is the text read and the text expected back. Members the record does not know, here
// "note" and "version", are dropped, and an entry given as an array takes its service first, then
// its key.
TEST(SecretIndexRecord, RoundTripsAndFailures) {
  expect_round_trips<SecretIndex>({
      {"{}", R"({"entries":[]})"},
      {"[]", R"({"entries":[]})"},
      {R"({"entries":[]})", R"({"entries":[]})"},
      {R"({"entries":[{"key":"k","service":"s","note":1},["s2","k2"]],"version":3})",
       R"({"entries":[{"service":"s","key":"k"},{"service":"s2","key":"k2"}]})"},
  });
  // A missing `entries` reads as empty, but an explicit null is refused, as is a null or missing
  // `key`.
  expect_failures<SecretIndex>({
      {"null", "invalid type: unit value, expected struct SecretIndex"},
      {R"({"entries":[{"service":"s"}]})", "missing field `key`"},
      {R"({"entries":[["s"]]})", "invalid length 1, expected struct IndexEntry with 2 elements"},
      {R"({"entries":null})", "invalid type: unit value, expected a sequence"},
      {R"({"entries":[{"service":"s","key":null}]})", "invalid type: unit value, expected a string"},
  });
}

class SecretIndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a mutable string, and
    // the directory name is only known after the call.
    std::string templ = (fs::temp_directory_path() / "kiv-secret-index-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ / "secret_index.json";
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing when a test never created the file.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller loads it. Opening truncates, so each call replaces the earlier content.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string error_of(const fs::path& path) {
    try {
      (void)load_secret_index(path);
    } catch (const SecretIndexError& e) {
      EXPECT_EQ(e.path(), path);
      return e.what();
    }
    // Returned when nothing was thrown, so a load that wrongly succeeds shows up as a readable
    // mismatch. Exceptions of other types escape and fail the test.
    return "(loaded)";
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SecretIndexFile, OnlyAnAbsentFileReadsAsEmpty) {
  EXPECT_EQ(load_secret_index(path_), SecretIndex{});
  EXPECT_FALSE(fs::exists(path_));  // loading creates nothing
  write(R"({"entries":[{"service":"github","key":"token"},{"service":"aws","key":"id"}]})");
  EXPECT_EQ(load_secret_index(path_), (SecretIndex{{{"github", "token"}, {"aws", "id"}}}));
  // An object without entries loads as an empty index, whereas a zero-byte file is refused in the
  // next test.
  write("{}");
  EXPECT_EQ(load_secret_index(path_), SecretIndex{});
}

// An index that exists but cannot be read is an error naming the file, never an empty index that
// a later write would store over the real one.
TEST_F(SecretIndexFile, UnreadableOrInvalidFilesAreErrorsNamingTheFile) {
  const std::string p = path_.string();
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count characters up to where reading stopped: in the third case the brace closing the
  // entry is character 27. The last case holds a byte that is not valid UTF-8, and its expected
  // text ends after the path.
  const Case cases[] = {
      {"null", "invalid secret index '" + p + "': invalid type: unit value, expected struct SecretIndex at line 1 column 4"},
      {"", "invalid secret index '" + p + "': EOF while parsing a value at line 1 column 0"},
      {R"({"entries":[{"service":"s"}]})", "invalid secret index '" + p + "': missing field `key` at line 1 column 27"},
      {"{\"entries\":[{\"service\":\"\xff\",\"key\":\"k\"}]}", "invalid secret index '" + p + "'"},
  };
  for (const Case& c : cases) {
    write(c.text);
    const std::string error = error_of(path_);
    // Only the leading part is compared, so a case may leave out the reader's own wording.
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.text;
  }
  EXPECT_EQ(error_of(dir_), "failed to read secret index '" + dir_.string() + "': Is a directory");
  if (::geteuid() != 0) {  // root reads whatever the mode says
    write("{}");
    // The mode is removed after writing, since the file could not be opened for writing
    // afterwards.
    fs::permissions(path_, fs::perms::none);
    EXPECT_EQ(error_of(path_), "failed to read secret index '" + p + "': Permission denied");
  }
}

}  // namespace
}  // namespace kiv::secrets
