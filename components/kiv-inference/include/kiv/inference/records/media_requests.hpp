// Media generation requests: the parameters of "generate_image"
// (`GenerateImageRequest`) and "generate_video" (`GenerateVideoRequest`, with
// its `VideoMode`).
//
// Read from a JSON object (members in any order, unknown ones ignored, a member
// given twice refused when read from text, optional members absent or null,
// defaulted members refusing null) or from an array of the members in order
// whose first element is required. Integers are unsigned, floats 32-bit. Which
// members a video mode needs is checked later by the video service, not here.
// Read only. Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

struct GenerateImageRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> output_path;
  std::string format = "png";
  std::optional<std::string> input_image_path;
  std::optional<std::uint32_t> variant_count;
  std::optional<std::string> parent_image_path;
  bool operator==(const GenerateImageRequest&) const = default;
};
KIV_JSON_DECLARE(GenerateImageRequest);

enum class VideoMode { t2v, i2v, audio_video, audio_ref_video, extend, retake };
KIV_JSON_DECLARE(VideoMode);

struct GenerateVideoRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_frames;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  std::optional<float> audio_guidance;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> output_path;
  std::string format = "mp4";
  std::optional<std::string> image_path;
  std::optional<std::string> video_path;
  std::optional<std::string> audio_path;
  bool audio_passthrough = false;
  std::optional<std::uint32_t> extend_after_frame;
  std::optional<std::uint32_t> extend_context_frames;
  std::optional<std::uint32_t> retake_start_frame;
  std::optional<std::uint32_t> retake_end_frame;
  std::optional<VideoMode> mode;
  bool operator==(const GenerateVideoRequest&) const = default;
};
KIV_JSON_DECLARE(GenerateVideoRequest);

}  // namespace kiv::inference
