#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/runner/speech_runtime.hpp"
#include "kiv/testing/async.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace speech_runtime_test {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedHome;
using test::write_text;

// Turns a failure into its display text, so one comparison covers both that the call threw and
// what it said. A call that succeeds yields "(no error)", which matches no expected message.
// Exceptions of other types are not caught and fail the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const InferenceError& e) {
    return e.display();
  }
  return "(no error)";
}

// A complete runtime whose programs are the mlx-audio stand-in.
SpeechRuntime make_runtime(const fs::path& root) {
  // This derives paths without needing the directory to exist; the links below must use the same
  // three names under bin, or the returned runtime points at nothing.
  const SpeechRuntime rt = speech_runtime_command(root);
  test::link_stand_in(root / "bin", "python", "fake-python");
  test::link_stand_in(root / "bin", "mlx_audio.stt.generate", "mlx_audio");
  test::link_stand_in(root / "bin", "mlx_audio.tts.generate", "mlx_audio");
  return rt;
}

TEST(SpeechSettings, RuntimeDirectoryAndPackageSettings) {
  ScopedHome home;
  {
    // A value of blanks counts as unset, so the default below the home directory applies.
    ScopedEnv dir("KIV_SPEECH_RUNTIME_DIR", "  ");
    EXPECT_EQ(speech_runtime_dir(), home / ".kiv/speech-runtime");
  }
  {
    ScopedEnv dir("KIV_SPEECH_RUNTIME_DIR", "/opt/speech");
    EXPECT_EQ(speech_runtime_dir(), fs::path("/opt/speech"));
  }
  {
    // Without HOME, USERPROFILE supplies the base of the same default path.
    ScopedEnv no_home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", "/users/me");
    EXPECT_EQ(speech_runtime_dir(), fs::path("/users/me/.kiv/speech-runtime"));
  }
  const SpeechRuntime rt = speech_runtime_command("/r");
  EXPECT_EQ(rt.python, fs::path("/r/bin/python"));
  EXPECT_EQ(rt.stt_program, fs::path("/r/bin/mlx_audio.stt.generate"));
  EXPECT_EQ(rt.tts_program, fs::path("/r/bin/mlx_audio.tts.generate"));
  EXPECT_EQ(speech_subcommand_module(rt, "tts.generate"), rt.tts_program);
  // The name must match in full: "tts" is refused although "tts.generate" is known.
  EXPECT_EQ(error_of([&] { speech_subcommand_module(rt, "tts"); }), "inference failed: unknown speech subcommand: tts");

  EXPECT_EQ(mlx_audio_spec(), "mlx-audio==0.4.2");
  EXPECT_EQ(spacy_model_spec("https://models.example/"),
            "en-core-web-sm @ https://models.example/en_core_web_sm-3.8.0/en_core_web_sm-3.8.0-py3-none-any.whl");
  ScopedEnv spec("KIV_SPEECH_RUNTIME_MLX_AUDIO_SPEC", "mlx-audio==9");
  EXPECT_EQ(mlx_audio_spec(), "mlx-audio==9");
  {
    ScopedEnv python("KIV_SPEECH_PYTHON", "/opt/py");
    EXPECT_EQ(find_speech_python(), "/opt/py");
  }
  // With no override and a PATH holding just the empty bin directory, the search finds no
  // interpreter and answers the bare version "3.12" instead of failing.
  ScopedEnv python("KIV_SPEECH_PYTHON", nullptr);
  ScopedEnv path("PATH", home.bin().c_str());
  EXPECT_EQ(find_speech_python(), "3.12");
  write_text(home.bin() / "python3.11", "");
  // Both names now exist, and 3.12 is preferred to 3.11. Empty files are enough to be found.
  write_text(home.bin() / "python3.12", "");
  EXPECT_EQ(find_speech_python(), "python3.12");
}

// The fallback is on by default, and just the listed "off" words disable it. Blanks and case are
// ignored, so " OFF " disables it, while an empty value leaves it on.
TEST(SpeechSettings, KokoroFallbackSwitch) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true}, {"", true}, {"1", true}, {"yes", true}, {" OFF ", false}, {"False", false}, {"0", false}};
  for (const auto& [value, enabled] : cases) {
    ScopedEnv fallback("KIV_SPEECH_KOKORO_FALLBACK", value);
    // Streaming a null char pointer is undefined behaviour, hence the substitute text for the
    // unset case.
    EXPECT_EQ(kokoro_fallback_enabled(), enabled) << (value ? value : "(unset)");
  }
}

