/*
 * Turns a program name into a path that can be run. An environment variable derived from the name
 * decides first, and PATH is searched only when that variable is unset or empty. Absence is
 * reported as an empty optional, and program_not_found_text reads the environment again to word
 * the reason, so it should be called before the environment changes. The browser lookup takes no
 * such variable and tests existence rather than the execute permission.
 */
#include "kiv/base/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kiv/base/utf8.hpp"

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

// The regular-file test matters because a directory with search permission also passes the X_OK
// check. stat follows symbolic links, so a link to an executable file counts.
bool executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// For example, "foo-bar.x" gives KIV_FOO_BAR_X_BIN. '-' and '.' both become '_', so "a-b" and
// "a.b" share one setting.
std::string program_setting_name(std::string_view name) {
  std::string setting = "KIV_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      setting.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '-' || c == '.') {
      setting.push_back('_');
    } else {
      setting.push_back(c);
    }
  }
  setting += "_BIN";
  return setting;
}

std::optional<fs::path> find_program(std::string_view name, const FindProgramOptions& options) {
  if (name.empty()) return std::nullopt;
  const std::string setting = program_setting_name(name);
  // A non-empty setting is final: if it names no executable file the result is empty, with no
  // fallback to PATH. It also applies when search_path is off.
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') {
    fs::path configured(value);
    if (executable_file(configured)) return configured;
    return std::nullopt;
  }
  if (!options.search_path) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path direct{std::string(name)};
    if (executable_file(direct)) return direct;
    return std::nullopt;
  }
  const auto entries = path_entries();
  if (!entries) return std::nullopt;
  for (const std::string_view entry : *entries) {
    // front() is valid here because path_entries drops empty entries.
    if (entry.front() != '/') continue;
    fs::path candidate = fs::path(std::string(entry)) / std::string(name);
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> path_entries() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return path_entries(std::string_view(path));
}

// The views point into path_text, which must outlive them. "/bin::/usr/bin:" gives "/bin" and
// "/usr/bin".
std::vector<std::string_view> path_entries(std::string_view path_text) {
  std::vector<std::string_view> entries;
  std::string_view rest = path_text;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) entries.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

std::string program_not_found_text(std::string_view name, const FindProgramOptions& options) {
  const std::string program = "program `" + utf8::excerpt(utf8::lossy(name)) + "`";
  const std::string setting = program_setting_name(utf8::message_excerpt(name));
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') {
    std::error_code ec;
    // With the error_code overload a failed check does not throw; it yields false and reads as
    // "does not exist".
    const bool exists = fs::exists(value, ec);
    return program + " not found: " + setting + " is \"" + utf8::excerpt(utf8::lossy(value)) + "\", which " +
           (exists ? "is not an executable file" : "does not exist");
  }
  if (!options.search_path || name.find('/') != std::string_view::npos) {
    return program + " not found (" + setting + " may name it)";
  }
  return program + " not found on PATH (" + setting + " may name it)";
}

std::optional<fs::path> find_chromium_browser() {
  static constexpr const char* kBundles[] = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
  };
  std::error_code ec;
  for (const char* bundle : kBundles) {
    if (fs::exists(bundle, ec)) return fs::path(bundle);
  }
  const char* path = std::getenv("PATH");
  // PATH is read as text: a value that is not valid UTF-8 ends the search without a hit.
  if (path == nullptr || !utf8::is_valid(path)) return std::nullopt;
  for (const std::string_view entry : path_entries().value_or(std::vector<std::string_view>{})) {
    // As in find_program: a relative entry would run whatever the working directory holds, so it
    // is skipped.
    if (entry.front() != '/') continue;
    // Directory order outranks name order: all three names are tried in one entry before the next
    // entry is looked at.
    for (const char* name : {"google-chrome", "chromium", "chromium-browser"}) {
      fs::path candidate = fs::path(std::string(entry)) / name;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace kiv::base
