/*
 * Checks how the request and result records of the inference services are read from JSON and
 * written back, down to the exact error texts. Reading accepts an object or a positional array, so
 * most cases come in pairs, and failures go through expect_failures or compare the message of a
 * caught error. Writing is checked as whole strings, which also fixes the member order. The cases
 * are independent and share no state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kiv/inference/records/classify_request.hpp"
#include "kiv/inference/records/embed_request.hpp"
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/search_records.hpp"
#include "kiv/inference/records/speech_records.hpp"
#include "kiv/testing/record_cases.hpp"
#include "read_errors.hpp"

namespace kiv::inference {
namespace service_records_test {

using kiv::json::read;
using kiv::json::write;
using kiv::testing::expect_failures;

// Positional arrays differ per record. ClassifyRequest insists on its third element, so a missing
// model has to be written as null, while EmbedRequest fills in whatever is left off the end.
// Unknown object members, such as the x given to FetchRequest, are ignored.
TEST(ToolRequests, ClassifyEmbedSearchFetch) {
  EXPECT_EQ(read<ClassifyRequest>(R"({"text":"t","labels":["a","b"]})"), (ClassifyRequest{"t", {"a", "b"}, std::nullopt}));
  EXPECT_EQ(read<ClassifyRequest>(R"(["t",[],null])"), (ClassifyRequest{"t", {}, std::nullopt}));
  // The outer array is the record and the inner one its list of texts; the three other fields take
  // their defaults.
  EXPECT_EQ(read<EmbedRequest>(R"([["a","b"]])"), (EmbedRequest{{"a", "b"}, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(read<SearchRequest>(R"({"query":"q"})").max_results, std::nullopt);
  // This is the largest value that fits into 32 bits. One more is refused further down instead of
  // wrapping to 0.
  EXPECT_EQ(read<SearchRequest>(R"(["q",4294967295])").max_results, 4294967295u);
  EXPECT_EQ(read<FetchRequest>(R"({"url":"u","x":1})").url, "u");
  expect_failures<ClassifyRequest>({
      {R"(["t",["a"]])", "invalid length 2, expected struct ClassifyRequest with 3 elements"},
      {R"({"text":"t","labels":null})", "invalid type: unit value, expected a sequence"},
      {R"({"text":"t","labels":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"labels":[]})", "missing field `text`"},
  });
  expect_failures<EmbedRequest>({
      {R"({"texts":["a"],"is_query":null})", "invalid type: unit value, expected a boolean"},
      {R"([])", "invalid length 0, expected struct EmbedRequest with 4 elements"},
  });
  expect_failures<SearchRequest>({
      {R"({"query":"q","max_results":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"query":"q","max_results":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"query":"q","max_results":"5"})", "invalid type: string \"5\", expected u32"},
      {R"([])", "invalid length 0, expected struct SearchRequest with 2 elements"},
  });
  expect_failures<FetchRequest>({
      {R"({})", "missing field `url`"},
      {R"([])", "invalid length 0, expected struct FetchRequest with 1 element"},
  });
  // The same surplus element gives two messages. A parsed value knows its length and reports 2,
  // while the text reader meets the extra element where the array should end.
  EXPECT_EQ(testing::message_from_value<FetchRequest>(R"(["u","v"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(testing::message_from_text<FetchRequest>(R"(["u","v"])"), "trailing characters");
}

// No wish means 5 hits. Otherwise the number is held between 1 and 20, so 0 becomes 1 and 21
// becomes 20.
TEST(ToolRequests, SearchHitCount) {
  const struct {
    std::optional<std::uint32_t> asked;
    std::uint32_t sent;
  } cases[] = {{std::nullopt, 5}, {0, 1}, {1, 1}, {20, 20}, {21, 20}, {1000, 20}};
  for (const auto& c : cases) EXPECT_EQ(clamp_search_results(c.asked), c.sent);
}

TEST(ToolResults, Written) {
  // JSON has no NaN, so the score is written as null. A missing optional is different: its member
  // is left out altogether, as with the second hit's date.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write(SearchResponse{"q", {{"t", "u", "s", 0.5, "2024-01-01"}, {"t2", "u2", "", nan, std::nullopt}}, "tavily"}),
            R"({"query":"q","results":[{"title":"t","url":"u","snippet":"s","score":0.5,"published_date":"2024-01-01"},)"
            R"({"title":"t2","url":"u2","snippet":"","score":null}],"source":"tavily"})");
  EXPECT_EQ(write(FetchResponse{"u", 200, "text/html", "T", "x"}),
            R"({"url":"u","status":200,"content_type":"text/html","title":"T","text":"x"})");
  EXPECT_EQ(write(FetchResponse{"u", 404, "text/plain", std::nullopt, ""}),
            R"({"url":"u","status":404,"content_type":"text/plain","text":""})");
  EXPECT_EQ(write(SynthesizeResult{"/a.wav", "audio/wav", std::nullopt, "v"}),
            R"({"audio_path":"/a.wav","media_type":"audio/wav","voice_used":"v"})");
  // An empty word list is left out just like the absent model and language.
  EXPECT_EQ(write(Transcription{"hi", std::nullopt, std::nullopt, {}}), R"({"text":"hi"})");
  // Infinity also turns into null, and the float 0.1f is written as 0.1 without the extra digits a
  // conversion to double would show.
  EXPECT_EQ(write(Transcription{"hi", "m", "en", {{0.1f, std::numeric_limits<float>::infinity(), "hi"}}}),
            R"({"text":"hi","model_used":"m","language":"en","words":[{"start":0.1,"end":null,"text":"hi"}]})");
}

TEST(MediaRequests, Read) {
  const auto image = read<GenerateImageRequest>(R"({"prompt":"p"})");
  EXPECT_EQ(image.format, "png");
  EXPECT_EQ(image, (GenerateImageRequest{.prompt = "p"}));
  // The short array must give the same record as the object, defaults such as the png format
  // included.
  EXPECT_EQ(read<GenerateImageRequest>(R"(["p"])"), image);
  // Width is the fourth position, and the nulls before it leave their fields unset.
  const auto sized = read<GenerateImageRequest>(R"(["p",null,null,512])");
  EXPECT_EQ(sized.width, 512u);
  EXPECT_FALSE(sized.model.has_value());
  EXPECT_EQ(read<GenerateImageRequest>(R"({"prompt":"p","guidance":7})").guidance, 7.0f);
  // An enum value may also be written as an object with the variant's name as key and null as
  // content.
  EXPECT_EQ(read<GenerateVideoRequest>(R"({"prompt":"p","mode":{"i2v":null}})").mode, VideoMode::i2v);
  EXPECT_EQ(read<GenerateVideoRequest>(R"({"prompt":"p"})").format, "mp4");
  // Here ref_audio, ref_text and instruct are accepted as other spellings of the longer field
  // names.
  const auto speech = read<SynthesizeRequest>(R"({"text":"t","ref_audio":"a","ref_text":"b","instruct":"c"})");
  EXPECT_EQ(speech.format, "wav");
  EXPECT_FALSE(speech.strict_capabilities);
  EXPECT_EQ(speech.reference_audio_path, "a");
  EXPECT_EQ(speech.reference_text, "b");
  EXPECT_EQ(speech.voice_instruction, "c");
  EXPECT_EQ(read<TranscribeRequest>(R"(["a.wav",null,"en"])").language, "en");

  // Fills the 13 positions, with the format as the tenth, and adds one element too many; the
  // message therefore says length 14.
  const std::string thirteen = R"(["p",null,null,null,null,null,null,null,null,"png",null,null,null,1])";
  expect_failures<GenerateImageRequest>({
      {R"({"prompt":"p","format":null})", "invalid type: unit value, expected a string"},
      {R"([])", "invalid length 0, expected struct GenerateImageRequest with 13 elements"},
      {R"({"prompt":"p","width":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"prompt":"p","width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(5)", "invalid type: integer `5`, expected struct GenerateImageRequest"},
  });
  EXPECT_EQ(testing::message_from_value<GenerateImageRequest>(thirteen), "invalid length 14, expected fewer elements in array");
  expect_failures<GenerateVideoRequest>({
      {R"({"prompt":"p","mode":"I2V"})",
       "unknown variant `I2V`, expected one of `t2v`, `i2v`, `audio_video`, `audio_ref_video`, `extend`, `retake`"},
      {R"([])", "invalid length 0, expected struct GenerateVideoRequest with 22 elements"},
  });
  // Both spellings name the same field, so giving the two together is a duplicate, reported under
  // the longer name.
  expect_failures<SynthesizeRequest>({
      {R"({"text":"t","ref_audio":"a","reference_audio_path":"b"})", "duplicate field `reference_audio_path`", true},
      {R"([])", "invalid length 0, expected struct SynthesizeRequest with 11 elements"},
  });
  expect_failures<TranscribeRequest>({{R"([])", "invalid length 0, expected struct TranscribeRequest with 5 elements"}});
}

TEST(EnrollAudio, Read) {
  // The tag may stand before or after the other members, and in an array it comes first. The two
  // objects name no channels, so the 1 they must yield is the default.
  for (const char* text : {R"({"kind":"pcm","sample_rate":16000,"data_b64":"AAA="})",
                           R"({"sample_rate":16000,"data_b64":"AAA=","kind":"pcm"})", R"(["pcm",16000,1,"AAA="])"}) {
    const auto pcm = std::get<PcmAudio>(parse_enroll_audio_spec(text));
    EXPECT_EQ(pcm.channels, 1);
    EXPECT_EQ(pcm.sample_rate, 16000u);
  }
  // Any 16-bit channel count reads; the enrollment refuses 0 itself.
  for (const std::uint16_t channels : {0, 65535}) {
    // The highest and lowest 16-bit counts both get through the reader, unlike 70000 and unlike a
    // sample rate of 0 in the cases below.
    const std::string text = R"({"kind":"pcm","sample_rate":8000,"channels":)" + std::to_string(channels) + R"(,"data_b64":""})";
    EXPECT_EQ(std::get<PcmAudio>(parse_enroll_audio_spec(text)).channels, channels);
  }
  EXPECT_EQ(std::get<WavAudio>(parse_enroll_audio_spec(R"({"kind":"wav","path":"/a.wav","x":1})")).path, "/a.wav");
  struct Case {
    const char* text;
    const char* message;
  };
  // In the array form the tag is not counted: ["pcm",16000,1] is reported as length 2 and ["wav"]
  // as length 0.
  const Case cases[] = {
      {R"({"kind":"wav"})", "missing field `path`"},
      {R"({"kind":"mp3"})", "unknown variant `mp3`, expected `pcm` or `wav`"},
      {R"({"path":"a"})", "missing field `kind`"},
      {R"({"kind":"wav","kind":"wav","path":"a"})", "duplicate field `kind`"},
      {R"({"kind":"pcm","sample_rate":16000,"channels":70000,"data_b64":""})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"pcm","sample_rate":0,"data_b64":""})", "invalid value: integer `0`, expected a sample rate of at least 1 Hz"},
      {R"(["pcm",16000,1])", "invalid length 2, expected struct variant EnrollAudioSpec::Pcm with 3 elements"},
      {R"(["wav"])", "invalid length 0, expected struct variant EnrollAudioSpec::Wav with 1 element"},
      {R"("wav")", "invalid type: string \"wav\", expected internally tagged enum EnrollAudioSpec"},
      {R"([])", "invalid length 0, expected internally tagged enum EnrollAudioSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_enroll_audio_spec(c.text);
      // Reached when nothing was thrown. Without it, input that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "read without error";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::inference
