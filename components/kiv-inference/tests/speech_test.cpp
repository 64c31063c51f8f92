#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/base/diag_capture.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/speech/speech.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace speech_test {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedHome;
using kiv::testing::ScriptedReply;

// Sets just the id, name and source; the other fields keep their defaults. The tests tell the
// first two apart: results report the name, while some refusals print the id.
ModelSchema model_with(std::string id, std::string name, ModelSource source) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.source = std::move(source);
  return m;
}
// The repository is what reaches the program as --model; the name is what the result reports.
ModelSchema mlx(std::string id, std::string name, std::string repo) {
  return model_with(std::move(id), std::move(name), MlxSource{std::move(repo), std::nullopt});
}
// This 6-bit repository is the one for which a failed run is retried with the bf16 build.
ModelSchema kokoro6() { return mlx("local/kokoro", "Kokoro-82M-6bit", "mlx-community/Kokoro-82M-6bit"); }
ModelSchema qwen_tts() { return mlx("local/qwen-tts", "Qwen3-TTS", "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit"); }
// The name doubles as the model id sent to the service. The key variable is specific to the tests,
// so a real key in the developer's environment is not picked up.
ModelSchema elevenlabs(const std::string& endpoint, const std::string& name = "eleven_flash_v2_5") {
  return model_with("elevenlabs/" + name, name,
                    ProprietarySource{"elevenlabs", endpoint, ApiKeyEnv{"KIV_TEST_ELEVENLABS_KEY"}, {}});
}

// Gives the display text of an InferenceError. Other exception types pass through and fail the
// test, so a match also proves that the error had the right type.
std::string what(const std::function<void()>& f) {
  try {
    f();
  } catch (const InferenceError& e) {
    return e.display();
  }
  return "(no error)";
}

class SpeechTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so home is usable here although it is declared
  // further down.
  SpeechTest() {
    // Must be the directory that rt_dir names below. With the three links in place the runtime
    // counts as ready, and no test here needs uv.
    rt_root = home / "rt";
    test::link_stand_in(rt_root / "bin", "python", "fake-python");
    test::link_stand_in(rt_root / "bin", "mlx_audio.stt.generate", "mlx_audio");
    test::link_stand_in(rt_root / "bin", "mlx_audio.tts.generate", "mlx_audio");
    // The list is read at the time of each call, so a test can assign new candidates between calls
    // without touching the services.
    services.select_candidates = [this](ModelCapability capability, const std::optional<std::string>& model) {
      asked.emplace_back(capability, model);
      return candidates;
    };
    services.http_client = http::Client{};
  }

  // The arguments of the stand-in's last run, its output directory shown as "<out>".
  std::vector<std::string> last_args() {
    // Without a completed run the result is an empty list, which an argument comparison reports as
    // an ordinary mismatch.
    const auto runs = test::json_lines(home / "mlx.log");
    std::vector<std::string> args;
    if (runs.empty()) return args;
    const auto& list = runs.back()["args"].as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Output paths differ between runs and would break exact comparison, so the value after the
      // flag is masked. Synthesis spells the flag with an underscore and transcription with a
      // hyphen.
      const bool out = i > 0 && (list[i - 1].as_string() == "--output_path" || list[i - 1].as_string() == "--output-path");
      args.push_back(out ? "<out>" : list[i].as_string());
    }
    return args;
  }
  // Needs at least one logged run, since back() on an empty list is undefined.
  json::Value last_env() { return test::json_lines(home / "mlx.log").back()["env"]; }

  // Runs the request to completion on the test's thread of control, so the log and the recorded
  // requests can be read as soon as it returns.
  SynthesizeResult synthesize(SynthesizeRequest request) { return kiv::testing::run(synthesize_speech(services, request)); }
  std::string synthesize_error(SynthesizeRequest request) {
    return what([&] { synthesize(std::move(request)); });
  }
  Transcription transcribe(TranscribeRequest request) { return kiv::testing::run(transcribe_audio(services, request)); }
  std::string transcribe_error(TranscribeRequest request) {
    return what([&] { transcribe(std::move(request)); });
  }

  // Comes before the members that derive paths from it, because initialisation follows declaration
  // order; destruction runs in reverse, so it also outlives them.
  ScopedHome home;
  fs::path rt_root;
  ScopedEnv rt_dir{"KIV_SPEECH_RUNTIME_DIR", (home / "rt").c_str()};
  ScopedEnv mlx_log{"FAKE_MLX_LOG", (home / "mlx.log").c_str()};
  // This and the next two clear settings that a developer may have exported, since they would
  // change the expected device or fallback.
  ScopedEnv no_kokoro_device{"KIV_SPEECH_KOKORO_DEVICE", nullptr};
  ScopedEnv no_mlx_device{"KIV_SPEECH_MLX_DEVICE", nullptr};
  ScopedEnv no_fallback_switch{"KIV_SPEECH_KOKORO_FALLBACK", nullptr};
  ScopedEnv key{"KIV_TEST_ELEVENLABS_KEY", "xi-secret"};
  // Declared ahead of the scope that is built from it; the scope collects diagnostics for as long
  // as the fixture lives.
  std::shared_ptr<base::diag::CaptureCollector> capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope{capture};
  std::vector<ModelSchema> candidates;
  std::vector<std::pair<ModelCapability, std::optional<std::string>>> asked;
  SpeechServices services;
  kiv::testing::FakeHttpServer server;
};

