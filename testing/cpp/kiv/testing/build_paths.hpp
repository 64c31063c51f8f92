// Where the build tree is, found at run time from the running test binary
// (build/components/<component>/<binary>), so that no compiled test carries the absolute path
// of its tree and clones of the tree share their compiled objects through ccache.
#pragma once

#include <filesystem>

namespace kiv::testing {

// The directory of the running executable.
inline std::filesystem::path executable_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The top of the build tree, for a test binary of a component.
inline std::filesystem::path binary_dir() { return executable_dir().parent_path().parent_path(); }

}  // namespace kiv::testing
