/*
 * Extracts strings from parsed JSON and puts them to use: failure details become one message,
 * shard names are checked against the disk, and transcript texts are joined. parse_transcript_json
 * tries the known layouts in turn and read_safetensors_index builds on weight_map_file_names. Both
 * turn unreadable or malformed input into an empty or false result instead of an exception.
 */
#include "remote/text_collection.hpp"

#include <algorithm>
#include <system_error>

#include "kiv/base/file.hpp"

namespace kiv::inference {

std::vector<std::string> failure_detail_pairs(const std::optional<std::string>& type,
                                              const std::optional<std::string>& code) {
  std::vector<std::string> out;
  if (type) out.push_back("type=" + *type);
  if (code) out.push_back("code=" + *code);
  return out;
}

// The pairs "type=a" and "code=b" give "managed inference failed (type=a, code=b)"; without pairs
// the parentheses are left out.
std::string managed_failure_text(const std::vector<std::string>& pairs) {
  std::string text = "managed inference failed";
  if (pairs.empty()) return text;
  text += " (";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += ", ";
    text += pairs[i];
  }
  text += ")";
  return text;
}

std::vector<std::string> weight_map_file_names(const json::Object& weight_map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : weight_map) {
    if (const auto* s = value.get_string()) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> transcript_item_texts(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* text = item.find("text")) {
      if (const auto* s = text->get_string()) out.push_back(*s);
    }
  }
  return out;
}

std::vector<std::string> transcript_segment_texts(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const json::Value* found = item.find("text");
    // "Content" is tried only when "text" is absent. An item whose "text" is present but not a
    // string contributes nothing, even if it has a "Content" string.
    if (found == nullptr) found = item.find("Content");
    if (found == nullptr) continue;
    if (const auto* s = found->get_string()) out.push_back(*s);
  }
  return out;
}

bool read_safetensors_index(const std::filesystem::path& dir) {
  json::Value parsed;
  try {
    parsed = json::parse(base::read_file(dir / "model.safetensors.index.json"));
  } catch (const std::exception&) {
    return false;
  }
  const json::Value& index = parsed;
  const auto* map = index["weight_map"].get_object();
  if (map == nullptr) return false;
  auto names = weight_map_file_names(*map);
  // std::unique removes only neighbouring duplicates, so the names must be sorted first: b, a, b
  // becomes a, b. Many tensors usually share one shard, and this checks each file once.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return false;
  for (const auto& name : names) {
    std::error_code ec;
    // The error_code overload reports a failed file check as false instead of throwing, so an
    // unreadable path counts as a missing shard.
    if (!std::filesystem::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_transcript_json(std::string_view text) {
  json::Value parsed;
  try {
    parsed = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::Value& doc = parsed;
  // A top-level "text" string wins even when it is empty; the two array layouts count only when
  // their joined text is not empty.
  if (const auto* t = doc["text"].get_string()) return *t;
  if (const auto* items = doc["transcripts"].get_array()) {
    auto joined = join(transcript_item_texts(*items), "\n");
    if (!joined.empty()) return joined;
  }
  if (const auto* items = doc.get_array()) {
    auto joined = join(transcript_segment_texts(*items), " ");
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

}  // namespace kiv::inference