// ---- Synthesis through the speech runtime ---------------------------------------------------------

TEST_F(SpeechTest, SynthesisArgumentListsFollowTheModelKind) {
  struct Case {
    ModelSchema model;
    SynthesizeRequest request;
    std::vector<std::string> args;
    json::Value env;
  };
  SynthesizeRequest plain{.text = "hello"};
  // 0.85f has no exact binary form and widened to double would print as 0.8500000238418579, so the
  // expected "0.85" pins the formatting of the float itself.
  SynthesizeRequest full{.text = "hola", .voice = "af_heart", .language = "Spanish", .speed = 0.85f};
  // A speed of 1 is still passed on, because it was given; leaving the field out is what drops the
  // flag.
  SynthesizeRequest english{.text = "hi", .language = "english", .speed = 1.0f};
  SynthesizeRequest cloning{.text = "x",
                            .reference_audio_path = "/a/ref.wav",
                            .reference_text = "ref words",
                            .voice_instruction = "calm"};
  // Kokoro runs on the CPU by default, with the second variable allowing PyTorch to fall back as
  // well. The other models must get neither variable, hence their empty objects.
  const json::Value kokoro_env = json::Value::object({{"MLX_DEVICE", "cpu"}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}});
  // Kokoro gets a --lang_code even without a language: none gives "a" and "Spanish" gives "e". The
  // other models get the two-letter code, and just when a language was named. Optional flags must
  // appear in the listed order.
  const std::vector<Case> cases = {
      {kokoro6(), plain,
       {"--model", "mlx-community/Kokoro-82M-6bit", "--text", "hello", "--output_path", "<out>", "--lang_code", "a"},
       kokoro_env},
      {kokoro6(), full,
       {"--model", "mlx-community/Kokoro-82M-6bit", "--text", "hola", "--output_path", "<out>", "--voice", "af_heart",
        "--speed", "0.85", "--lang_code", "e"},
       kokoro_env},
      {mlx("local/other", "Other", "mlx-community/Other-TTS"), plain,
       {"--model", "mlx-community/Other-TTS", "--text", "hello", "--output_path", "<out>"}, json::Value::object()},
      {mlx("local/other", "Other", "mlx-community/Other-TTS"), english,
       {"--model", "mlx-community/Other-TTS", "--text", "hi", "--output_path", "<out>", "--speed", "1", "--lang_code",
        "en"},
       json::Value::object()},
      {qwen_tts(), cloning,
       {"--model", "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit", "--text", "x", "--output_path", "<out>",
        "--ref_audio", "/a/ref.wav", "--ref_text", "ref words", "--instruct", "calm"},
       json::Value::object()},
  };
  for (const auto& c : cases) {
    candidates = {c.model};
    const SynthesizeResult result = synthesize(c.request);
    EXPECT_EQ(last_args(), c.args) << c.model.name;
    EXPECT_EQ(last_env(), c.env) << c.model.name;
    EXPECT_EQ(result.model_used, c.model.name);
    // No voice in the request means none in the result; the program's own default is not guessed.
    EXPECT_EQ(result.voice_used, c.request.voice);
    EXPECT_EQ(result.media_type, "audio/wav");
    EXPECT_EQ(test::read_text(result.audio_path).substr(0, 4), "RIFF");
    // Without an output path the audio lands in a new directory for each run, which is left to the
    // caller.
    fs::remove_all(fs::path(result.audio_path).parent_path());
  }
  // An assertion rather than an expectation, because front() on an empty list is undefined.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().first, ModelCapability::text_to_speech);
}

TEST_F(SpeechTest, KokoroDeviceVariablesAndTheOutputPath) {
  candidates = {kokoro6()};
  {
    ScopedEnv mlx_device("KIV_SPEECH_MLX_DEVICE", "gpu");
    synthesize({.text = "a"});
    EXPECT_EQ(last_env()["MLX_DEVICE"], json::Value("gpu"));
    // The general device variable is still set here, so "metal" in the next run shows that the
    // Kokoro variable takes precedence.
    ScopedEnv kokoro_device("KIV_SPEECH_KOKORO_DEVICE", "metal");
    synthesize({.text = "a"});
    EXPECT_EQ(last_env()["MLX_DEVICE"], json::Value("metal"));
  }
  // Neither "out" nor "nested" exists, so the call has to create both.
  const std::string out = (home / "out/nested/voice.mp3").string();
  // The media type follows the requested format, and the reported path is exactly the one given.
  const SynthesizeResult result = synthesize({.text = "a", .output_path = out, .format = "mp3"});
  EXPECT_EQ(result.audio_path, out);
  EXPECT_EQ(result.media_type, "audio/mpeg");
  EXPECT_EQ(test::read_text(out).substr(0, 4), "RIFF");
}

