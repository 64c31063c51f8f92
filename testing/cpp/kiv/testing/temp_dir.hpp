// Scratch files of the tests: a fresh temporary directory removed with everything in it, and a
// whole-file reader. A `TempDir` belongs to one test; distinct ones may be used concurrently.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::testing {

// The whole content of a file, as bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory whose path is `length` characters long, made of nested directories under `base`
// (at least two characters shorter).
inline std::filesystem::path make_long_dir(const std::filesystem::path& base, std::size_t length) {
  std::string path = base.string();
  while (path.size() < length) {
    std::size_t piece = std::min<std::size_t>(length - path.size() - 1, 64);
    if (length - path.size() - 1 - piece == 1) --piece;  // a last "/" alone would name nothing
    path += "/" + std::string(piece, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

// A fresh directory under the system's temporary directory, removed with everything in it
// (entries a test made read-only included).
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The absolute path of `rel` as text.
  std::string at(const std::string& rel) const { return (path_ / rel).string(); }

  // Writes `content` to `rel`, creating parent directories; returns the path as text.
  std::string write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string read(const std::string& rel) const { return slurp(path_ / rel); }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::testing
