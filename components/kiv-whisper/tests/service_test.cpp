// The inference service with the whisper transcriber attached: a whisper model served by the fake
// model hub, downloaded on first use into a temporary HOME, answered through the dispatcher and
// through an engine proposal; reported downloaded once its file is there.
#if KIV_HAVE_WHISPER
#include <gtest/gtest.h>

#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/fake_hub.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/whisper_models.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {
namespace service_test {

namespace fs = std::filesystem;
using json::Value;

// Runs speech-to-text requests through the inference service, from model download to answer. The
// fixture puts a tiny model on the fake hub, registers it with the service and writes a short WAV
// clip; a test then attaches a WhisperCppTranscriber and sends "transcribe" either through
// dispatch or as an engine proposal. The transcriber must be attached before a request, and the
// first request fetches the model into the temporary HOME. The tests check the presence of text,
// readiness, download counts and error texts, not the words transcribed.
constexpr const char* kRepo = "ggerganov/whisper.cpp";
constexpr const char* kModelId = "local/whisper-tiny";

// The constructor leaves the transcriber unattached, so a test can look at the service both before
// and after attaching it.
class WhisperServiceTest : public ::testing::Test {
 protected:
  // `hub` is built on `server`, so `server` has to stay declared before it.
  WhisperServiceTest() : hub(server), env({"WHISPER_N_THREADS"}) {
    env.set("HOME", home.path().string());
    env.set("KIV_WHISPER_MODEL_BASE", server.url(std::string("/") + kRepo + "/resolve/main"));
    // The file name follows from the source name "tiny-test" given below: "ggml-" + name + ".bin".
    // The two must agree or the download finds no file.
    hub.add_file(kRepo, "ggml-tiny-test.bin", kiv::testing::tiny_whisper_model_bytes());
    inference::ServiceConfig config;
    config.data_dir = home / ".kiv";
    service = std::make_shared<inference::InferenceService>(
        config, inference::make_remote_backend(http::Client(), inference::AccountServices{}));
    inference::ModelSchema whisper;
    whisper.id = kModelId;
    whisper.name = "Whisper Tiny Test";
    whisper.provider = "local";
    whisper.capabilities = {inference::ModelCapability::speech_to_text};
    whisper.source = inference::WhisperCppSource{"tiny-test"};
    service->register_model(whisper);
    // A short tone is enough: transcripts of random weights are not compared.
    std::string data;
    // 8000 samples at 16000 Hz make half a second of sound, 16000 bytes. A step of 0.2 radians per
    // sample is about 509 Hz, and the amplitude of 8000 fits in 16 bits.
    for (int i = 0; i < 8000; ++i) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.2));
      data.append(reinterpret_cast<const char*>(&v), 2);
    }
    std::string wav = "RIFF";
    // Copies the bytes in host order; WAV fields are little-endian, so this relies on a
    // little-endian host.
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts what follows this field: 36 header bytes plus the samples, here 16036.
    u32(static_cast<std::uint32_t>(36 + data.size()));
    wav += "WAVEfmt ";
    // Format chunk of 16 bytes: PCM, one channel, 16000 samples per second, 32000 bytes per second
    // (16000 * 2), 2 bytes per frame, 16 bits per sample. The comma operator keeps the writes in
    // this order.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    audio = home.write("clip.wav", wav + data);
  }

  // Takes a new snapshot on each call, so the answer reflects the current state. The model must be
  // registered, as the lookup result is dereferenced directly.
  bool downloaded() {
    const inference::UnifiedRegistry registry = service->registry_snapshot();
    return registry.find(kModelId)->ready;
  }
  // The path is inserted without JSON escaping, so it must not contain quotes or backslashes.
  Value transcribe_params() const { return json::parse(R"({"audio_path":")" + audio + R"(","model":")" + kModelId + R"("})"); }

  kiv::testing::TempDir home;
  kiv::testing::FakeHttpServer server;
  kiv::testing::FakeHub hub;
  kiv::testing::ScopedEnv env;
  std::shared_ptr<inference::InferenceService> service;
  std::string audio;
};

