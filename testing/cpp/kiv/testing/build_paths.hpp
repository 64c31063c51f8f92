// Where the build and source trees are, found at run time from the running test binary
// (build/components/<component>/<binary>), so that no compiled test carries the absolute path
// of its tree and clones of the tree share their compiled objects through ccache.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::testing {

// The directory of the running executable.
inline std::filesystem::path executable_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The top of the build tree, for a test binary of a component.
inline std::filesystem::path binary_dir() { return executable_dir().parent_path().parent_path(); }

// The source tree the build tree was configured from (its CMake cache says), or an empty path.
inline std::filesystem::path source_dir() {
  std::ifstream cache(binary_dir() / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

}  // namespace kiv::testing
