// Model file names, the model directory and the download of a missing model: through the fake
// HTTP kit on 127.0.0.1, with HOME in a temporary directory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/fake_hub.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {
namespace model_files_test {

namespace fs = std::filesystem;
using kiv::testing::ScriptedReply;

// Tests how a model name becomes a file path, a refusal or a download. The fixture points HOME at
// a temporary directory and the model base at a local scripted server, so a test queues replies,
// calls the whisper functions and then checks the returned path or error text, the files on disk
// and the requests the server saw. Replies must be queued before the call that consumes them. The
// concurrency test also starts this binary again, and the last test is the body of that second
// process.
class ModelFilesTest : public ::testing::Test {
 protected:
  ModelFilesTest() : env({"WHISPER_N_THREADS", "KIV_HUB_STALL_TIMEOUT_MS", "KIV_HUB_MIN_RATE_BYTES", "KIV_HUB_MIN_RATE_WINDOW_MS"}) {
    // Both values come from `home` and `server`, which are declared before `env` and so already
    // exist when this body runs.
    env.set("HOME", home.path().string());
    // The base is set with a trailing slash, while the settings test expects it back without one,
    // so the fixture also covers that trimming.
    env.set("KIV_WHISPER_MODEL_BASE", server.url("/models") + "/");
  }
  fs::path model_dir() const { return home.path() / ".wemtu" / "whisper"; }

