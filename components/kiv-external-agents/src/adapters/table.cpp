#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "adapters/credentials.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/detection.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents {

namespace adapters {

bool file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool dir_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool any_contains(const std::vector<std::string>& names, std::initializer_list<std::string_view> parts) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return name.find(part) != std::string::npos; });
  });
}

bool any_equals(const std::vector<std::string>& names, std::initializer_list<std::string_view> texts) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(texts.begin(), texts.end(), name) != texts.end();
  });
}

}  // namespace adapters

std::optional<std::vector<std::string>> credential_file_keys(const std::filesystem::path& file) {
  std::string text;
  {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  }
  kiv::json::Value doc;
  try {
    doc = kiv::json::parse(text);
  } catch (const kiv::json::Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.as_object()) {
    std::string lowered = name;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    names.push_back(std::move(lowered));
  }
  return names;
}

namespace {

const std::array<AgentCliAdapter, 3>& table() {
  // One per process: a child of fork() makes its own rather than wait for one that a thread of
  // its parent was making at the fork.
  static constinit base::PerProcess<std::array<AgentCliAdapter, 3>> adapters;
  return adapters.get([] {
    const auto known = known_agent_clis();
    return std::array<AgentCliAdapter, 3>{{
        {0, known[0], &parse_version_text, &adapters::claude_code::inspect_credentials,
         &adapters::claude_code::probe_sign_in},
        {1, known[1], &parse_version_text, &adapters::codex::inspect_credentials, &adapters::codex::probe_sign_in},
        {2, known[2], &parse_version_text, &adapters::gemini::inspect_credentials, &adapters::gemini::probe_sign_in},
    }};
  });
}

}  // namespace

std::span<const AgentCliAdapter> agent_cli_adapters() { return table(); }

const AgentCliAdapter* adapter_for_id(std::string_view id) {
  for (const AgentCliAdapter& adapter : table()) {
    if (adapter.id() == id) return &adapter;
  }
  return nullptr;
}

}  // namespace kiv::external_agents