TEST_F(SpeechTest, KokoroSixBitFallsBackToBf16OnceUnlessSwitchedOff) {
  candidates = {kokoro6()};
  ScopedEnv fail("FAKE_MLX_FAIL_REPO", "Kokoro-82M-6bit");
  const SynthesizeResult result = synthesize({.text = "a"});
  EXPECT_EQ(result.model_used, "Kokoro-82M-bf16");
  // Index 1 is the value that follows --model.
  EXPECT_EQ(last_args().at(1), "mlx-community/Kokoro-82M-bf16");

  // The error of the first attempt is reused below: alone when the fallback is off, and embedded
  // in the longer message when both attempts fail.
  const std::string first = "inference failed: " + (rt_root / "bin/mlx_audio.tts.generate").string() +
                            " exited with exit status: 1: fake mlx-audio: cannot load mlx-community/Kokoro-82M-6bit\n";
  {
    ScopedEnv off("KIV_SPEECH_KOKORO_FALLBACK", "off");
    EXPECT_EQ(synthesize_error({.text = "a"}), first);
  }
  // This shorter text occurs in both repository names, so the fallback fails too.
  ScopedEnv fail_both("FAKE_MLX_FAIL_REPO", "Kokoro-82M");
  // Both failures are reported, each with its own prefix, so the reason for the first attempt is
  // not lost behind the second.
  EXPECT_EQ(synthesize_error({.text = "a"}),
            "inference failed: " + first + "; fallback Kokoro-82M-bf16 also failed: inference failed: " +
                (rt_root / "bin/mlx_audio.tts.generate").string() +
                " exited with exit status: 1: fake mlx-audio: cannot load mlx-community/Kokoro-82M-bf16\n");
  // Other repositories never fall back.
  candidates = {mlx("local/k", "K", "mlx-community/Kokoro-82M-bf16")};
  EXPECT_NE(synthesize_error({.text = "a"}).find("exited with exit status: 1"), std::string::npos);
}

TEST_F(SpeechTest, AProgramThatWritesNoAudioFails) {
  // The program exits normally but leaves no file: success is judged by the audio found, not by
  // the exit status alone.
  ScopedEnv none("FAKE_MLX_NO_AUDIO", "1");
  ScopedEnv err("FAKE_MLX_STDERR", "warming up");
  // The bf16 repository has no fallback of its own, so the error comes from a single run. The hint
  // about the device depends on the model being Kokoro.
  candidates = {mlx("local/kokoro-bf16", "Kokoro-82M-bf16", "mlx-community/Kokoro-82M-bf16")};
  EXPECT_EQ(synthesize_error({.text = "a"}),
            "inference failed: mlx-audio synthesis produced no audio file: warming up. Kokoro models may crash on GPU "
            "\xE2\x80\x94 try KIV_SPEECH_KOKORO_DEVICE=cpu or use the default Qwen3-TTS model");
  candidates = {qwen_tts()};
  // The same failure with another model carries the program's output but no Kokoro advice.
  EXPECT_EQ(synthesize_error({.text = "a"}), "inference failed: mlx-audio synthesis produced no audio file: warming up");
}

