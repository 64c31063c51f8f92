// Record descriptions of the media and speech records.
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/speech_records.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

namespace {

// Enrollment divides by the sample rate: zero is refused here. The channel count is read as
// any 16-bit value; the enrollment itself refuses 0 channels, after an empty buffer.
void read_sample_rate(kiv::json::Reader& r, std::uint32_t& v) {
  kiv::json::read_into(r, v);
  // The check needs the value that was just read, so it comes second. It runs during reading, so
  // the failure is reported as a JSON error of the request and not later as a failed enrollment.
  if (v == 0) r.fail_invalid_value("integer `0`", "a sample rate of at least 1 Hz");
}
void read_f32(kiv::json::Reader& r, float& v) { kiv::json::read_into(r, v); }
// Writes the shortest digits that identify the float, so a word start of 0.1 stays 0.1 and does
// not become 0.10000000149011612, as it would after widening to double.
void write_f32(kiv::json::Writer& w, const float& v) { w.f32_shortest(v); }
// Widens to 64 bits, which holds every 32-bit value unchanged; it exists because with() takes a
// reader and a writer together.
void write_u32(kiv::json::Writer& w, const std::uint32_t& v) { w.u64(v); }
void write_u16(kiv::json::Writer& w, const std::uint16_t& v) { w.u64(v); }

}  // namespace

// The prompt is the only member without a default, so {"prompt":"a cat"} is a complete request
// with format "png". No member has a skip rule, so a written request also shows the ones that were
// not given.
KIV_JSON_DEFINE(GenerateImageRequest, "GenerateImageRequest",
                field("prompt", &GenerateImageRequest::prompt),
                field("model", &GenerateImageRequest::model).or_default(),
                field("negative_prompt", &GenerateImageRequest::negative_prompt).or_default(),
                field("width", &GenerateImageRequest::width).or_default(),
                field("height", &GenerateImageRequest::height).or_default(),
                field("steps", &GenerateImageRequest::steps).or_default(),
                field("guidance", &GenerateImageRequest::guidance).or_default(),
                field("seed", &GenerateImageRequest::seed).or_default(),
                field("output_path", &GenerateImageRequest::output_path).or_default(),
                field("format", &GenerateImageRequest::format).default_value("png"),
                field("input_image_path", &GenerateImageRequest::input_image_path).or_default(),
                field("variant_count", &GenerateImageRequest::variant_count).or_default(),
                field("parent_image_path", &GenerateImageRequest::parent_image_path).or_default());

// These strings are the JSON form of the modes; the enumerators may be renamed freely, the strings
// may not without breaking existing requests.
KIV_JSON_DEFINE_ENUM(VideoMode, "VideoMode",
                     {VideoMode::t2v, "t2v"},
                     {VideoMode::i2v, "i2v"},
                     {VideoMode::audio_video, "audio_video"},
                     {VideoMode::audio_ref_video, "audio_ref_video"},
                     {VideoMode::extend, "extend"},
                     {VideoMode::retake, "retake"});

// Only the prompt lacks a default. The members for extending, retaking and audio input are read
// independently of mode, so a combination that does not fit the mode is not refused by this
// description.
KIV_JSON_DEFINE(GenerateVideoRequest, "GenerateVideoRequest",
                field("prompt", &GenerateVideoRequest::prompt),
                field("model", &GenerateVideoRequest::model).or_default(),
                field("negative_prompt", &GenerateVideoRequest::negative_prompt).or_default(),
                field("width", &GenerateVideoRequest::width).or_default(),
                field("height", &GenerateVideoRequest::height).or_default(),
                field("num_frames", &GenerateVideoRequest::num_frames).or_default(),
                field("steps", &GenerateVideoRequest::steps).or_default(),
                field("guidance", &GenerateVideoRequest::guidance).or_default(),
                field("audio_guidance", &GenerateVideoRequest::audio_guidance).or_default(),
                field("seed", &GenerateVideoRequest::seed).or_default(),
                field("fps", &GenerateVideoRequest::fps).or_default(),
                field("output_path", &GenerateVideoRequest::output_path).or_default(),
                field("format", &GenerateVideoRequest::format).default_value("mp4"),
                field("image_path", &GenerateVideoRequest::image_path).or_default(),
                field("video_path", &GenerateVideoRequest::video_path).or_default(),
                field("audio_path", &GenerateVideoRequest::audio_path).or_default(),
                field("audio_passthrough", &GenerateVideoRequest::audio_passthrough).or_default(),
                field("extend_after_frame", &GenerateVideoRequest::extend_after_frame).or_default(),
                field("extend_context_frames", &GenerateVideoRequest::extend_context_frames).or_default(),
                field("retake_start_frame", &GenerateVideoRequest::retake_start_frame).or_default(),
                field("retake_end_frame", &GenerateVideoRequest::retake_end_frame).or_default(),
                field("mode", &GenerateVideoRequest::mode).or_default());

