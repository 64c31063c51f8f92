// Loading tiny model files (whole, cut short, altered) and transcribing speech made by espeak-ng
// and sox. Transcripts of random weights mean nothing; only success and failure are compared.
#if KIV_HAVE_WHISPER
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "kiv/base/process.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/whisper_models.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {
namespace context_test {

namespace fs = std::filesystem;
using kiv::testing::TinyWhisperOptions;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WhisperError& e) {
    return e.what();
  }
  return "(no error)";
}

// Overwrites four bytes in place, so the file keeps its length and everything after the field
// stays where it was.
void put_i32(std::string& bytes, std::size_t offset, std::int32_t v) { std::memcpy(&bytes[offset], &v, 4); }

// Speech files made once for the whole suite.
class Speech {
 public:
  // The files are made on the first call and reused by later ones in the same process.
  static const Speech& get() {
    static const Speech speech;
    return speech;
  }
  bool available = false;
  fs::path at16k, at44k_stereo;

 private:
  Speech() {
    // The process id keeps test programs that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("kiv-whisper-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    at16k = dir / "16k.wav";
    at44k_stereo = dir / "44k.wav";
    // The commands are joined by &&, so the status is zero only when the speech and both
    // conversions were made. A missing tool leaves available false and the test that needs the
    // files is skipped.
    const std::string script = "espeak-ng -w '" + (dir / "voice.wav").string() +
                               "' 'the quick brown fox jumps over the lazy dog' && sox '" +
                               (dir / "voice.wav").string() + "' -r 16000 -c 1 -b 16 '" + at16k.string() +
                               "' && sox '" + (dir / "voice.wav").string() + "' -r 44100 -c 2 -b 16 '" +
                               at44k_stereo.string() + "'";
    available = std::system(script.c_str()) == 0;
  }
};

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : env({"WHISPER_N_THREADS"}) {}
  fs::path model(const std::string& bytes, const std::string& name = "model.bin") { return tmp.write(name, bytes); }
  // Built once and shared as a constant; tests that alter the bytes work on a copy.
  static const std::string& tiny() {
    static const std::string bytes = kiv::testing::tiny_whisper_model_bytes();
    return bytes;
  }

  kiv::testing::TempDir tmp;
  kiv::testing::ScopedEnv env;
};

TEST_F(ContextTest, TheTinyModelTranscribesSpeechAt16kAnd44k) {
  const Speech& speech = Speech::get();
  if (!speech.available) GTEST_SKIP() << "espeak-ng and sox are needed";
  const WhisperModel m = init_whisper_context(model(tiny()), "en");
  EXPECT_EQ(m.language, "en");
  // One loaded model serves four runs, two thread settings with two files each, so this also
  // covers using a context again.
  for (const char* threads : {"1", "3"}) {
    env.set("WHISPER_N_THREADS", threads);
    EXPECT_NO_THROW(transcribe_wav_file(m, speech.at16k));
    EXPECT_NO_THROW(transcribe_wav_file(m, speech.at44k_stereo));
  }
  // "auto" detects a language first.
  const WhisperModel automatic = init_whisper_context(model(tiny()), "auto");
  EXPECT_NO_THROW(transcribe_wav_file(automatic, speech.at16k));
}

TEST_F(ContextTest, NoSegmentGivesTheEmptyText) {
  const WhisperModel m = init_whisper_context(model(tiny()), "en");
  // 50 ms: too short for the model to find a segment in.
  EXPECT_EQ(whisper_transcribe(m, std::vector<float>(800, 0.01f), 16000), "");
}

// Each call here breaks one argument rule while the model file itself is good, so the error can
// only come from the argument checks.
TEST_F(ContextTest, RefusedBeforeTheLibrary) {
  const WhisperModel m = init_whisper_context(model(tiny()), "en");
  EXPECT_EQ(error_of([&] { whisper_transcribe(m, {0.1f, 0.2f}, 0); }), "whisper: sample rate must be at least 1 Hz");
  EXPECT_EQ(error_of([&] { whisper_transcribe(m, {}, 16000); }), "whisper: full: no samples to transcribe");
  // The length is passed because the literal holds a NUL, at which the string would otherwise end
  // as "e".
  EXPECT_EQ(error_of([&] { init_whisper_context(model(tiny()), std::string("e\0n", 3)); }),
            "whisper: language holds a NUL byte");
  // The language is altered after loading, which shows that transcribing checks it again and does
  // not rely on the check made at load time.
  WhisperModel nul = m;
  nul.language = std::string("en\0", 3);
  EXPECT_EQ(error_of([&] { whisper_transcribe(nul, {0.1f}, 16000); }), "whisper: language holds a NUL byte");
}