TEST_F(SpeechTest, AdvancedControlGateOnTheSpeechRuntime) {
  // Two controls that Kokoro cannot honour. Without strict_capabilities they are dropped with a
  // warning; with it, the model is refused.
  const SynthesizeRequest request{.text = "a", .reference_audio_path = "/r.wav", .voice_instruction = "calm"};
  candidates = {kokoro6()};
  const SynthesizeResult lenient = synthesize(request);
  EXPECT_EQ(lenient.model_used, "Kokoro-82M-6bit");
  // Dropping has to happen before the command line is built, or the program would receive flags
  // meant for another model.
  for (const auto& arg : last_args()) EXPECT_TRUE(arg != "--instruct" && arg != "--ref_audio");
  const auto warning = capture->find_event(
      "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend \xE2\x80\x94 ignored (set strict_capabilities=true "
      "to error instead)");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->target, "kiv_inference");
  EXPECT_EQ(warning->field_text("model"), "Kokoro-82M-6bit");
  // The warning lists just the controls that were set, so a caller can see what had no effect.
  EXPECT_EQ(warning->field_text("fields"), R"(["reference_audio_path", "voice_instruction"])");

  SynthesizeRequest strict = request;
  strict.strict_capabilities = true;
  const std::string refusal =
      "inference failed: model Kokoro-82M-6bit does not support Qwen3-TTS advanced controls [\"reference_audio_path\", "
      "\"voice_instruction\"]; route to a Qwen3-TTS model or set strict_capabilities = false to degrade";
  EXPECT_EQ(synthesize_error(strict), refusal);

  // A strict refusal counts as a failed candidate, not as the end of the call, so the next model
  // gets its turn.
  candidates = {kokoro6(), qwen_tts()};
  const std::size_t runs = test::json_lines(home / "mlx.log").size();
  const SynthesizeResult routed = synthesize(strict);
  EXPECT_EQ(routed.model_used, "Qwen3-TTS");
  EXPECT_EQ(test::json_lines(home / "mlx.log").size(), runs + 1);  // the refused Kokoro never ran
  const auto args = last_args();
  // The chosen model must really receive the control, not merely be accepted for it.
  EXPECT_NE(std::find(args.begin(), args.end(), "--instruct"), args.end());
}

TEST_F(SpeechTest, CandidatesAreTriedInOrderAndTheLastErrorIsReported) {
  candidates = {model_with("win/tts", "Windows", WindowsSpeechSource{})};
  EXPECT_EQ(synthesize_error({.text = "a"}), "inference failed: Windows OS TTS is only available on Windows");
  // Both candidates fail, and the message names the second one's id; the Windows error before it
  // is not reported.
  candidates = {model_with("win/tts", "Windows", WindowsSpeechSource{}),
                model_with("remote/tts", "Remote", RemoteApiSource{})};
  EXPECT_EQ(synthesize_error({.text = "a"}), "inference failed: text-to-speech not implemented for model source: remote/tts");
  // Once a later candidate succeeds, the earlier failure does not surface.
  candidates = {model_with("remote/tts", "Remote", RemoteApiSource{}), kokoro6()};
  EXPECT_EQ(synthesize({.text = "a"}).model_used, "Kokoro-82M-6bit");

  // Replaces the fixture's selector, so the candidate list is no longer consulted. An error thrown
  // while selecting passes through unwrapped, without the "inference failed" prefix.
  services.select_candidates = [](ModelCapability, const std::optional<std::string>& model) -> std::vector<ModelSchema> {
    throw InferenceError::model_not_found(model.value_or(""));
  };
  EXPECT_EQ(synthesize_error({.text = "a", .model = "nope"}), "model not found: nope");
}

// ---- Synthesis through ElevenLabs -----------------------------------------------------------------

TEST_F(SpeechTest, ElevenLabsSynthesisRequestAndResult) {
  server.set_fallback([](const kiv::testing::RecordedRequest&) { return ScriptedReply::text(200, "MP3BYTES", "audio/mpeg"); });
  // Trailing slashes on the endpoint must be removed, or the path checked below would start with
  // several.
  candidates = {elevenlabs(server.base_url() + "//")};
  const std::string out = (home / "speech/out.mp3").string();
  // The format is accepted in capitals: "MP3" leads to mp3_44100_128 in the query.
  const SynthesizeResult result = synthesize({.text = "hi there", .language = "de", .output_path = out, .format = "MP3"});
  EXPECT_EQ(result.audio_path, out);
  EXPECT_EQ(result.media_type, "audio/mpeg");
  EXPECT_EQ(result.model_used, "eleven_flash_v2_5");
  // The request names no voice, so a default is used, and the result reports it as the one spoken.
  EXPECT_EQ(result.voice_used, "JBFqnCBsd6RMkjVDRZzb");
  EXPECT_EQ(test::read_text(out), "MP3BYTES");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=mp3_44100_128");
  EXPECT_EQ(requests[0].header("xi-api-key"), "xi-secret");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The body is compared as text, so key order and spacing count. The language goes out as given:
  // "de" is kept here, while the two-letter normalisation for the local runtime would turn it into
  // "en".
  EXPECT_EQ(requests[0].body, R"({"language_code":"de","model_id":"eleven_flash_v2_5","text":"hi there"})");
}

