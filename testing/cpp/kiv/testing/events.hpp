// Readers of an engine runtime's event log for the tests: its events, those of one kind, their
// kind names, and its tracked spans. Each call takes the log's lock for the copy only, so the
// runtime may keep working while a test reads.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/runtime.hpp"
#include "kiv/eventlog/event.hpp"

namespace kiv::testing {

// The log's events, in order.
inline std::vector<eventlog::Event> events_of(const engine::Runtime& runtime) {
  auto log = runtime.event_log->try_lock();
  return (*log)->events();
}

// The events of one kind, in order.
inline std::vector<eventlog::Event> events_of_kind(const engine::Runtime& runtime, std::string_view kind) {
  std::vector<eventlog::Event> out;
  for (auto& event : events_of(runtime)) {
    if (eventlog::event_kind_name(event.kind) == kind) out.push_back(std::move(event));
  }
  return out;
}

// The kinds of the log's events in order, by name.
inline std::vector<std::string> event_kinds(const engine::Runtime& runtime) {
  std::vector<std::string> kinds;
  for (const auto& event : events_of(runtime)) kinds.emplace_back(eventlog::event_kind_name(event.kind));
  return kinds;
}

// The names of the events whose kind is among `kinds`, in log order.
inline std::vector<std::string> kinds_among(const engine::Runtime& runtime, const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& event : events_of(runtime)) {
    const std::string name(eventlog::event_kind_name(event.kind));
    if (std::find(kinds.begin(), kinds.end(), name) != kinds.end()) out.push_back(name);
  }
  return out;
}

inline std::vector<eventlog::TrackedEntry> spans_of(const engine::Runtime& runtime) {
  auto log = runtime.event_log->try_lock();
  return (*log)->spans();
}

}  // namespace kiv::testing
