// The enrollment store: labels, the directory, listing, the TOML form and its round trip, and
// writes that fail.
#include "kiv/voice/enrollment_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <limits>

#include "kiv/base/diag_capture.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::voice {
namespace store_test {

namespace fs = std::filesystem;

// Points HOME at a temporary directory, so the store resolves its paths there. dir is computed
// from home and so must be declared after it.
class Store : public ::testing::Test {
 protected:
  kiv::testing::TempDir home;
  kiv::testing::ScopedEnv env{"USERPROFILE"};
  fs::path dir = home.path() / ".kiv" / "voiceprints";
  void SetUp() override { env.set("HOME", home.path().string()); }

  static Enrollment sample(std::string label, std::vector<float> values = {0.25f, -0.5f}) {
    return Enrollment{std::move(label), SpeakerEmbedding{std::move(values), "fbank-stats-v1"}};
  }
};

// 64 characters are the most a label may have, and the empty label is refused. The path is the
// label plus .toml inside the store directory, so forbidding the slash keeps a label from naming
// another directory.
TEST_F(Store, LabelsAllowedAndRefused) {
  struct Case {
    std::string label;
    bool allowed;
  } cases[] = {
      {std::string(64, 'a'), true}, {"Al.ice_9-x", true}, {"..", true},
      {std::string(65, 'a'), false}, {"", false}, {"a/b", false}, {"a b", false}, {"caf\xC3\xA9", false},
      {"../x", false},
  };
  for (const Case& c : cases) {
    auto path = enrollment_path(c.label);
    if (c.allowed) {
      ASSERT_TRUE(path) << c.label;
      EXPECT_EQ(path.value(), dir / (c.label + ".toml"));
    } else {
      ASSERT_FALSE(path) << c.label;
      EXPECT_EQ(path.error().display(),
                "configuration error: invalid enrollment label '" + c.label + "': only [a-zA-Z0-9._-] allowed");
    }
  }
  // Two dots are harmless as a label because the suffix turns them into the ordinary file name
  // ...toml.
  EXPECT_EQ(enrollment_path("..").value().filename(), "...toml");
}

TEST_F(Store, HomeComesFromHomeThenUserProfile) {
  // Only HOME is removed here, and no directory is expected, so USERPROFILE has to be absent from
  // the start.
  env.unset("HOME");
  auto none = enrollment_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "configuration error: no HOME/USERPROFILE set; cannot resolve enrollment dir");
  // The label is checked before the directory is looked for.
  EXPECT_EQ(enrollment_path("a b").error().message.rfind("invalid enrollment label", 0), 0u);
  // Listing and removing need the same directory, so they fail too instead of reporting an empty
  // store.
  EXPECT_FALSE(list_enrollment_summaries());
  EXPECT_FALSE(remove_enrollment_file("x"));
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(enrollment_dir().value(), fs::path("/profile/.kiv/voiceprints"));
}

TEST_F(Store, SavedValuesReadBackBitForBit) {
  // The fixed values cover what a text form can easily lose: the sign of -0.0, the smallest
  // denormal and normal numbers, a very large one and 2 to the 24th.
  std::vector<float> values = {0.1f, -0.1f, 1.0f, -2.0f, 0.0f, -0.0f, 1e-7f, 3.0e38f,
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                               16777216.0f, 0.33333334f};
  std::uint32_t state = 9;
  for (int i = 0; i < 80; ++i) {
    state = state * 1664525u + 1013904223u;
    float f;
    // Keeps the random sign and the 23 fraction bits and sets the exponent field to 100 … 149.
    // That excludes infinities and NaN and spreads the values from about 2^-27 to 2^22. The fixed
    // seed makes each run use the same numbers.
    std::uint32_t bits = (state & 0x807FFFFFu) | (static_cast<std::uint32_t>(100 + i % 50) << 23);
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
  }
  auto saved = save_enrollment(sample("bits", values));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved.value(), dir / "bits.toml");
  const std::string text = kiv::testing::slurp(saved.value());
  const std::string line = text.substr(text.find("values = ["));
  // 10 is the length of the text "values = [", so the search covers only the numbers up to the end
  // of the line.
  EXPECT_EQ(line.substr(10, line.find('\n') - 10).find_first_of("eE"), std::string::npos);  // no exponents
  // 0.1f is written with the digits of the double it widens to, which lets it come back unchanged.
  // Whole numbers keep a .0, so TOML reads them as floats.
  EXPECT_NE(text.find("[0.10000000149011612, -0.10000000149011612, 1.0, -2.0, 0.0, -0.0, "), std::string::npos);
  auto loaded = load_enrollment(saved.value());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded.value().embedding.values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compared as bytes because == calls 0.0 and -0.0 equal.
    EXPECT_EQ(std::memcmp(&loaded.value().embedding.values[i], &values[i], sizeof(float)), 0) << i << " " << values[i];
  }
  EXPECT_EQ(loaded.value().label, "bits");
  EXPECT_EQ(loaded.value().embedding.model, "fbank-stats-v1");
}