TEST_F(SpeechTest, ElevenLabsVoiceIsEscapedAndTheFileFollowsTheProducedEncoding) {
  server.set_fallback([](const kiv::testing::RecordedRequest&) { return ScriptedReply::text(200, "RIFFWAV", "audio/wav"); });
  candidates = {elevenlabs(server.base_url())};
  // The voice holds characters that are special in a URL. Unescaped, the slash would add a path
  // segment and the question mark would start the query early; escaped, as in "/" to %2F and "#"
  // to %23, it stays one segment.
  const SynthesizeResult result = synthesize({.text = "a", .voice = "../admin?x=1#y z", .format = "flac"});
  EXPECT_EQ(server.requests().at(0).target,
            "/v1/text-to-speech/..%2Fadmin%3Fx%3D1%23y%20z?output_format=wav_44100");
  // Escaping applies to the URL alone; the result returns the voice as requested.
  EXPECT_EQ(result.voice_used, "../admin?x=1#y z");
  // ElevenLabs sent WAV for the flac request: the default file and media type say so.
  EXPECT_EQ(fs::path(result.audio_path).filename(), "speech.wav");
  EXPECT_EQ(result.media_type, "audio/wav");
  EXPECT_EQ(test::read_text(result.audio_path), "RIFFWAV");
  fs::remove_all(fs::path(result.audio_path).parent_path());
}

TEST_F(SpeechTest, ElevenLabsSynthesisFailures) {
  candidates = {elevenlabs(server.base_url())};
  // A queued reply is tied to its path, so this also depends on the default voice being used.
  server.enqueue("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb", ScriptedReply::json(401, R"({"detail":"bad key"})"));
  EXPECT_EQ(synthesize_error({.text = "a"}), R"(inference failed: ElevenLabs TTS returned 401 Unauthorized: {"detail":"bad key"})");
  // 599 has no standard reason phrase, which exercises the placeholder text.
  server.enqueue("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb", ScriptedReply::text(599, "odd"));
  EXPECT_EQ(synthesize_error({.text = "a"}), "inference failed: ElevenLabs TTS returned 599 <unknown status code>: odd");

  // Nothing is expected to listen on port 1, so the connection itself fails. What follows the
  // prefix is worded by the system or the HTTP library and is not compared.
  candidates = {elevenlabs("http://127.0.0.1:1")};
  EXPECT_EQ(synthesize_error({.text = "a"}).rfind("inference failed: ElevenLabs TTS request failed: ", 0), 0u);
  // The key is never sent over plain http to a host that is not this machine.
  server.clear_requests();
  // Uses the fake server's own port, so that a request sent by mistake has a chance of being
  // recorded and the empty list below means something.
  candidates = {elevenlabs("http://0.0.0.0:" + std::to_string(server.port()))};
  EXPECT_EQ(synthesize_error({.text = "a"}),
            "inference failed: refusing to send a credential over plain http to 0.0.0.0 (use https)");
  EXPECT_TRUE(server.requests().empty());

  // The endpoint is still the refused one, yet the missing key is reported: the key is looked up
  // before the address is checked.
  ScopedEnv no_key("KIV_TEST_ELEVENLABS_KEY", nullptr);
  EXPECT_EQ(synthesize_error({.text = "a"}),
            "inference failed: missing API key KIV_TEST_ELEVENLABS_KEY; set the environment variable or store it with "
            "`kiv secrets put KIV_TEST_ELEVENLABS_KEY`");
  // The variable remains unset, so this lookup is what now supplies the key. It answers for one
  // name, which shows that the variable's name is used as the entry's name.
  services.keychain = [](const std::string& name) -> std::optional<std::string> {
    return name == "KIV_TEST_ELEVENLABS_KEY" ? std::optional<std::string>("from-keychain") : std::nullopt;
  };
  candidates = {elevenlabs(server.base_url())};
  server.set_fallback([](const kiv::testing::RecordedRequest&) { return ScriptedReply::text(200, "x"); });
  server.clear_requests();
  synthesize({.text = "a"});
  EXPECT_EQ(server.requests().at(0).header("xi-api-key"), "from-keychain");

  ModelSchema bearer = elevenlabs(server.base_url());
  // The provider is still ElevenLabs; changing the kind of authentication alone is enough for the
  // model to be rejected.
  std::get<ProprietarySource>(bearer.source).auth = BearerTokenEnv{"X"};
  EXPECT_EQ(what([&] { resolve_elevenlabs_api_key(bearer); }),
            "inference failed: model elevenlabs/eleven_flash_v2_5 is not an ElevenLabs proprietary model");
}

TEST_F(SpeechTest, AdvancedControlGateOnElevenLabs) {
  server.set_fallback([](const kiv::testing::RecordedRequest&) { return ScriptedReply::text(200, "x"); });
  candidates = {elevenlabs(server.base_url())};
  SynthesizeRequest request{.text = "a", .reference_text = "words"};
  // The lenient call must succeed; the control is left out and a warning recorded.
  synthesize(request);
  const auto warning = capture->find_event("Qwen3-TTS advanced controls ignored by ElevenLabs backend");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field_text("fields"), R"(["reference_text"])");
  request.strict_capabilities = true;
  EXPECT_EQ(synthesize_error(request),
            "inference failed: ElevenLabs backend does not support Qwen3-TTS advanced controls [\"reference_text\"]; "
            "route to a Qwen3-TTS model or set strict_capabilities = false");
  // One request in total, from the lenient call: the strict one was refused before anything was
  // sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- Transcription --------------------------------------------------------------------------------