TEST(SpeechSettings, LanguagesAndFormats) {
  // Kokoro takes one-letter codes. Names, two-letter codes and regional forms are accepted in
  // mixed case; a language outside the table, such as "de", gets "a", the same as no language.
  const std::vector<std::pair<std::optional<std::string>, std::string>> kokoro = {
      {std::nullopt, "a"}, {"JA", "j"},  {"mandarin", "z"}, {"zh-CN", "z"}, {"spanish", "e"},
      {"fr", "f"},         {"en-GB", "b"}, {"british english", "b"}, {"de", "a"}};
  for (const auto& [language, code] : kokoro) EXPECT_EQ(speech_language_or_default(language), code);
  // The two-letter form drops the region, so "en_US" becomes "en"; an empty or unsupported
  // language also becomes "en".
  const std::vector<std::pair<std::string, std::string>> two_letter = {
      {"EN", "en"}, {"en_US", "en"}, {"English", "en"}, {"japanese", "ja"}, {"chinese", "zh"},
      {"es", "es"}, {"French", "fr"}, {"", "en"},       {"de", "en"}};
  for (const auto& [language, code] : two_letter) EXPECT_EQ(normalize_tts_language(language), code) << language;
  // Each row holds the requested format, its media type and the output format asked of ElevenLabs.
  // The two need not agree: m4a keeps its own media type but asks for wav_44100, and the unknown
  // ogg falls back to WAV in both.
  const std::vector<std::vector<std::string>> formats = {
      {"FLAC", "audio/flac", "wav_44100"}, {"mp3", "audio/mpeg", "mp3_44100_128"}, {"pcm", "audio/L16", "pcm_16000"},
      {"m4a", "audio/mp4", "wav_44100"},   {"ogg", "audio/wav", "wav_44100"}};
  for (const auto& f : formats) {
    EXPECT_EQ(audio_mime_type(f[0]), f[1]);
    EXPECT_EQ(elevenlabs_output_format(f[0]), f[2]);
  }
  // The reverse mapping yields the encoding that really arrives, which may differ from the
  // requested one.
  EXPECT_EQ(elevenlabs_produced_format("mp3_44100_128"), "mp3");
  EXPECT_EQ(elevenlabs_produced_format("pcm_16000"), "pcm");
  EXPECT_EQ(elevenlabs_produced_format("wav_44100"), "wav");
}

TEST(SpeechFiles, SynthesizedAudioIsTheFirstMatchingFileInPathOrder) {
  test::TempDir dir;
  // An empty directory is an ordinary "nothing found"; a directory that does not exist is an
  // error, as the last check shows.
  EXPECT_EQ(find_synthesized_audio(dir.path()), std::nullopt);
  write_text(dir / "notes.txt", "");
  write_text(dir / "z.WAV", "");  // extensions match case-sensitively
  // The search descends into subdirectories and orders whole paths, so "b/clip.mp3" comes before
  // "c.flac" despite being nested.
  write_text(dir / "b/clip.mp3", "");
  write_text(dir / "c.flac", "");
  EXPECT_EQ(find_synthesized_audio(dir.path()), dir / "b/clip.mp3");
  // rfind with position 0 is a starts-with test; the remainder of the message comes from the
  // system.
  EXPECT_EQ(error_of([&] { find_synthesized_audio(dir / "never-created"); }).rfind("io error: ", 0), 0u);
}

TEST(SpeechFiles, ResultJsonPrefersTheJsonFileAndTakesAnEmptyText) {
  test::TempDir dir;
  const fs::path base = dir / "transcript";
  EXPECT_EQ(read_speech_result_json(base), std::nullopt);
  write_text(base, R"({"text":"bare"})");
  EXPECT_EQ(read_speech_result_json(base), "bare");
  // The .json file now exists beside the bare one and wins, even with an empty text: an empty
  // transcript is a result, not a missing one.
  write_text(dir / "transcript.json", R"({"text":""})");
  EXPECT_EQ(read_speech_result_json(base), "");
  // An unreadable .json file does not end the lookup; the bare file is used after all.
  write_text(dir / "transcript.json", "not json");
  EXPECT_EQ(read_speech_result_json(base), "bare");
  // List entries are joined with a space, and "Content" is accepted as a key besides "text".
  write_text(dir / "transcript.json", R"([{"text":"one"},{"Content":"two"}])");
  EXPECT_EQ(read_speech_result_json(base), "one two");
}