TEST_F(ContextTest, FilesCutShortFailToLoadWithTheirReason) {
  const std::string& whole = tiny();
  const std::size_t tensors = kiv::testing::tiny_whisper_tensors_offset();
  // The cuts fall in different sections: 0 and 3 inside the magic, 20 inside the hyper-parameters,
  // 60 and 5000 inside the mel filters, which start at byte 56. A cut exactly at the tensor
  // offset, or 5 bytes after it, leaves no whole record header, so the tensors are reported as
  // missing. The last size drops a single byte.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{20}, std::size_t{60}, std::size_t{5000},
                                 tensors - 7, tensors, tensors + 5, tensors + 40, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string text = error_of([&] { init_whisper_context(model(whole.substr(0, size)), "en"); });
    EXPECT_TRUE(text.starts_with("whisper: ctx init: ")) << text;
  }
}

TEST_F(ContextTest, AlteredFilesFailToLoadWithTheirReason) {
  const std::string& whole = tiny();
  const std::size_t tensors = kiv::testing::tiny_whisper_tensors_offset();
  struct Case {
    const char* label;
    std::function<void(std::string&)> alter;
    const char* reason;
  };
  // Offsets follow the order of the fields: 4 is the vocabulary size, 16 the audio heads, 20 the
  // audio layers, 28 the text width, 44 the weight type and 52 the filter width. The mel filters
  // take 80 * 201 * 4 = 64320 bytes from byte 56, so the token count is at 64376 and the first
  // token length at 64380. In the first tensor record, +0 is the dimension count, +4 the name
  // length, +8 the type, +12 the first dimension and +20 the name.
  const Case cases[] = {
      {"magic", [](std::string& b) { b[0] = 'X'; }, "bad magic"},
      {"vocabulary too small for the special tokens", [](std::string& b) { put_i32(b, 4, 1000); }, "vocabulary size"},
      {"heads do not divide the width", [](std::string& b) { put_i32(b, 16, 3); }, "attention heads"},
      {"text width differs", [](std::string& b) { put_i32(b, 28, 32); }, "widths differ"},
      {"weight type", [](std::string& b) { put_i32(b, 44, 77); }, "bad weight type"},
      {"negative layers", [](std::string& b) { put_i32(b, 20, -1); }, "out of range"},
      {"mel filter width", [](std::string& b) { put_i32(b, 52, 200); }, "mel filters"},
      {"vocabulary count past the end", [](std::string& b) { put_i32(b, 56 + 80 * 201 * 4, 0x7fffffff); },
       "file ends inside the vocabulary"},
      {"token length past the end", [](std::string& b) { put_i32(b, 60 + 80 * 201 * 4, -2); },
       "file ends inside the vocabulary"},
      {"tensor dimensions", [&](std::string& b) { put_i32(b, tensors, 9); }, "dimensions"},
      {"tensor name length", [&](std::string& b) { put_i32(b, tensors + 4, -5); }, "name length"},
      {"tensor type", [&](std::string& b) { put_i32(b, tensors + 8, 1); }, "has type"},
      {"tensor shape", [&](std::string& b) { put_i32(b, tensors + 12, 65); }, "has shape"},
      {"unknown tensor", [&](std::string& b) { b[tensors + 20] = 'X'; }, "unknown tensor"},
      {"trailing record", [](std::string& b) { b += std::string(16, '\x01'); }, "dimensions"},
      {"garbage", [](std::string& b) {
         // The fixed seed produces the same bytes on every run, so a failure can be repeated.
         std::mt19937 rng(7);
         for (char& c : b) c = static_cast<char>(rng());
       }, "bad magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, so that alterations do not add up and each case reaches its own
    // check.
    std::string bytes = whole;
    c.alter(bytes);
    const std::string text = error_of([&] { init_whisper_context(model(bytes), "en"); });
    EXPECT_TRUE(text.starts_with("whisper: ctx init: ")) << text;
    // The reason is searched as a part of the message, which may also hold numbers and tensor
    // names.
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // A missing tensor: the file without its last record.
  const std::string shorter = whole.substr(0, whole.size() - (12 + 4 + 15 + 64 * 4));
  // The record cut off has a 12-byte header, one 4-byte dimension, a 15-byte name and 64 floats,
  // 287 bytes together. The cut falls on a record boundary, so no read fails and only the final
  // count of tensors shows the loss.
  const std::string text = error_of([&] { init_whisper_context(model(shorter), "en"); });
  EXPECT_NE(text.find("is missing"), std::string::npos) << text;
}

TEST_F(ContextTest, PathsThatAreNotUtf8AreRefused) {
  // The contents are those of the good model, so only the name can cause the refusal: the byte
  // 0xff never occurs in UTF-8.
  const fs::path odd = model(tiny(), "model-\xff.bin");
  EXPECT_EQ(error_of([&] { init_whisper_context(odd, "en"); }), "whisper: model path is not utf-8");
}

}  // namespace
}  // namespace kiv::whisper
#endif
