// Small helpers shared by the event-log tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::eventlog::testing {

inline Timestamp ts(std::string_view rfc3339) { return kiv::json::parse_rfc3339(rfc3339); }

}  // namespace kiv::eventlog::testing
