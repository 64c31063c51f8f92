// Where the build and source trees are, found at run time from the running test binary
// (build/components/<component>/<binary>, build/bench/<binary>), so that no compiled test carries
// the absolute path of its tree and clones of the tree share their compiled objects through
// ccache.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kiv::testing {

// The directory of the running executable.
inline std::filesystem::path executable_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The top of the build tree: the nearest directory above the running binary with a CMake cache.
inline std::filesystem::path binary_dir() {
  const std::filesystem::path exe = executable_dir();
  for (std::filesystem::path dir = exe; dir.has_relative_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir;
  }
  return exe.parent_path().parent_path();
}

// The value of `name` in the build tree's CMake cache (any type), or an empty text.
inline std::string cache_value(std::string_view name) {
  std::ifstream cache(binary_dir() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      const std::size_t equals = line.find('=', name.size());
      if (equals != std::string::npos) return line.substr(equals + 1);
    }
  }
  return {};
}

// The source tree the build tree was configured from (its CMake cache says), or an empty path.
inline std::filesystem::path source_dir() { return cache_value("CMAKE_HOME_DIRECTORY"); }

// Where set-up put the real Qwen3 tokenizer.json (in the build's third-party folder), or an empty
// text when it could not fetch it.
inline std::string qwen3_tokenizer_json() {
  const std::string third_party = cache_value("KIV_THIRD_PARTY_DIR");
  if (third_party.empty()) return {};
  const std::filesystem::path path = std::filesystem::path(third_party) / "tokenizer-qwen3" / "models" / "tokenizer.json";
  return std::filesystem::exists(path) ? path.string() : std::string();
}

// The folder of the stand-ins of outside programs (testing/stand-ins in the source tree).
inline const std::string& stand_ins_dir() {
  static const std::string dir = (source_dir() / "testing" / "stand-ins").string();
  return dir;
}

}  // namespace kiv::testing