// Three members accept a second, shorter name on input: {"text":"hi","ref_audio":"a.wav"} fills
// reference_audio_path. A new alias must not equal another member's name, or the input would
// become ambiguous.
KIV_JSON_DEFINE(SynthesizeRequest, "SynthesizeRequest",
                field("text", &SynthesizeRequest::text),
                field("model", &SynthesizeRequest::model).or_default(),
                field("voice", &SynthesizeRequest::voice).or_default(),
                field("language", &SynthesizeRequest::language).or_default(),
                field("speed", &SynthesizeRequest::speed).or_default(),
                field("output_path", &SynthesizeRequest::output_path).or_default(),
                field("format", &SynthesizeRequest::format).default_value("wav"),
                field("reference_audio_path", &SynthesizeRequest::reference_audio_path).or_default().alias("ref_audio"),
                field("reference_text", &SynthesizeRequest::reference_text).or_default().alias("ref_text"),
                field("voice_instruction", &SynthesizeRequest::voice_instruction).or_default().alias("instruct"),
                field("strict_capabilities", &SynthesizeRequest::strict_capabilities).or_default());

// Only the audio path lacks a default, so a request can leave the model, the language and the
// prompt open.
KIV_JSON_DEFINE(TranscribeRequest, "TranscribeRequest",
                field("audio_path", &TranscribeRequest::audio_path),
                field("model", &TranscribeRequest::model).or_default(),
                field("language", &TranscribeRequest::language).or_default(),
                field("prompt", &TranscribeRequest::prompt).or_default(),
                field("timestamps", &TranscribeRequest::timestamps).or_default());

// The audio path and media type are always written; the model and voice are left out when they are
// not known.
KIV_JSON_DEFINE(SynthesizeResult, "SynthesizeResult",
                field("audio_path", &SynthesizeResult::audio_path),
                field("media_type", &SynthesizeResult::media_type),
                field("model_used", &SynthesizeResult::model_used).skip_if_none(),
                field("voice_used", &SynthesizeResult::voice_used).skip_if_none());

// Start and end go through the float helpers so that times keep their short form in the JSON.
KIV_JSON_DEFINE(TranscriptWord, "TranscriptWord",
                field("start", &TranscriptWord::start).with(&read_f32, &write_f32),
                field("end", &TranscriptWord::end).with(&read_f32, &write_f32),
                field("text", &TranscriptWord::text));

// An empty word list is dropped on writing and a missing one reads as empty, so a transcription
// without word times survives a round trip.
KIV_JSON_DEFINE(Transcription, "Transcription",
                field("text", &Transcription::text),
                field("model_used", &Transcription::model_used).skip_if_none(),
                field("language", &Transcription::language).skip_if_none(),
                field("words", &Transcription::words).or_default().skip_if_empty());

// The sample rate has no default and must be above zero, while a missing channel count means mono.
// So {"kind":"pcm","sample_rate":16000,"data_b64":""} reads with channels 1, and whether the
// buffer holds enough audio is not decided here.
KIV_JSON_DEFINE(PcmAudio, "PcmAudio",
                field("sample_rate", &PcmAudio::sample_rate).with(&read_sample_rate, &write_u32),
                field("channels", &PcmAudio::channels).default_value(std::uint16_t{1}).with(&kiv::json::read_into<std::uint16_t>, &write_u16),
                field("data_b64", &PcmAudio::data_b64));
KIV_JSON_DEFINE(WavAudio, "WavAudio", field("path", &WavAudio::path));
// The "kind" member selects between samples carried in the JSON and a path to a file.
// parse_enroll_audio_spec below tests for this member by name, so both places must change
// together.
KIV_JSON_DEFINE_TAGGED(EnrollAudioSpec, "EnrollAudioSpec", "kind",
                       variant<PcmAudio>("pcm", "Pcm"),
                       variant<WavAudio>("wav", "Wav"));

// Reads the spec and passes reading errors on unchanged, except for one case: the text "[]" fails
// for want of a kind and is reported as an invalid length. An empty object "{}" also has no kind
// but keeps its missing field error.
EnrollAudioSpec parse_enroll_audio_spec(std::string_view json_text) {
  try {
    return kiv::json::read<EnrollAudioSpec>(json_text);
  } catch (const kiv::json::Error& e) {
    // An empty array names no kind: reported as a too-short sequence.
    if (e.kind() == kiv::json::ErrorKind::missing_field && e.member() == "kind") {
      kiv::json::Value v;
      try {
        // The first read gives only an error and no value, so the text is parsed again to learn
        // whether its top level is an array.
        v = kiv::json::parse(json_text);
      } catch (const kiv::json::Error&) {
        // Names the outer error on purpose: a bare throw here would pass on the error of the
        // second parse and hide the first one.
        throw e;
      }
      // The size test matters as much as the type test, because the message below states a length
      // of 0.
      if (v.is_array() && v.size() == 0) {
        kiv::json::ErrorDetail empty(kiv::json::ErrorKind::invalid_length,
                                     "invalid length 0, expected internally tagged enum EnrollAudioSpec");
        empty.expected = "internally tagged enum EnrollAudioSpec";
        // Keeps the line and column of the first error, so the position still points into the
        // caller's text.
        throw kiv::json::Error(std::move(empty), e.line(), e.column());
      }
    }
    // The inner try block is finished by now, so this passes on the original exception with its
    // details intact.
    throw;
  }
}

}  // namespace kiv::inference
