// The exact byte text that the chain hash covers (see kiv/eventlog/chain.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/eventlog/event.hpp"

namespace kiv::eventlog::detail {

// Appends the hashed text of one event to `out`.
void append_chain_text(std::string& out, std::string_view prev, EventKind kind,
                       std::optional<std::string_view> action_id, std::optional<std::string_view> proposal_id,
                       const EventData& data, Timestamp timestamp);

}  // namespace kiv::eventlog::detail
