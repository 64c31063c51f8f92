// How remote code looks up a credential by name: the environment variable when it is set and
// not empty, else (once the accounts subsystem provides one) the keychain entry of that name.
//
// A lookup is a plain function object; `env_credential_lookup` reads the process environment at
// call time and may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::inference {

// The value of a credential, or nullopt when it is missing or the lookup fails.
using CredentialLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment variable of that name when it is set and not empty.
std::optional<std::string> env_credential(std::string_view name);
inline CredentialLookup env_credential_lookup() { return env_credential; }

}  // namespace kiv::inference
