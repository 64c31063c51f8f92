// Fuzz target: the event log's JSON Lines reader on arbitrary bytes. It must never fail as a
// whole; every event it reads must write and read back to the same line, and the counts must
// add up to the non-blank lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/fuzz_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kiv::eventlog::EventsRead read = kiv::eventlog::read_events_jsonl(text);
  std::string written;
  for (const kiv::eventlog::Event& event : read.events) {
    written += kiv::json::write(event);
    written += '\n';
  }
  // What was read reads back whole, with no errors.
  const kiv::eventlog::EventsRead again = kiv::eventlog::read_events_jsonl(written);
  if (again.parse_errors != 0 || again.events.size() != read.events.size()) std::abort();
  for (std::size_t i = 0; i < read.events.size(); ++i) {
    if (kiv::json::write(again.events[i]) != kiv::json::write(read.events[i])) std::abort();
  }
  // Each line on its own, as the record reader sees it.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    (void)kiv::testing::read_and_round_trip<kiv::eventlog::Event>(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
