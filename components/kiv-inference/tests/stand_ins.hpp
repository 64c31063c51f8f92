// The stand-in programs of testing/stand-ins (fake vllm-mlx, uv, launcher interpreter and
// mlx-audio programs), and a scope that gives a test its own HOME and PATH.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"
#include "temp_dir.hpp"

namespace kiv::inference::test {

inline std::filesystem::path stand_in(const std::string& name) {
  return kiv::testing::source_dir() / "testing" / "stand-ins" / name;
}

// A symbolic link `dir/name` to the stand-in `program`.
inline std::filesystem::path link_stand_in(const std::filesystem::path& dir, const std::string& name,
                                           const std::string& program) {
  std::filesystem::create_directories(dir);
  const auto link = dir / name;
  std::filesystem::create_symlink(stand_in(program), link);
  return link;
}

// The JSON lines of a log file written by a stand-in.
inline std::vector<json::Value> json_lines(const std::filesystem::path& file) {
  std::vector<json::Value> out;
  const std::string text = read_text(file);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(json::parse(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// A temporary HOME, and a PATH of `bin` (under it) followed by the system directories.
class ScopedHome {
 public:
  ScopedHome()
      : home_("HOME", dir_.path().c_str()),
        path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()) {
    std::filesystem::create_directories(dir_ / "bin");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_.path() / rel; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv path_;
};

}  // namespace kiv::inference::test
