// kiv::json ids — random UUID version 4 text and the 12-character short id.
// Uses a per-thread generator seeded from the OS entropy source; thread-safe.
#pragma once

#include <string>

namespace kiv::json {

// A new random UUID version 4 as lowercase hyphenated text
// ("3f2a9c1e-7b4d-4e2a-9f10-5c6d7e8f9a0b").
std::string uuid_v4();
// The first 12 characters of a new uuid_v4(): "3f2a9c1e-7b4"
std::string short_id();

}  // namespace kiv::json
