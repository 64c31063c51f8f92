// Fuzz target: the state store's change journal read line by line, as a crash may leave it
// (any bytes, a cut last line). Every complete line either reads as a StateChange that writes
// and reads back to the same text, or is refused with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/base/file.hpp"
#include "kiv/state/state_change.hpp"
#include "kiv/testing/fuzz_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kiv::base::LinesRead read = kiv::base::split_complete_lines(text);
  for (const std::string& line : read.lines) {
    (void)kiv::testing::read_and_round_trip<kiv::state::StateChange>(line);
  }
  return 0;
}