TEST_F(WhisperServiceTest, TranscribesThroughTheDispatcherAndReportsTheFileOnceDownloaded) {
  // Nothing attached: the model is not downloaded, whatever is on disk.
  EXPECT_FALSE(downloaded());
  // Kept to show that attaching the transcriber carries over the existing runtime cache.
  const auto before = service->speech_services();
  service->set_whisper_transcriber(std::make_shared<WhisperCppTranscriber>());
  // The other speech services are kept.
  EXPECT_TRUE(static_cast<bool>(service->speech_services()->select_candidates));
  EXPECT_EQ(service->speech_services()->runtime_cache, before->runtime_cache);
  // A transcriber alone does not make the model ready; its file is still missing.
  EXPECT_FALSE(downloaded());
  EXPECT_FALSE(fs::exists(home / ".wemtu"));  // the check created nothing

  const Value answer = kiv::testing::run(service->dispatch("transcribe", transcribe_params()));
  ASSERT_TRUE(answer.is_object()) << json::write(answer);
  EXPECT_TRUE(answer.find("text") != nullptr && answer.find("text")->is_string()) << json::write(answer);
  EXPECT_TRUE(fs::exists(home / ".wemtu" / "whisper" / "ggml-tiny-test.bin"));
  // Readiness changes without registering the model again, because the file now exists.
  EXPECT_TRUE(downloaded());
  // The file is reused: a second request downloads nothing.
  kiv::testing::run(service->dispatch("transcribe", transcribe_params()));
  EXPECT_EQ(hub.downloads(kRepo, "ggml-tiny-test.bin"), 1u);
}

TEST_F(WhisperServiceTest, FailuresCarryTheRouteTexts) {
  service->set_whisper_transcriber(std::make_shared<WhisperCppTranscriber>());
  // Catches only InferenceError, so a whisper exception that reached the caller unconverted would
  // escape and fail the test.
  auto error_of = [&](const Value& params) {
    try {
      kiv::testing::run(service->dispatch("transcribe", params));
    } catch (const inference::InferenceError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // Unreadable audio: the model loads, the transcription fails.
  home.write("bad.wav", "not a wav file");
  const std::string bad = error_of(json::parse(R"({"audio_path":")" + home.at("bad.wav") + R"(","model":")" +
                                                   kModelId + R"("})"));
  // Searched for anywhere in the message, so text around the route's part does not matter.
  EXPECT_NE(bad.find("whisper transcribe: whisper: open wav "), std::string::npos) << bad;
  // A model file that is garbage.
  hub.corrupt(kRepo, "ggml-tiny-test.bin", "x");  // still served, now garbage
  // The good file from the first half would otherwise be reused; removing it forces a download of
  // the corrupted one.
  fs::remove_all(home / ".wemtu");
  const std::string garbage = error_of(transcribe_params());
  // The one-byte file downloads normally and is rejected only when loaded, hence "load" and not
  // "transcribe" in the text.
  EXPECT_NE(garbage.find("whisper load: whisper: ctx init: "), std::string::npos) << garbage;
}

TEST_F(WhisperServiceTest, AnEngineProposalIsAnsweredThroughTheService) {
  service->set_whisper_transcriber(std::make_shared<WhisperCppTranscriber>());
  auto rt = engine::new_runtime();
  // The engine reaches the service through this attachment, so it must be in place before the
  // proposal runs.
  rt->attachments.inference_service = std::make_shared<inference::EngineInferenceService>(service);
  kiv::testing::run(engine::register_tool(*rt, "transcribe"));
  // The parameters are spliced in as JSON text; the closing "}]}" ends the action, the list and
  // the proposal.
  const auto proposal = json::read<ir::ActionProposal>(
      R"({"id":"p1","actions":[{"id":"a1","type":"tool_call","tool":"transcribe","parameters":)" +
      json::write(transcribe_params()) + "}]}");
  const ir::ProposalResult result = kiv::testing::run(engine::start_proposal_run(*rt, proposal));
  // Stops the test here if the count is wrong, since the next lines index the first result.
  ASSERT_EQ(result.results.size(), 1u);
  ASSERT_TRUE(result.results[0].output.has_value()) << json::write(result.results[0]);
  EXPECT_TRUE(result.results[0].output->find("text") != nullptr) << json::write(*result.results[0].output);
}

}  // namespace
}  // namespace kiv::whisper
#endif
