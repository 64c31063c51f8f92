// kiv::eventlog chain hash — the tamper-evident link between consecutive chained events.
//
// `chain_hash` is SHA-256 over a fixed text built from the previous hash and every field of
// an event, written as 64 lowercase hexadecimal digits. The hashed bytes are, joined by the
// record separator 0x1E:
//   prev; the kind's name in double quotes; action_id (empty when absent); proposal_id (empty
//   when absent); the data entries sorted by key in byte order, each "key=<JSON text of the
//   value>", joined by the unit separator 0x1F; the timestamp in RFC 3339 with the offset
//   "+00:00" and 0, 3, 6 or 9 fraction digits.
// Stored journals depend on this text byte for byte: it must never change. A verifier that
// recomputes a hash from a JSON line has to format the instant it read back in the "+00:00"
// form, not reuse the line's "Z" text.
//
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/eventlog/event.hpp"

namespace kiv::eventlog {

std::string chain_hash(std::string_view prev, EventKind kind, std::optional<std::string_view> action_id,
                       std::optional<std::string_view> proposal_id, const EventData& data, Timestamp timestamp);

}  // namespace kiv::eventlog