TEST_F(SpeechTest, RuntimeTranscriptionArgumentsAndTranscriptSources) {
  candidates = {mlx("local/parakeet", "Parakeet-TDT-0.6B-v3-MLX", "mlx-community/parakeet-tdt-0.6b-v3")};
  {
    // The file and standard output both carry a transcript here, so the result shows which source
    // has priority.
    ScopedEnv transcript("FAKE_MLX_TRANSCRIPT", R"({"text":""})");
    ScopedEnv out("FAKE_MLX_STDOUT", R"({"text":"from stdout"})");
    const Transcription t = transcribe({.audio_path = "/a/clip.wav", .language = "English", .prompt = "names",
                                        .timestamps = true});
    EXPECT_EQ(t.text, "");  // an empty transcript file wins over standard output
    EXPECT_EQ(t.model_used, "Parakeet-TDT-0.6B-v3-MLX");
    // The result keeps the caller's wording, although the program was given the normalised "en".
    EXPECT_EQ(t.language, "English");
    // Asking for timestamps adds --verbose to the command, but the words list stays empty because
    // the transcript has none.
    EXPECT_TRUE(t.words.empty());
    EXPECT_EQ(last_args(), (std::vector<std::string>{"--model", "mlx-community/parakeet-tdt-0.6b-v3", "--audio",
                                                     "/a/clip.wav", "--output-path", "<out>", "--format", "json",
                                                     "--language", "en", "--context", "names", "--verbose"}));
    // Read from the raw log, since last_args masks this value; index 5 follows --output-path. It
    // names a file base rather than a directory, and the transcript is later looked up from that
    // base.
    const auto out_path = test::json_lines(home / "mlx.log").back()["args"][5].as_string();
    EXPECT_EQ(fs::path(out_path).filename(), "transcript");
  }
  {
    ScopedEnv transcript("FAKE_MLX_TRANSCRIPT", R"({"transcripts":[{"text":"a"},{"text":"b"}]})");
    ScopedEnv bare("FAKE_MLX_TRANSCRIPT_BARE", "1");
    const Transcription t = transcribe({.audio_path = "/a/clip.wav"});
    // Entries under "transcripts" are joined with a line break, unlike a plain top-level list,
    // whose parts are joined with a space.
    EXPECT_EQ(t.text, "a\nb");
    EXPECT_EQ(t.language, std::nullopt);
    // Four flags with their values make 8; language, context and verbose are left out when the
    // request does not set them.
    EXPECT_EQ(last_args().size(), 8u);
  }
  {
    // No transcript file is written in this run, so standard output is parsed instead.
    ScopedEnv out("FAKE_MLX_STDOUT", R"({"text":"from stdout"})");
    EXPECT_EQ(transcribe({.audio_path = "/a/clip.wav"}).text, "from stdout");
  }
  // With neither a file nor usable output the call fails, and the program's standard error is
  // quoted as the likely reason.
  ScopedEnv err("FAKE_MLX_STDERR", "no speech found");
  EXPECT_EQ(transcribe_error({.audio_path = "/a/clip.wav"}),
            "inference failed: mlx-audio transcription returned no text: no speech found");
  EXPECT_EQ(asked.back().first, ModelCapability::speech_to_text);
}

// A whisper backend that notes what it was asked and can fail in two ways: with the library's own
// error type, or with a foreign exception. The two are reported differently.
class RecordingWhisper : public WhisperTranscriber {
 public:
  std::string transcribe_blocking(const std::string& model, const std::string& language,
                                  const fs::path& audio_path) override {
    // Recorded before the failure checks, so failing calls are listed too.
    calls.push_back(model + "|" + language + "|" + audio_path.string());
    // Checked first, so the test has to clear this flag before the other one can take effect.
    if (fail_with_error) throw InferenceError::inference_failed("whisper load: ctx init: bad file");
    if (fail_hard) throw std::runtime_error("worker lost");
    return "whispered";
  }
  bool model_file_exists(const std::string&) const override { return true; }
  std::vector<std::string> calls;
  bool fail_with_error = false;
  bool fail_hard = false;
};