TEST_F(Store, ReadingIsLenientButNotLoose) {
  struct Case {
    std::string text;
    std::optional<Enrollment> read;  // or the start of the parse error
    std::string error = {};
  } cases[] = {
      {"label = \"only\"\n", Enrollment{"only", {}}},
      {"label = \"a\"\nextra = 1\n[embedding]\nvalues = [1, 2.5]\nother = true\n", Enrollment{"a", {{1.0f, 2.5f}, ""}}},
      {"label = \"a\"\n[embedding]\nmodel = \"m\"\n", Enrollment{"a", {{}, "m"}}},
      {"[embedding]\nvalues = []\n", std::nullopt, "configuration error: enrollment parse: missing field `label`"},
      {"label = 3\n", std::nullopt, "configuration error: enrollment parse: invalid type: integer, expected a string"},
      {"label = \"a\"\n[embedding]\nvalues = [\"x\"]\n", std::nullopt,
       "configuration error: enrollment parse: invalid type: string, expected f32"},
      {"label = \"a\"\nembedding = 1\n", std::nullopt, "configuration error: enrollment parse: invalid type: integer, expected a table"},
      {"label = \"a\"\nlabel = \"b\"\n", std::nullopt, "configuration error: enrollment parse: "},
      {"label = \n", std::nullopt, "configuration error: enrollment parse: "},
      {"label = \"\xFF\"\n", std::nullopt,
       "configuration error: enrollment not UTF-8: invalid utf-8 sequence of 1 bytes from index 9"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_enrollment(c.text);
    if (c.read) {
      ASSERT_TRUE(parsed) << c.text << parsed.error().display();
      EXPECT_EQ(parsed.value(), *c.read) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // Only the start is compared. For plain syntax errors the expected text stops after the
      // prefix and leaves the rest to the parser.
      EXPECT_EQ(parsed.error().display().rfind(c.error, 0), 0u) << parsed.error().display();
    }
  }
  // Texts that need escaping survive the writer.
  Enrollment odd{"q", {{0.5f}, "model \"x\" \\ \t\x01\x7F \xE2\x80\x94"}};
  auto back = parse_enrollment(enrollment_toml(odd));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back.value(), odd);
}

