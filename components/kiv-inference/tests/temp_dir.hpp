// The scratch directory and environment helpers of the inference tests: the shared ones of
// testing/cpp, and whole-file writing and reading by absolute path.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::inference::test {

using kiv::testing::TempDir;

// The shared ScopedEnv for one variable: `value` set, or the variable unset when it is null.
// (Braces name one variable and its value here, never a list of variables to unset.)
class ScopedEnv : public kiv::testing::ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) {
    if (value != nullptr) {
      set(name, value);
    } else {
      unset(name);
    }
  }
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) { return kiv::testing::slurp(p); }

}  // namespace kiv::inference::test
