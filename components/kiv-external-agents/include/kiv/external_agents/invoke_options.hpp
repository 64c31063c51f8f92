// Options of one run of an external coding agent (InvokeOptions) and the image
// files attached to it (ImageAttachment), with their JSON decoding.
//
// Both records are read from caller-supplied JSON; every InvokeOptions member
// is optional. Unknown members are skipped, a member given twice fails, JSON
// null means none for the optional members (but `attachments` refuses null),
// and both records also read from a JSON array of their members in order
// (trailing members may be left off; extra elements fail). Path members name
// "path string" as their expected type in error messages.
//
// Records are plain values; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::external_agents {

struct ImageAttachment {
  std::string path;                       // required; not checked here
  std::optional<std::string> media_type;

  bool operator==(const ImageAttachment&) const = default;
};

struct InvokeOptions {
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> allowed_tools;  // [] is a list, not none
  std::optional<std::uint32_t> max_turns;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> mcp_endpoint;
  std::vector<ImageAttachment> attachments;

  bool operator==(const InvokeOptions&) const = default;
};

KIV_JSON_DECLARE(ImageAttachment);
KIV_JSON_DECLARE(InvokeOptions);

// Decodes the options text of a run: a text that is empty or holds only
// whitespace gives the all-default options, as "{}" does; any other text must
// hold an object (an array, "[]" included, fails with "invalid type: sequence,
// expected struct InvokeOptions"). Throws kiv::json::Error with the decoder's
// message (callers prefix "invalid options: ").
InvokeOptions decode_invoke_options(std::string_view text);

}  // namespace kiv::external_agents