  // Members are destroyed in reverse order: `env` goes first, then the server, then the directory.
  // Keep `env` last, because its values refer to the other two.
  kiv::testing::TempDir home;
  kiv::testing::FakeHttpServer server;
  kiv::testing::ScopedEnv env;
};

// Turns a throwing call into a comparable string. Only WhisperError is caught; another exception
// type escapes and fails the test, so a match also proves the type.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WhisperError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ModelFilesTest, NamesMapToFilesAndStagingFiles) {
  EXPECT_EQ(whisper_model_path("base"), model_dir() / "ggml-base.bin");
  EXPECT_EQ(whisper_model_path("large-v3-turbo-q5_0").filename(), "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(whisper_model_path("tiny.en").filename(), "ggml-tiny.en.bin");

  // The 404 queued behind the good reply would make a second fetch fail, and the request count at
  // the end confirms there was only one.
  server.enqueue("/models/ggml-base.bin", ScriptedReply::text(200, "model bytes"));
  server.enqueue("/models/ggml-base.bin", ScriptedReply{.status = 404});
  // A staging file left by a failed earlier download is truncated, then renamed into place.
  std::ofstream(model_dir() / "ggml-base.bin.partial") << "left over from an earlier attempt, longer";
  download_whisper_model("base", model_dir() / "ggml-base.bin");
  // The leftover text is 41 bytes and the new body 11, so writing over it without truncation would
  // leave 30 old bytes at the end and break this comparison.
  EXPECT_EQ(kiv::testing::slurp(model_dir() / "ggml-base.bin"), "model bytes");
  EXPECT_FALSE(fs::exists(model_dir() / "ggml-base.bin.partial"));
  ASSERT_EQ(server.requests_for("/models/ggml-base.bin").size(), 1u);
}

TEST_F(ModelFilesTest, NamesThatReachOtherFilesOrAddressesAreRefusedBeforeAnything) {
  // The explicit length 5 keeps the bytes after the embedded NUL; built from the plain literal,
  // the string would be "nul", which has only allowed characters. "a..b" has no separator and is
  // still refused, since ".." is not accepted anywhere in a name.
  const std::vector<std::string> names = {"", "..", "../base", "a/b", "/etc/passwd", "base?x=1", "base#frag", "a..b",
                                 "with space", "caf\xc3\xa9", std::string("nul\0x", 5), "back\\slash", "%2e%2e"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = error_of([&] { ensure_whisper_model(name); });
    EXPECT_TRUE(text.starts_with("whisper: invalid model name")) << text;
    // The existence check answers false for a bad name instead of throwing, unlike ensure and
    // load.
    EXPECT_FALSE(whisper_model_exists(name));
    EXPECT_THROW(load_whisper_model(name, "auto"), WhisperError);
  }
  // Checked after the whole loop, so one name that got as far as creating the directory or sending
  // a request fails the test.
  EXPECT_FALSE(fs::exists(home.path() / ".wemtu"));
  EXPECT_TRUE(server.requests().empty());
}

// A long name is quoted by its start and its length, in the refusal and in the path it names.
TEST_F(ModelFilesTest, LongNamesAreQuotedByAnExcerpt) {
  // '?' is not an allowed character, so this name fails validation; the error must stay short
  // although the name has 2,000,000 bytes.
  const std::string text = error_of([&] { ensure_whisper_model(std::string(2'000'000, '?')); });
  EXPECT_EQ(text, "whisper: invalid model name \"" + std::string(200, '?') +
                      "\" (first 200 of 2000000 bytes): use ASCII letters, digits, '.', '_' and '-' only, "
                      "without \"..\"");
  // 'n' is allowed, so this name passes validation and fails later, when the system refuses to
  // open a lock file whose name is 2,000,014 bytes long.
  const std::string lock = error_of([&] { ensure_whisper_model(std::string(2'000'000, 'n')); });
  const std::string path = (model_dir() / ("ggml-" + std::string(2'000'000, 'n') + ".bin.lock")).string();
  // The path appears twice in the message, once unquoted after "lock" and once in quotes, and is
  // cut to 200 bytes both times. The size reported is that of the full path, directory included.
  const std::string shown = path.substr(0, 200) + " (first 200 of " + std::to_string(path.size()) + " bytes)";
  EXPECT_EQ(lock, "whisper io lock " + shown + ": failed to open lock file '" + path.substr(0, 200) +
                      "' (first 200 of " + std::to_string(path.size()) + " bytes): File name too long");
  // The lock is taken before the download, so a lock that cannot be opened means no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelFilesTest, ExistenceCheckCreatesNothingAndEnsureCreatesTheDirectory) {
  EXPECT_FALSE(whisper_model_exists("base"));
  EXPECT_FALSE(fs::exists(home.path() / ".wemtu"));
  fs::create_directories(model_dir());
  std::ofstream(model_dir() / "ggml-base.bin") << "x";  // any content counts as present
  EXPECT_TRUE(whisper_model_exists("base"));
  // Removing the whole tree makes the following ensure call start without a directory, so it has
  // to create it.
  fs::remove_all(home.path() / ".wemtu");

  server.enqueue("/models/ggml-tiny.bin", ScriptedReply::text(200, "tiny"));
  EXPECT_EQ(ensure_whisper_model("tiny"), model_dir() / "ggml-tiny.bin");
  EXPECT_TRUE(whisper_model_exists("tiny"));
  // Present now: no second request.
  EXPECT_EQ(ensure_whisper_model("tiny"), model_dir() / "ggml-tiny.bin");
  EXPECT_EQ(server.requests_for("/models/ggml-tiny.bin").size(), 1u);
}

TEST_F(ModelFilesTest, UnknownHomeDirectory) {
  env.unset("HOME");
  // Without a home directory the existence check still answers false, while the two calls that
  // need a path throw.
  EXPECT_FALSE(whisper_model_exists("base"));
  EXPECT_EQ(error_of([] { whisper_model_dir(); }), "whisper: no home dir");
  EXPECT_EQ(error_of([] { ensure_whisper_model("base"); }), "whisper: no home dir");
}

TEST_F(ModelFilesTest, FailedDownloadsInstallNothing) {
  const std::string address = server.url("/models") + "/ggml-base.bin";
  struct Case {
    const char* label;
    ScriptedReply reply;
    // An ending of ": " marks a prefix, because the rest is transport error text that the test
    // does not fix. Other values must equal the whole message.
    std::string expected_prefix;
  };
  // The expected message ends in "404 Not Found", so it carries the status reason and not this
  // body text.
  ScriptedReply not_found = ScriptedReply::text(404, "Entry not found");
  ScriptedReply cut = ScriptedReply::text(200, std::string(64 * 1024, 'w'));
  // The connection closes before the 64 KiB body is complete, so a good status alone must not get
  // the file installed.
  cut.drop_mid_body = true;
  ScriptedReply server_error{.status = 503, .reason = "Busy"};
  ScriptedReply dropped{.drop = true};
  const Case cases[] = {
      {"404", not_found, "whisper model download " + address + " returned 404 Not Found"},
      {"503 with its own reason", server_error, "whisper model download " + address + " returned 503 Busy"},
      {"body cut short", cut, "whisper model download " + address + ": "},
      {"connection dropped", dropped, "whisper model download " + address + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without the directory, so files from the previous round cannot affect the
    // checks below.
    fs::remove_all(model_dir());
    server.enqueue("/models/ggml-base.bin", c.reply);
    const std::string text = error_of([] { ensure_whisper_model("base"); });
    if (c.expected_prefix.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    } else {
      EXPECT_EQ(text, c.expected_prefix);
    }
    EXPECT_FALSE(fs::exists(model_dir() / "ggml-base.bin"));
    EXPECT_FALSE(whisper_model_exists("base"));
    EXPECT_FALSE(fs::exists(model_dir() / "ggml-base.bin.partial"));
  }
}

TEST_F(ModelFilesTest, AStalledDownloadEndsAtTheHubStallLimit) {
  // The answer's head arrives (and, in the second case, the first bytes of the body), then
  // nothing: the hub's stall limit ends the download long before the limit of the whole call.
  using namespace std::chrono_literals;
  // Must be set before the download starts; 300 ms keeps both rounds short.
  env.set("KIV_HUB_STALL_TIMEOUT_MS", "300");
  const std::string address = server.url("/models") + "/ggml-base.bin";
  for (const bool first_bytes : {false, true}) {
    SCOPED_TRACE(first_bytes ? "after the first bytes" : "after the head");
    ScriptedReply stalled = ScriptedReply::text(200, "");
    if (first_bytes) stalled.chunks.push_back({0ms, std::string(4096, 'w')});
    // The pending chunk keeps the response unfinished for 60 s, so a client that simply waited
    // would miss the 10 s bound below.
    stalled.chunks.push_back({60s, "late"});
    server.enqueue("/models/ggml-base.bin", stalled);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = error_of([] { ensure_whisper_model("base"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(text.starts_with("whisper model download " + address + ": ")) << text;
    EXPECT_NE(text.find("operation timed out"), std::string::npos) << text;
    EXPECT_FALSE(whisper_model_exists("base"));
  }
}

TEST_F(ModelFilesTest, ADownloadDrippingBelowTheMinimumRateEnds) {
  // One byte every 20 ms never trips the stall limit; the minimum rate ends the download.
  using namespace std::chrono_literals;
  // At one byte per 20 ms about 15 bytes arrive in a 300 ms window, well under the 100 required.
  env.set("KIV_HUB_MIN_RATE_BYTES", "100");
  env.set("KIV_HUB_MIN_RATE_WINDOW_MS", "300");
  ScriptedReply drip = ScriptedReply::text(200, "");
  for (int i = 0; i < 300; ++i) drip.chunks.push_back({20ms, "w"});
  server.enqueue("/models/ggml-base.bin", drip);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = error_of([] { ensure_whisper_model("base"); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the drip lasts 6 s
  EXPECT_NE(text.find("the body arrived slower than 100 bytes per 300 ms"), std::string::npos) << text;
  EXPECT_FALSE(whisper_model_exists("base"));
  EXPECT_FALSE(fs::exists(model_dir() / "ggml-base.bin.partial"));
}

TEST_F(ModelFilesTest, TheDownloadBaseIsASettingWithAnHttpsDefault) {
  // The fixture set this address with a slash at the end; it is returned without it.
  EXPECT_EQ(whisper_model_base(), server.url("/models"));
  env.unset("KIV_WHISPER_MODEL_BASE");
  EXPECT_EQ(whisper_model_base(), kDefaultModelBase);
  EXPECT_TRUE(whisper_model_base().starts_with("https://"));
}

TEST_F(ModelFilesTest, TheFakeHubServesModelsFromItsRepository) {
  kiv::testing::FakeHub hub(server);
  hub.add_file("ggerganov/whisper.cpp", "ggml-small.bin", std::string(300 * 1024, 's'));
  // Replaces the fixture's base with the hub's repository path, to which the file name
  // "ggml-small.bin" is appended.
  env.set("KIV_WHISPER_MODEL_BASE", server.url("/ggerganov/whisper.cpp/resolve/main"));
  const fs::path path = ensure_whisper_model("small");
  EXPECT_EQ(fs::file_size(path), 300u * 1024u);
  EXPECT_EQ(hub.downloads("ggerganov/whisper.cpp", "ggml-small.bin"), 1u);
}

// Four threads of this process and a second process ask for one missing model at once: the
// server, slow to answer, sees one request, and every caller finds the whole file.
TEST_F(ModelFilesTest, ConcurrentFirstUsesDownloadOnce) {
  const std::string body(512 * 1024, 'm');
  ScriptedReply slow = ScriptedReply::text(200, body);
  // The delay holds the first download open long enough for the other callers to arrive while the
  // file is still missing.
  slow.head_delay = std::chrono::milliseconds(400);
  // A repeated reply would also serve an extra request, so a duplicate download shows up in the
  // request count and not as an error in some caller.
  slow.repeat = true;
  server.enqueue("/models/ggml-base.bin", slow);

  // The second process is this test binary, running the test below.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=ModelFilesSecondProcess.AsksForTheModel"};
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn; the
  // list must end with a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Set before the spawn because the child receives a copy of `environ`, including HOME and the
  // model base, and so uses the same directory and server. It is unset again before the threads
  // start, as changing the environment while other threads read it is a data race.
  env.set("KIV_WHISPER_SECOND_PROCESS", std::to_string(body.size()));
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
  env.unset("KIV_WHISPER_SECOND_PROCESS");
  std::vector<std::jthread> threads;
  // Sized up front: each thread writes only its own element, so no lock is needed and nothing is
  // reallocated.
  std::vector<std::string> outcomes(4);
  for (std::size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        outcomes[i] = kiv::testing::slurp(ensure_whisper_model("base")) == body ? "whole" : "mixed";
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so it is kept as the
        // outcome and shown by the check below.
        outcomes[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failed expectation in the child gives a nonzero exit status, which is how its result gets
  // back here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const std::string& o : outcomes) EXPECT_EQ(o, "whole");
  EXPECT_EQ(server.requests_for("/models/ggml-base.bin").size(), 1u);
  EXPECT_FALSE(fs::exists(model_dir() / "ggml-base.bin.partial"));
}

// The second process of ConcurrentFirstUsesDownloadOnce (skipped when run on its own).
TEST(ModelFilesSecondProcess, AsksForTheModel) {
  // Holds the expected size in decimal, 524288 for the 512 KiB body. If it is absent the test is
  // skipped, so a normal run of the whole binary does not need a server for it.
  const char* expected = std::getenv("KIV_WHISPER_SECOND_PROCESS");
  if (expected == nullptr) GTEST_SKIP() << "runs only as the second process of ConcurrentFirstUsesDownloadOnce";
  const fs::path path = ensure_whisper_model("base");
  EXPECT_EQ(std::to_string(fs::file_size(path)), expected);
}

}  // namespace
}  // namespace kiv::whisper
