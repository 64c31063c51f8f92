// Gathering texts out of JSON documents: failure details of a hosted response, the shard names of
// a safetensors index, and the texts of a speech transcript. Pure functions that never fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/value.hpp"

namespace kiv::inference {

// "type={}" and "code={}" for the values present, in that order.
std::vector<std::string> failure_detail_pairs(const std::optional<std::string>& type,
                                              const std::optional<std::string>& code);
// "managed inference failed", with " ({pairs joined by ", "})" when there are any.
std::string managed_failure_text(const std::vector<std::string>& pairs);

// The string values of a "weight_map" object, in member order.
std::vector<std::string> weight_map_file_names(const json::Object& weight_map);
// The "text" strings of "transcripts" items.
std::vector<std::string> transcript_item_texts(const json::Array& items);
// Per item: "text" when present (taken only when a string), else "Content" when a string.
std::vector<std::string> transcript_segment_texts(const json::Array& items);

// Whether "model.safetensors.index.json" in `dir` names at least one shard and every distinct
// shard exists as a file in `dir`.
bool read_safetensors_index(const std::filesystem::path& dir);
// The transcript of the speech runtime's JSON text: a "text" string, the "transcripts" item texts
// joined with "\n", or a top-level array's segment texts joined with " "; nullopt otherwise.
std::optional<std::string> parse_transcript_json(std::string_view text);

}  // namespace kiv::inference