TEST(SpeechFiles, OutputPathsAreCopiedIntoFreshParents) {
  test::TempDir dir;
  write_text(dir / "produced.wav", "RIFF-bytes");
  // Neither "out" nor "out/deep" exists yet, so the copy has to create both.
  const fs::path dest = resolve_speech_output_path(dir / "produced.wav", (dir / "out/deep/a.wav").string(), "wav");
  EXPECT_EQ(dest, dir / "out/deep/a.wav");
  EXPECT_EQ(test::read_text(dest), "RIFF-bytes");
  write_text(dir / "produced.wav", "second");
  // Copying to an existing destination replaces its content, so a repeated request does not fail.
  resolve_speech_output_path(dir / "produced.wav", dest.string(), "wav");
  EXPECT_EQ(test::read_text(dest), "second");

  // Without a destination the file goes into a new directory, named "speech" plus the given
  // extension. The bytes are copied unchanged, although the source is called .wav.
  const fs::path fresh = resolve_speech_output_path(dir / "produced.wav", std::nullopt, "mp3");
  EXPECT_EQ(fresh.filename(), "speech.mp3");
  EXPECT_EQ(fresh.parent_path().filename().string().rfind("kiv-inference-audio-out-", 0), 0u);
  EXPECT_EQ(test::read_text(fresh), "second");
  // The new directory outlives the call and belongs to the caller, so the test removes it.
  fs::remove_all(fresh.parent_path());

  // A regular file where a directory is needed makes creating the parents fail.
  write_text(dir / "blocker", "");
  EXPECT_EQ(error_of([&] { ensure_parent_dir(dir / "blocker/x/y.wav"); }).rfind("io error: ", 0), 0u);
}

TEST(SpeechRuns, ExitCodesSignalsAndMissingPrograms) {
  test::TempDir dir;
  const SpeechRuntime rt = make_runtime(dir / "rt");
  {
    // The message joins the program path, the exit status and the program's standard error
    // verbatim, including its final newline.
    ScopedEnv code("FAKE_MLX_EXIT", "2");
    ScopedEnv err("FAKE_MLX_STDERR", "model load failed\n");
    EXPECT_EQ(error_of([&] { kiv::testing::run(run_speech_subcommand(rt, "tts.generate", {})); }),
              "inference failed: " + rt.tts_program.string() + " exited with exit status: 2: model load failed\n");
  }
  {
    // Death by signal is reported apart from an exit status. With nothing on standard error the
    // text simply ends after the colon.
    ScopedEnv sig("FAKE_MLX_SIGNAL", "9");
    EXPECT_EQ(error_of([&] { kiv::testing::run(run_speech_subcommand(rt, "stt.generate", {})); }),
              "inference failed: " + rt.stt_program.string() + " exited with signal: 9 (SIGKILL): ");
  }
  EXPECT_EQ(error_of([&] { kiv::testing::run(run_speech_subcommand(rt, "tts", {})); }),
            "inference failed: unknown speech subcommand: tts");
  {
    // Byte FF cannot occur in UTF-8, so the captured output must hold the replacement character
    // U+FFFD, encoded as EF BF BD, in its place.
    ScopedEnv out("FAKE_MLX_STDOUT", "out \xff text");
    const SpeechRunOutput output = kiv::testing::run(run_speech_subcommand_with_env(
        rt, "stt.generate", {"--model", "m"}, {{"MLX_DEVICE", "gpu"}, {"MLX_DEVICE", "cpu"}}));
    EXPECT_EQ(output.stdout_text, "out \xEF\xBF\xBD text");
  }
  // With its link gone the program cannot start, and the message carries the system's reason
  // instead of an exit status.
  fs::remove(rt.tts_program);
  EXPECT_EQ(error_of([&] { kiv::testing::run(run_speech_subcommand(rt, "tts.generate", {})); }),
            "inference failed: " + rt.tts_program.string() + ": No such file or directory");
  EXPECT_EQ(error_of([&] { kiv::testing::run(run_checked_command("definitely-not-a-program-kiv", {})); }),
            "inference failed: definitely-not-a-program-kiv: No such file or directory");
}

TEST(SpeechRuns, LaterEnvironmentPairsWin) {
  test::TempDir dir;
  const SpeechRuntime rt = make_runtime(dir / "rt");
  ScopedEnv log("FAKE_MLX_LOG", (dir / "mlx.log").c_str());
  kiv::testing::run(run_speech_subcommand_with_env(rt, "tts.generate", {"--output_path", (dir / "o").string()},
                                              {{"MLX_DEVICE", "gpu"}, {"MLX_DEVICE", "cpu"}}));
  EXPECT_EQ(test::json_lines(dir / "mlx.log").at(0)["env"]["MLX_DEVICE"], json::Value("cpu"));
}

