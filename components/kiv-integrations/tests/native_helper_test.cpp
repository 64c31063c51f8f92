#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kiv/base/diag_capture.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/integrations/helpers/swift_sources.hpp"
#include "kiv/testing/swift_stand_ins.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::integrations {
namespace native_helper_test {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::SwiftStandIns;

// Entries of the cache directory other than finished helpers' files.
std::vector<std::string> build_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A leading dot marks work in progress: builds happen in directories named ".build-...", while
    // finished entries carry the helper's plain name.
    if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
  }
  return out;
}

// Turns a logged JSON array of strings into a vector, so a whole argument list can be compared at
// once, order and length included.
std::vector<std::string> texts(const Value& array) {
  std::vector<std::string> out;
  for (const Value& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// Walks down the three places a cache can live by removing one variable at a time: the explicit
// setting, then the folder under HOME, then a per-user directory under TMPDIR.
TEST(HelperCache, DirectoryFromSettingHomeOrPrivateFallback) {
  SwiftStandIns tools;
  kiv::testing::TempDir home;
  const std::string tag = eventkit_helper_tag(EVENTKIT_HELPER_SWIFT);

  IntegrationResult<fs::path> from_setting = ensure_native_helper();
  ASSERT_TRUE(from_setting.ok()) << from_setting.error().text();
  EXPECT_EQ(from_setting.value(),
            fs::path(tools.cache()) / "KIV Contacts Helper v4.app" / "Contents" / "MacOS" / "KIV Contacts Helper");

  // The setting has to be gone before HOME can decide the location.
  tools.env().unset("KIV_NATIVE_HELPER_DIR");
  tools.env().set("HOME", home.path().string());
  IntegrationResult<fs::path> from_home = ensure_eventkit_helper();
  ASSERT_TRUE(from_home.ok()) << from_home.error().text();
  EXPECT_EQ(from_home.value(), home.path() / "Library" / "Application Support" / "KIV" / "NativeHelpers" /
                                   ("KIV EventKit Helper " + tag + ".app") / "Contents" / "MacOS" /
                                   "KIV EventKit Helper");

  tools.env().unset("HOME");
  tools.env().set("TMPDIR", home.path().string());
  IntegrationResult<fs::path> fallback = ensure_native_helper();
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  const fs::path private_dir = home.path() / ("kiv-native-helpers-" + std::to_string(::geteuid()));
  // Four steps up from the executable pass MacOS, Contents and the .app bundle and end at the
  // cache directory itself.
  EXPECT_EQ(fallback.value().parent_path().parent_path().parent_path().parent_path(), private_dir);
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HelperCache, TagsFollowTheSourceText) {
  SwiftStandIns tools;
  const std::string tag = eventkit_helper_tag(EVENTKIT_HELPER_SWIFT);
  // A tag is "v6-" followed by 16 lowercase hexadecimal digits, 19 characters in all. The digit
  // search below starts at index 3 because "v" and "-" are not hexadecimal.
  ASSERT_EQ(tag.size(), 3u + 16u);
  EXPECT_EQ(tag.substr(0, 3), "v6-");
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(eventkit_helper().tag, tag);
  EXPECT_EQ(contacts_helper().tag, "v4");

  ASSERT_TRUE(ensure_eventkit_helper().ok());
  HelperDefinition changed = eventkit_helper();
  std::string source(changed.source);
  // Changes one byte and keeps the length, so a tag that depended on the size alone would not
  // differ. Choosing between newline and space guarantees a real change whatever the last
  // character is.
  source.back() = source.back() == '\n' ? ' ' : '\n';
  changed.source = source;
  // Assigning the source does not touch the tag, so it is computed again here; with the old tag
  // the lookup would find the bundle already built.
  changed.tag = eventkit_helper_tag(source);
  ASSERT_NE(changed.tag, tag);
  IntegrationResult<fs::path> rebuilt = ensure_helper(changed);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();

  // The old bundle stays beside the new one; each was compiled once, from its own text.
  EXPECT_TRUE(fs::exists(helper_paths(eventkit_helper(), tools.cache()).executable));
  EXPECT_TRUE(fs::exists(helper_paths(changed, tools.cache()).executable));
  const auto compiles = tools.log("SWIFTC");
  ASSERT_EQ(compiles.size(), 2u);
  EXPECT_EQ(compiles[0]["source_text"].as_string(), std::string(EVENTKIT_HELPER_SWIFT));
  EXPECT_EQ(compiles[1]["source_text"].as_string(), source);
}

TEST(HelperCache, BuildsPrivatelyWithExactArgumentsThenReuses) {
  SwiftStandIns tools;
  // Fixes the location of the module caches so the logged environment can be compared with literal
  // paths. The helper cache stays where the fixture put it.
  tools.env().set("TMPDIR", "/var/kiv-tmp");
  const HelperDefinition helper = eventkit_helper();
  IntegrationResult<fs::path> built = ensure_eventkit_helper();
  ASSERT_TRUE(built.ok()) << built.error().text();
  const HelperPaths final_paths = helper_paths(helper, tools.cache());
  EXPECT_EQ(built.value(), final_paths.executable);

  const auto compiles = tools.log("SWIFTC");
  ASSERT_EQ(compiles.size(), 1u);
  const std::vector<std::string> argv = texts(compiles[0]["argv"]);
  // Stops the test before argv[0] is read from an empty list. The log leaves out the program name,
  // so argv[0] is the source path, and its parent is the build directory.
  ASSERT_EQ(argv.size(), 11u);
  // Built in a private directory beside the cache, under the final names.
  const fs::path build_dir = fs::path(argv[0]).parent_path();
  EXPECT_EQ(build_dir.parent_path(), fs::path(tools.cache()));
  EXPECT_TRUE(build_dir.filename().string().starts_with(".build-"));
  const HelperPaths private_paths = helper_paths(helper, build_dir);
  // Each linker word needs its own -Xlinker, as the compiler driver forwards one argument at a
  // time. Together they embed the property list in the executable's __TEXT,__info_plist section.
  EXPECT_EQ(argv, (std::vector<std::string>{private_paths.source.string(), "-o", private_paths.executable.string(),
                                            "-Xlinker", "-sectcreate", "-Xlinker", "__TEXT", "-Xlinker",
                                            "__info_plist", "-Xlinker", private_paths.info_plist.string()}));
  EXPECT_EQ(compiles[0]["env"], Value::object({{"SWIFT_MODULE_CACHE_PATH", "/var/kiv-tmp/kiv-swift-module-cache"},
                                               {"CLANG_MODULE_CACHE_PATH", "/var/kiv-tmp/kiv-clang-module-cache"}}));

  const auto signs = tools.log("CODESIGN");
  ASSERT_EQ(signs.size(), 1u);
  // The identity "-" asks for an ad hoc signature, which needs no certificate. Paths still point
  // into the build directory, so signing comes before the bundle is moved to its final name.
  EXPECT_EQ(texts(signs[0]["argv"]),
            (std::vector<std::string>{"--force", "--sign", "-", "--entitlements", private_paths.entitlements.string(),
                                      private_paths.bundle.string()}));
  // What the bundle held when it was signed: the property list and executable must already be in
  // place, because the signature covers them. The source and entitlements files stay outside the
  // bundle.
  EXPECT_EQ(texts(signs[0]["bundle_files"]),
            (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/KIV EventKit Helper"}));

  // Renamed in whole; the private directory is gone.
  EXPECT_EQ(kiv::testing::slurp(final_paths.source), std::string(EVENTKIT_HELPER_SWIFT));
  EXPECT_EQ(kiv::testing::slurp(final_paths.info_plist),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>CFBundleIdentifier</key>\n  <string>dev.kiv.desktop.eventkit-helper</string>\n"
            "  <key>CFBundleExecutable</key>\n  <string>KIV EventKit Helper</string>\n"
            "  <key>CFBundleName</key>\n  <string>KIV EventKit Helper</string>\n"
            "  <key>CFBundlePackageType</key>\n  <string>APPL</string>\n"
            "  <key>CFBundleShortVersionString</key>\n  <string>0.9.0</string>\n"
            "  <key>CFBundleVersion</key>\n  <string>1</string>\n"
            "  <key>NSCalendarsUsageDescription</key>\n"
            "  <string>KIV reads calendars when an agent uses the calendar capability.</string>\n"
            "  <key>NSCalendarsFullAccessUsageDescription</key>\n"
            "  <string>KIV reads calendars when an agent uses the calendar capability.</string>\n"
            "</dict>\n</plist>\n");
  EXPECT_EQ(kiv::testing::slurp(final_paths.entitlements),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>com.apple.security.personal-information.calendars</key>\n  <true/>\n"
            "</dict>\n</plist>\n");
  EXPECT_TRUE(build_leftovers(tools.cache()).empty());

  // Found in the cache: nothing is built again.
  ASSERT_TRUE(ensure_eventkit_helper().ok());
  // The logs add up over the whole test, so a count still at one proves that the second call
  // started neither tool.
  EXPECT_EQ(tools.log("SWIFTC").size(), 1u);
  EXPECT_EQ(tools.log("CODESIGN").size(), 1u);
}

TEST(HelperCache, BuildFailuresLeaveNothingToRun) {
  // Each row breaks one step in one way: a tool path that does not exist, so the start fails, or a
  // tool that runs and exits with a nonzero status. The two give differently worded errors.
  const struct {
    const char* variable;
    const char* value;
    const char* text;
  } cases[] = {
      {"KIV_SWIFTC_BIN", "/nonexistent/swiftc", "integration backend error: swiftc: No such file or directory (os error 2)"},
      {"KIV_SWIFTC_EXIT", "3", "integration backend error: contacts helper compile failed with status exit status: 3"},
      {"KIV_CODESIGN_BIN", "/nonexistent/codesign",
       "integration backend error: codesign: No such file or directory (os error 2)"},
      {"KIV_CODESIGN_EXIT", "1", "integration backend error: contacts helper codesign failed with status exit status: 1"},
  };
  for (const auto& c : cases) {
    SwiftStandIns tools;
    tools.env().set(c.variable, c.value);
    // The second attempt must fail with the same text, which shows that the first left nothing
    // behind that passes for a finished helper.
    for (int attempt = 0; attempt < 2; ++attempt) {
      IntegrationResult<fs::path> built = ensure_native_helper();
      ASSERT_FALSE(built.ok()) << c.variable;
      EXPECT_EQ(built.error().text(), c.text);
      EXPECT_EQ(built.error().kind, IntegrationError::Kind::backend);
    }
    // Nothing to run is left, so the next call builds again instead of running a half-made helper.
    EXPECT_FALSE(fs::exists(helper_paths(contacts_helper(), tools.cache()).bundle)) << c.variable;
    EXPECT_TRUE(build_leftovers(tools.cache()).empty()) << c.variable;
    tools.env().unset(c.variable);
    tools.env().set("KIV_SWIFTC_BIN", kiv::testing::stand_ins_dir() + "/swiftc");
    tools.env().set("KIV_CODESIGN_BIN", kiv::testing::stand_ins_dir() + "/codesign");
    EXPECT_TRUE(ensure_native_helper().ok()) << c.variable;
  }
}

TEST(HelperCache, BuildToolOutputGoesToAWarningNotTheHostStreams) {
  SwiftStandIns tools;
  tools.env().set("KIV_SWIFTC_STDOUT", "compiled 1 file\n");
  tools.env().set("KIV_SWIFTC_STDERR", "warning: unused variable\n");
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scoped(capture);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  IntegrationResult<fs::path> built = ensure_native_helper();
  // Both captures are ended before the first ASSERT, which returns from the test on failure and
  // would otherwise leave the streams redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.ok()) << built.error().text();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Without this flag the test would pass when no matching event arrived, since the loop's checks
  // would not run.
  bool seen = false;
  for (const auto& event : capture->events()) {
    if (event.target != "kiv_integrations::helpers") continue;
    EXPECT_EQ(event.level, kiv::base::diag::Level::warn);
    EXPECT_EQ(event.field_text("tool"), "swiftc");
    EXPECT_EQ(event.field_text("stdout"), "compiled 1 file\n");
    EXPECT_EQ(event.field_text("stderr"), "warning: unused variable\n");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(HelperCache, ConcurrentFirstCallsBothGetAWorkingHelper) {
  SwiftStandIns tools;
  // Slows the compile so that the second thread is likely to arrive while the first is still
  // building.
  tools.env().set("KIV_SWIFTC_DELAY_MS", "300");
  tools.helper_fixture(kiv::json::parse(R"({"containers": {"stdout": "{\"available\":true,\"backend\":\"contacts_framework\",\"containers\":[]}"}})"));
  // Each thread fills its own optional, and the main thread reads them after both joins, so no
  // lock is needed.
  std::optional<IntegrationResult<ContainerListing>> a, b;
  std::jthread first([&] { a.emplace(run_helper_json<ContainerListing>(contacts_helper(), {"containers"})); });
  std::jthread second([&] { b.emplace(run_helper_json<ContainerListing>(contacts_helper(), {"containers"})); });
  first.join();
  second.join();
  ASSERT_TRUE(a->ok()) << a->error().text();
  ASSERT_TRUE(b->ok()) << b->error().text();
  EXPECT_TRUE(a->value().available);
  EXPECT_TRUE(build_leftovers(tools.cache()).empty());
  // Both calls ran the helper. The number of compiles is left unchecked, so the test allows either
  // one shared build or two separate ones.
  EXPECT_EQ(tools.log("HELPER").size(), 2u);
}

TEST(HelperCache, UnsafeDirectoryRefused) {
  SwiftStandIns tools;
  kiv::testing::TempDir shared;
  // Gives write permission to group and others, which is the condition the refusal names.
  fs::permissions(shared.path(), fs::perms::all);
  tools.env().set("KIV_NATIVE_HELPER_DIR", shared.path().string());
  IntegrationResult<fs::path> built = ensure_native_helper();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text(),
            "integration backend error: helper cache: " + shared.path().string() + " is writable by other users");

  kiv::testing::TempDir file_dir;
  const std::string file = file_dir.write("plain", "x");
  tools.env().set("KIV_NATIVE_HELPER_DIR", file);
  built = ensure_native_helper();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text(), "integration backend error: helper cache: " + file + " is not a directory");

  // Giving a directory to another user normally takes root, so this part is skipped for ordinary
  // accounts.
  if (::geteuid() == 0) {
    kiv::testing::TempDir foreign;
    ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
    tools.env().set("KIV_NATIVE_HELPER_DIR", foreign.path().string());
    built = ensure_native_helper();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(),
              "integration backend error: helper cache: " + foreign.path().string() + " is not owned by this user");
  }
  // Covers all the refusals above: the directory is checked before the compiler is started.
  EXPECT_TRUE(tools.log("SWIFTC").empty());
}

TEST(HelperRun, ArgumentsEnvironmentAndFailureTexts) {
  SwiftStandIns tools;
  tools.env().set("TMPDIR", "/var/kiv-tmp");
  // In the first row the error text is trimmed at both ends while the inner newline and space
  // survive, and U+00FF arrives as the UTF-8 bytes C3 BF. In the second, death by signal fails the
  // call despite readable output, and empty stderr leaves nothing after the colon. In the last,
  // the JSON ends at column 54 and a space follows, so the stray x is reported at column 56.
  const struct {
    Value answer;
    const char* text;
  } cases[] = {
      {kiv::json::parse(R"({"stderr": "  boom\n second \u00ff \n\n", "exit": 2})"),
       "integration backend error: eventkit swift failed: boom\n second \xC3\xBF"},
      {kiv::json::parse(R"({"stdout": "{\"available\":true}", "signal": 9})"),
       "integration backend error: eventkit swift failed: "},
      {kiv::json::parse(R"({"stdout": ""})"),
       "integration backend error: eventkit json: EOF while parsing a value at line 1 column 0"},
      {kiv::json::parse(R"({"stdout": "{\"available\":true,\"backend\":\"eventkit\",\"calendars\":[]} x"})"),
       "integration backend error: eventkit json: trailing characters at line 1 column 56"},
  };
  for (const auto& c : cases) {
    tools.helper_fixture(Value::object({{"calendars", c.answer}}));
    IntegrationResult<CalendarListing> read = run_helper_json<CalendarListing>(eventkit_helper(), {"calendars"});
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().text(), c.text);
  }
  const auto runs = tools.log("HELPER");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["helper"], Value("KIV EventKit Helper"));
  EXPECT_EQ(runs[0]["argv"], kiv::json::parse(R"(["calendars"])"));
  // The module cache variable is passed when a helper runs, not just when it is compiled.
  EXPECT_EQ(runs[0]["env"]["SWIFT_MODULE_CACHE_PATH"], Value("/var/kiv-tmp/kiv-swift-module-cache"));
}

// The natural-language helper asks for no permission and takes its text on standard input.
TEST(HelperRun, NaturalLanguageHelperReadsItsTextOnStandardInput) {
  SwiftStandIns tools;
  const HelperDefinition helper = nlp_helper();
  EXPECT_EQ(helper.tag, nlp_helper_tag(NLP_HELPER_SWIFT));
  EXPECT_TRUE(helper.tag.starts_with("v1-"));
  // With no permission to ask for, the entitlements are still written as a valid property list,
  // with an empty dictionary.
  EXPECT_EQ(helper_entitlements(helper).find("<key>"), std::string::npos);
  EXPECT_NE(helper_entitlements(helper).find("<dict>\n</dict>"), std::string::npos);
  EXPECT_EQ(helper_info_plist(helper).find("UsageDescription"), std::string::npos);

  tools.helper_fixture(Value::object({{"tokenize", Value::object({{"stdout", R"({"ranges":[[0,4]]})"}})}}));
  // Accented letters, quotes, something that looks like an option and a final newline would show
  // any re-encoding, quoting or trimming on the way to the helper.
  const std::string text = "Caf\u00e9 \"-n\" Oslo\n";
  IntegrationResult<std::string> out = run_helper(helper, {"tokenize"}, nullptr, text);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // run_helper hands back the output as plain text; run_helper_json is the one that reads it into
  // a record.
  EXPECT_EQ(out.value(), R"({"ranges":[[0,4]]})");
  ASSERT_TRUE(run_helper(contacts_helper(), {"containers"}).ok());
  const auto runs = tools.log("HELPER");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["helper"], Value("KIV NaturalLanguage Helper"));
  EXPECT_EQ(runs[0]["argv"], kiv::json::parse(R"(["tokenize"])"));
  EXPECT_EQ(runs[0]["stdin"], Value(text));
  EXPECT_EQ(runs[1]["stdin"], Value(""));  // the others read the null device
}

TEST(HelperRun, WhateverSitsAtTheExecutablePathRuns) {
  SwiftStandIns other;
  const HelperPaths paths = helper_paths(contacts_helper(), other.cache());
  fs::create_directories(paths.executable.parent_path());
  // The temporary stream closes at the end of the statement, leaving an empty file without execute
  // permission, so starting it must fail.
  std::ofstream(paths.executable) << "";
  IntegrationResult<std::string> out = run_helper(contacts_helper(), {"containers"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().text().starts_with("integration backend error: swift: ")) << out.error().text();
  // A file at the executable path counts as a finished helper, and no compile follows. This is why
  // builds take place in a separate directory and reach the final name only when complete.
  EXPECT_TRUE(other.log("SWIFTC").empty());
}

TEST(HelperRun, ExitStatusTexts) {
  // The first argument is the exit code and the second the signal number; whichever is present
  // selects the wording.
  EXPECT_EQ(exit_status_text(0, std::nullopt), "exit status: 0");
  EXPECT_EQ(exit_status_text(127, std::nullopt), "exit status: 127");
  EXPECT_EQ(exit_status_text(std::nullopt, 9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(std::nullopt, 11), "signal: 11 (SIGSEGV)");
}

}  // namespace
}  // namespace kiv::integrations
