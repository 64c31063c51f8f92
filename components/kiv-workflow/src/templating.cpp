// Placeholders filled into the value trees of steps and sink proposals.
#include "kiv/workflow/templating.hpp"

#include <exception>

#include "kiv/json/codec.hpp"

namespace kiv::workflow {

namespace {

constexpr std::string_view kItem = "{{item}}";
constexpr std::string_view kIndex = "{{index}}";
constexpr std::string_view kPayload = "{{payload}}";

// Every occurrence of `pattern`, left to right, replaced; inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + pattern.size();
  }
  out.append(text, from);
  return out;
}

// Calls fn on every string of the tree.
template <class Fn>
void each_string(kiv::json::Value& value, const Fn& fn) {
  if (std::string* s = value.get_string()) {
    fn(*s);
  } else if (kiv::json::Array* items = value.get_array()) {
    for (kiv::json::Value& item : *items) each_string(item, fn);
  } else if (kiv::json::Object* members = value.get_object()) {
    for (auto& member : *members) each_string(member.second, fn);
  }
}

}  // namespace

std::string value_to_text(const kiv::json::Value& value) {
  if (const std::string* s = value.get_string()) return *s;
  return kiv::json::to_string(value);
}

void substitute_item_placeholders(kiv::json::Value& value, std::string_view item, std::uint64_t index) {
  const std::string index_text = std::to_string(index);
  each_string(value, [&](std::string& s) {
    const bool has_item = s.find(kItem) != std::string::npos;
    if (!has_item && s.find(kIndex) == std::string::npos) return;
    std::string filled = has_item ? replace_all(s, kItem, item) : s;
    s = replace_all(filled, kIndex, index_text);
  });
}

void substitute_payload_placeholder(kiv::json::Value& value, std::string_view payload) {
  each_string(value, [&](std::string& s) {
    if (s.find(kPayload) != std::string::npos) s = replace_all(s, kPayload, payload);
  });
}

base::Expected<StageStep, WorkflowError> template_body_for_item(const StageStep& body, std::string_view item,
                                                                std::uint64_t index) {
  kiv::json::Value tree;
  try {
    tree = kiv::json::to_value(body);
  } catch (const std::exception& e) {
    return WorkflowError(error::StageFailed{"foreach", std::string("serialize body: ") + e.what()});
  }
  substitute_item_placeholders(tree, item, index);
  try {
    return kiv::json::from_value<StageStep>(tree);
  } catch (const std::exception& e) {
    return WorkflowError(error::StageFailed{"foreach", std::string("rebuild templated body: ") + e.what()});
  }
}

base::Expected<ir::ActionProposal, std::string> template_sink_proposal(const ir::ActionProposal& sink,
                                                                       std::string_view payload) {
  kiv::json::Value tree;
  try {
    tree = kiv::json::to_value(sink);
  } catch (const std::exception& e) {
    return std::string("serialize sink proposal: ") + e.what();
  }
  substitute_payload_placeholder(tree, payload);
  try {
    return kiv::json::from_value<ir::ActionProposal>(tree);
  } catch (const std::exception& e) {
    return std::string("rebuild templated sink: ") + e.what();
  }
}

}  // namespace kiv::workflow
