// The coding-agent stand-in (testing/stand-ins/coding-agent, linked as claude, codex, gemini) as
// the tests use it: links of their own in a test directory, each with its own script file, and
// the log of every start.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"


namespace kiv::external_agents::test {

inline std::string stand_in(const std::string& tool) { return kiv::testing::stand_ins_dir() + "/" + tool; }

// A link `dir/name` to the stand-in, answering by `script` (a JSON object of steps) when given.
inline std::string link_stand_in(const std::filesystem::path& dir, const std::string& name,
                                 const kiv::json::Value& script = {}) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path link = dir / name;
  std::filesystem::create_symlink(stand_in("coding-agent"), link);
  if (!script.is_null()) {
    std::ofstream(link.string() + ".script.json", std::ios::binary) << kiv::json::to_string(script);
  }
  return link.string();
}

// The complete JSON lines of a stand-in log (a line still being written is left out); missing
// file: none.
inline std::vector<kiv::json::Value> log_lines(const std::filesystem::path& log) {
  std::vector<kiv::json::Value> out;
  const std::string text = kiv::testing::slurp(log);
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(kiv::json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

}  // namespace kiv::external_agents::test
