// Environment variables changed for a test's scope: every variable touched through a `ScopedEnv`
// gets its earlier value (or absence) back when the object is destroyed. The environment is
// process-wide: tests that use this must not run threads that read it concurrently.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace kiv::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Unsets each of `names` (variables that would leak in from the developer's shell).
  ScopedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) unset(name);
  }
  // One variable set (or unset, with nullopt).
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kiv::testing