TEST_F(SpeechTest, WhisperCandidatesUseTheAttachedBackend) {
  // The source's model name is what the backend receives; the schema's name is what the result
  // reports.
  const ModelSchema whisper = model_with("local/whisper", "Whisper Large v3 Turbo", WhisperCppSource{"large-v3-turbo-q5_0"});
  candidates = {whisper};
  // No backend is attached yet, and a whisper model cannot run on the speech runtime, so its
  // absence is the error.
  EXPECT_EQ(transcribe_error({.audio_path = "/a/clip.wav"}), "inference failed: " + std::string(kNoWhisperBackend));

  // With none attached the next candidate is tried.
  ScopedEnv out("FAKE_MLX_STDOUT", R"({"text":"runtime text"})");
  candidates = {whisper, mlx("local/parakeet", "Parakeet", "mlx-community/parakeet")};
  EXPECT_EQ(transcribe({.audio_path = "/a/clip.wav"}).text, "runtime text");

  auto backend = std::make_shared<RecordingWhisper>();
  // The test keeps its own pointer to the backend to read the calls and switch on failures later.
  services.whisper = backend;
  candidates = {whisper};
  const Transcription t = transcribe({.audio_path = "/a/clip.wav"});
  EXPECT_EQ(t.text, "whispered");
  EXPECT_EQ(t.model_used, "Whisper Large v3 Turbo");
  EXPECT_EQ(t.language, std::nullopt);  // "auto" is not reported
  transcribe({.audio_path = "/a/clip.wav", .language = "de"});
  // A missing language is passed to the backend as "auto", while a given one goes through
  // unchanged.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"large-v3-turbo-q5_0|auto|/a/clip.wav",
                                                      "large-v3-turbo-q5_0|de|/a/clip.wav"}));
  backend->fail_with_error = true;
  // The backend's own InferenceError comes out as it was thrown, with no second prefix.
  EXPECT_EQ(transcribe_error({.audio_path = "/a/clip.wav"}), "inference failed: whisper load: ctx init: bad file");
  backend->fail_with_error = false;
  backend->fail_hard = true;
  // A foreign exception is converted to an InferenceError, with "whisper join" marking where it
  // was caught.
  EXPECT_EQ(transcribe_error({.audio_path = "/a/clip.wav"}), "inference failed: whisper join: worker lost");
}

TEST_F(SpeechTest, ElevenLabsTranscriptionUploadsAMultipartForm) {
  // Any bytes will do as audio, because the client uploads the file without interpreting it; 64
  // bytes keep the body small.
  const std::string audio = test::read_text(test::stand_in("mlx_audio")).substr(0, 64);
  test::write_text(home / "clips/meeting.wav", audio);
  server.set_fallback([](const kiv::testing::RecordedRequest&) {
    return ScriptedReply::json(200, R"({"text":"hello world","language_code":"eng"})");
  });
  candidates = {elevenlabs(server.base_url() + "/", "scribe_v1")};
  const Transcription t = transcribe({.audio_path = (home / "clips/meeting.wav").string(), .language = "en"});
  EXPECT_EQ(t.text, "hello world");
  // The language comes from the service's answer, "eng", not from the request's "en".
  EXPECT_EQ(t.language, "eng");
  EXPECT_EQ(t.model_used, "scribe_v1");

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/speech-to-text");
  EXPECT_EQ(request.header("xi-api-key"), "xi-secret");
  // The boundary is chosen by the client, so just the part before it can be compared.
  EXPECT_EQ(request.header("content-type")->rfind("multipart/form-data; boundary=", 0), 0u);
  const auto model_part = request.body.find(R"(name="model_id")");
  const auto file_part = request.body.find(R"(name="file"; filename="meeting.wav")");
  const auto language_part = request.body.find(R"(name="language_code")");
  // A missing part gives npos, the largest size value, which could let an order check below pass
  // by accident; hence the assertions come first.
  ASSERT_NE(model_part, std::string::npos);
  ASSERT_NE(file_part, std::string::npos);
  ASSERT_NE(language_part, std::string::npos);
  EXPECT_LT(model_part, file_part);
  EXPECT_LT(file_part, language_part);
  // The file's bytes must appear in the body unchanged.
  EXPECT_NE(request.body.find(audio), std::string::npos);
  EXPECT_NE(request.body.find("scribe_v1"), std::string::npos);
}