TEST_F(Store, ListingSkipsWhatIsNotAnEnrollment) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped{capture};

  // The store directory does not exist yet. That counts as an empty list, not as an error.
  auto nothing = list_enrollment_summaries();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing.value().empty());
  EXPECT_FALSE(fs::exists(dir));  // listing creates nothing

  ASSERT_TRUE(save_enrollment(sample("zed")));
  ASSERT_TRUE(save_enrollment(sample("alice")));
  ASSERT_TRUE(write_enrollment(sample("al"), dir / "renamed.toml"));  // listed by the label inside
  // The suffix is matched by case, so .TOML is passed over without a warning, like the file
  // without a suffix and the .txt below.
  ASSERT_TRUE(write_enrollment(sample("bob"), dir / "BOB.TOML"));
  ASSERT_TRUE(write_enrollment(sample("carl"), dir / "carl"));
  home.write(".kiv/voiceprints/notes.txt", "x");
  home.write(".kiv/voiceprints/broken.toml", "label = [");
  // A directory with the right suffix is tried like a file, cannot be read and gets the same
  // warning as broken TOML.
  fs::create_directories(dir / "folder.toml");

  auto listed = list_enrollment_summaries();
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : listed.value()) got.emplace_back(s.label, s.path.filename().string());
  // Sorted by the label inside the file: al comes first although renamed.toml would follow
  // alice.toml by name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"al", "renamed.toml"}, {"alice", "alice.toml"}, {"zed", "zed.toml"}}));
  EXPECT_EQ(listed.value().front().model, "fbank-stats-v1");
  const auto warnings = capture->events_of("kiv_voice::enrollment_store");
  std::vector<std::string> messages;
  for (const auto& w : warnings) messages.push_back(w.message);
  // The order in which a directory is read is not defined, so the warnings are sorted before
  // comparing.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"[enrollment] skipping malformed file " + (dir / "broken.toml").string(),
                                                "[enrollment] skipping malformed file " + (dir / "folder.toml").string()}));
}

TEST_F(Store, RemoveAndReplace) {
  ASSERT_TRUE(save_enrollment(sample("a", {1.0f})));
  ASSERT_TRUE(save_enrollment(sample("a", {2.0f})));
  // The second save under the same label replaced the values and did not add to them.
  EXPECT_EQ(load_enrollment(dir / "a.toml").value().embedding.values, std::vector<float>{2.0f});
  EXPECT_TRUE(remove_enrollment_file("a"));
  EXPECT_FALSE(fs::exists(dir / "a.toml"));
  EXPECT_TRUE(remove_enrollment_file("a"));  // gone already: still success
  // An invalid label is an error even though a missing file is not: the label is checked before
  // anything is removed.
  auto refused = remove_enrollment_file("a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VoiceErrorKind::config);
  // A label refused at saving leaves no file behind.
  EXPECT_FALSE(save_enrollment(sample("a b")));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Store, VoiceprintsAreOwnerOnlyAlsoOverAnOlderOpenFile) {
  // With umask 022 a file created in the usual way would be 0644, so 0600 can only come from the
  // store itself. The mask belongs to the whole process and is put back at the end.
  const mode_t umask_before = ::umask(022);
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(save_enrollment(sample("a")));
  EXPECT_EQ(fs::status(dir / "a.toml").permissions() & fs::perms::all, owner_only);
  // Opens the file to everyone by hand, as 0644. Writing into it while keeping its mode would
  // leave the new voiceprint readable to others.
  fs::permissions(dir / "a.toml", owner_only | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(save_enrollment(sample("a", {3.0f})));
  EXPECT_EQ(fs::status(dir / "a.toml").permissions() & fs::perms::all, owner_only);
  ::umask(umask_before);
}

// Writes larger than the limit fail (EFBIG) as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the store can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order: the limit goes first, so the signal stays ignored for as long as
  // writes can exceed it.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(Store, AFailedWriteKeepsTheEarlierFileWhole) {
  const Enrollment first = sample("keep", std::vector<float>(4, 0.5f));
  ASSERT_TRUE(save_enrollment(first));
  const std::string before = kiv::testing::slurp(dir / "keep.toml");
  {
    // 16 bytes more than the earlier file leave room for a beginning but not for 80 long numbers,
    // so the write breaks off partway. The block lifts the limit before the checks that follow.
    FileSizeLimit limit(before.size() + 16);
    auto failed = save_enrollment(sample("keep", std::vector<float>(80, 0.123456789f)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, VoiceErrorKind::io);
    EXPECT_EQ(failed.error().display().rfind("io error: ", 0), 0u);
  }
  // The old bytes can only survive if the new text goes elsewhere first and takes the file's place
  // after it was written in full.
  EXPECT_EQ(kiv::testing::slurp(dir / "keep.toml"), before);
  EXPECT_EQ(load_enrollment(dir / "keep.toml").value(), first);
  auto listed = list_enrollment_summaries();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1u);  // no temporary left to list
}

}  // namespace
}  // namespace kiv::voice
