// Codecs of the external-agent run options.
#include "kiv/external_agents/invoke_options.hpp"

#include <algorithm>

#include "kiv/json/path.hpp"
#include "kiv/json/record.hpp"

namespace kiv::external_agents {

using kiv::json::read_optional_path;
using kiv::json::read_path;
using kiv::json::write_optional_path;
using kiv::json::write_path;

namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

KIV_JSON_DEFINE(ImageAttachment, "ImageAttachment",
                field("path", &ImageAttachment::path).with(&read_path, &write_path),
                field("media_type", &ImageAttachment::media_type).or_default());

KIV_JSON_DEFINE(InvokeOptions, "InvokeOptions",
                field("cwd", &InvokeOptions::cwd).or_default().with(&read_optional_path, &write_optional_path),
                field("allowed_tools", &InvokeOptions::allowed_tools).or_default(),
                field("max_turns", &InvokeOptions::max_turns).or_default(),
                field("model", &InvokeOptions::model).or_default(),
                field("timeout_secs", &InvokeOptions::timeout_secs).or_default(),
                field("mcp_endpoint", &InvokeOptions::mcp_endpoint).or_default(),
                field("attachments", &InvokeOptions::attachments).or_default());

namespace {

// The options text of a run: an object only. The record's array form (its members in order)
// stays for nested and stored uses, but a caller's options are named members.
struct OptionsObject {
  InvokeOptions options;
};

void kiv_json_read(kiv::json::Reader& r, OptionsObject& out) {
  if (r.peek() != kiv::json::Reader::Kind::object) r.fail_invalid_type("struct InvokeOptions");
  kiv::json::read_into(r, out.options);
}

}  // namespace

InvokeOptions decode_invoke_options(std::string_view text) {
  if (is_blank(text)) return InvokeOptions{};
  return kiv::json::read<OptionsObject>(text).options;
}

}  // namespace kiv::external_agents