// Points the runtime directory at a path that does not exist yet and fixes the interpreter name,
// so results do not depend on what is installed on the machine.
class SpeechRuntimeProvisioning : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and those below
  // build their paths from it.
  ScopedHome home;
  ScopedEnv dir{"KIV_SPEECH_RUNTIME_DIR", (home / "speech-rt").c_str()};
  ScopedEnv python{"KIV_SPEECH_PYTHON", "python-for-tests"};
  ScopedEnv log{"FAKE_UV_LOG", (home / "uv.log").c_str()};
  SpeechRuntimeCache cache;

  std::size_t uv_runs() { return test::json_lines(home / "uv.log").size(); }
};

TEST_F(SpeechRuntimeProvisioning, AnExistingRuntimeIsTakenWithoutUv) {
  // All programs are in place and no uv is linked, so an attempt to provision would fail here.
  const SpeechRuntime expected = make_runtime(home / "speech-rt");
  EXPECT_EQ(kiv::testing::run(ensure_speech_runtime(cache)), expected);
  EXPECT_EQ(cache.runtime, expected);
  EXPECT_EQ(uv_runs(), 0u);
}

TEST_F(SpeechRuntimeProvisioning, MissingUvFailsAndTheNextCallTriesAgainInFull) {
  // An existing directory does not make a runtime ready; the programs inside it decide.
  fs::create_directories(home / "speech-rt");
  EXPECT_EQ(error_of([&] { kiv::testing::run(ensure_speech_runtime(cache)); }),
            "inference failed: uv: No such file or directory");
  // A failed attempt must leave the cache empty, or the next call would hand out a runtime that
  // was never installed.
  EXPECT_FALSE(cache.runtime);

  test::link_stand_in(home.bin(), "uv", "uv");
  const SpeechRuntime rt = kiv::testing::run(ensure_speech_runtime(cache));
  EXPECT_TRUE(speech_runtime_ready(rt));
  const auto runs = test::json_lines(home / "uv.log");
  ASSERT_EQ(runs.size(), 2u);
  const std::string root = (home / "speech-rt").string();
  // The environment has to be created first, because the pip step is aimed at the bin/python
  // inside it.
  EXPECT_EQ(runs[0], json::Value::array({"venv", "--python", "python-for-tests", root}));
  EXPECT_EQ(runs[1], json::Value::array({"pip", "install", "--python", root + "/bin/python", "mlx-audio==0.4.2",
                                         "misaki[en]", spacy_model_spec()}));

  // Cached while ready; a deleted program makes the next call provision again.
  kiv::testing::run(ensure_speech_runtime(cache));
  EXPECT_EQ(uv_runs(), 2u);
  fs::remove(rt.tts_program);
  kiv::testing::run(ensure_speech_runtime(cache));
  // Two earlier runs plus a new venv and a new install make four: losing one program repeats both
  // steps.
  EXPECT_EQ(uv_runs(), 4u);
}

TEST_F(SpeechRuntimeProvisioning, FailedStepsAndAnIncompleteInstall) {
  test::link_stand_in(home.bin(), "uv", "uv");
  {
    // Fails the second step after the first has succeeded; uv's own standard error tells which one
    // it was.
    ScopedEnv fail("FAKE_UV_FAIL", "pip");
    EXPECT_EQ(error_of([&] { kiv::testing::run(ensure_speech_runtime(cache)); }),
              "inference failed: uv exited with exit status: 2: fake uv: pip failed\n");
  }
  {
    // Here uv reports success but installs nothing, so readiness has to be checked again after the
    // install.
    ScopedEnv skip("FAKE_UV_SKIP_INSTALL", "1");
    EXPECT_EQ(error_of([&] { kiv::testing::run(ensure_speech_runtime(cache)); }),
              "inference failed: managed speech runtime is not ready at " + (home / "speech-rt").string());
  }
  EXPECT_FALSE(cache.runtime);
  test::write_text(home / "blocked", "");
  // The runtime's parent is a regular file, so its directory cannot be created; this shows as an
  // io error rather than a uv failure.
  ScopedEnv blocked("KIV_SPEECH_RUNTIME_DIR", (home / "blocked/rt").c_str());
  EXPECT_EQ(error_of([&] { kiv::testing::run(ensure_speech_runtime(cache)); }).rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace kiv::inference