TEST_F(SpeechTest, ElevenLabsTranscriptionNamesAndFailures) {
  // Byte FF makes the file name invalid as UTF-8. The file must still be opened under its real
  // name, while the form carries "audio.wav" instead.
  const fs::path odd = home / "clips" / std::string("take\xff.wav");
  test::write_text(odd, "AUDIO");
  candidates = {elevenlabs(server.base_url(), "scribe_v1")};
  server.enqueue("/v1/speech-to-text", ScriptedReply::json(200, R"({"text":"ok"})"));
  const Transcription t = transcribe({.audio_path = odd.string(), .language = "en"});
  EXPECT_EQ(t.language, std::nullopt);  // the request's language is not reported
  EXPECT_NE(server.requests().at(0).body.find(R"(filename="audio.wav")"), std::string::npos);

  // The error is a prefix, because the parse failure goes on with text from the JSON parser.
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // A bad status, a body that is not JSON, and JSON whose text is a number: each has its own
  // message, so the cause can be told from the error.
  const std::vector<Case> cases = {
      {ScriptedReply::json(500, R"({"detail":"down"})"),
       R"(inference failed: ElevenLabs STT returned 500 Internal Server Error: {"detail":"down"})"},
      {ScriptedReply::text(200, "not json"), "inference failed: parse ElevenLabs STT response: "},
      {ScriptedReply::json(200, R"({"text":5})"), "inference failed: ElevenLabs STT response missing text"},
  };
  for (const auto& c : cases) {
    server.enqueue("/v1/speech-to-text", c.reply);
    const std::string error = transcribe_error({.audio_path = odd.string()});
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
  // A file that cannot be read is an io error, not a failure of the service.
  EXPECT_EQ(transcribe_error({.audio_path = (home / "missing.wav").string()}).rfind("io error: ", 0), 0u);
  // Transcription has no special wording for this source; synthesis, in contrast, reports that it
  // needs Windows.
  candidates = {model_with("win/stt", "Windows", WindowsSpeechSource{})};
  EXPECT_EQ(transcribe_error({.audio_path = "/a.wav"}),
            "inference failed: speech-to-text not implemented for model source: win/stt");
}

TEST_F(SpeechTest, AnElevenLabsAnswerOverTheCapFailsTheCall) {
  // Set far below the 5000-character replies queued next, so both directions run into the limit.
  services.max_response_bytes = 1000;
  test::write_text(home / "clips/a.wav", "AUDIO");
  server.enqueue("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb", ScriptedReply::text(200, std::string(5000, 'M'), "audio/mpeg"));
  server.enqueue("/v1/speech-to-text", ScriptedReply::json(200, R"({"text":")" + std::string(5000, 't') + R"("})"));
  const std::string out = (home / "speech/out.mp3").string();
  candidates = {elevenlabs(server.base_url())};
  const std::string tts = synthesize_error({.text = "a", .output_path = out});
  candidates = {elevenlabs(server.base_url(), "scribe_v1")};
  const std::string stt = transcribe_error({.audio_path = (home / "clips/a.wav").string()});
  // The first pair spells out its type because the loop takes the element type from it; the second
  // is then converted to match. Both directions must word the failure alike.
  for (const auto& [error, what] : {std::pair<std::string, std::string>{tts, "TTS"}, {stt, "STT"}}) {
    EXPECT_TRUE(error.starts_with("inference failed: read ElevenLabs " + what + " body: ")) << error;
    EXPECT_NE(error.find("response body exceeds the limit of 1000 bytes"), std::string::npos) << error;
  }
  // An answer that is cut off must not leave a file that looks like finished audio.
  EXPECT_FALSE(fs::exists(out));
}

// ---- Dispatcher branches --------------------------------------------------------------------------

TEST_F(SpeechTest, DispatcherBranchesDecodeRunAndAnswer) {
  candidates = {qwen_tts()};
  const json::Value answer = kiv::testing::run(dispatch_synthesize(services, json::parse(R"({"text":"hi","model":"x"})")));
  EXPECT_EQ(answer["media_type"], json::Value("audio/wav"));  // "format" defaults to wav
  EXPECT_EQ(answer["model_used"], json::Value("Qwen3-TTS"));
  // A value that is not known is left out of the answer rather than sent as null.
  EXPECT_FALSE(answer.contains("voice_used"));
  EXPECT_TRUE(fs::path(answer["audio_path"].as_string()).filename() == "speech.wav");
  // The model named in the parameters reaches the selector, which decides what to do with it.
  EXPECT_EQ(asked.back().second, "x");

  // The text is required; without it decoding fails before a model is considered.
  EXPECT_EQ(what([&] { kiv::testing::run(dispatch_synthesize(services, json::parse(R"({"model":"x"})"))); })
                .rfind("inference failed: bad params: ", 0),
            0u);
  // Counted just before the bad transcription request, so an unchanged number shows that no
  // program was started for it.
  const std::size_t runs = test::json_lines(home / "mlx.log").size();
  EXPECT_EQ(what([&] { kiv::testing::run(dispatch_transcribe(services, json::parse(R"({"language":"en"})"))); })
                .rfind("inference failed: bad params: ", 0),
            0u);
  EXPECT_EQ(test::json_lines(home / "mlx.log").size(), runs);

  ScopedEnv out("FAKE_MLX_STDOUT", R"({"text":"said"})");
  candidates = {mlx("local/parakeet", "Parakeet", "mlx-community/parakeet")};
  const json::Value transcript = kiv::testing::run(dispatch_transcribe(services, json::parse(R"({"audio_path":"/a.wav"})")));
  // The whole object is compared, so this also pins that an unknown language and an empty word
  // list are omitted.
  EXPECT_EQ(transcript, json::parse(R"({"text":"said","model_used":"Parakeet"})"));
}

}  // namespace
}  // namespace kiv::inference
