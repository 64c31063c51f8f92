/*
 * Serialises one event together with the hash before it into separator-delimited text, and returns
 * that text's SHA-256 in hex. Field order, separators and number or time format all feed the
 * digest, so changing any of them changes the hashes of existing logs. append_chain_text only
 * appends, so a caller that reuses a buffer must clear it first.
 */
#include "kiv/eventlog/chain.hpp"

#include "chain_text.hpp"
#include "kiv/base/hash.hpp"

namespace kiv::eventlog {

namespace detail {

void append_chain_text(std::string& out, std::string_view prev, EventKind kind,
                       std::optional<std::string_view> action_id, std::optional<std::string_view> proposal_id,
                       const EventData& data, Timestamp timestamp) {
  constexpr char kRecordSep = '\x1E';
  constexpr char kUnitSep = '\x1F';

  out.append(prev);
  out.push_back(kRecordSep);
  out.push_back('"');
  out.append(event_kind_name(kind));
  out.push_back('"');
  out.push_back(kRecordSep);
  // An absent id still leaves its separator behind, so the fields after it keep their positions.
  if (action_id) out.append(*action_id);
  out.push_back(kRecordSep);
  if (proposal_id) out.append(*proposal_id);
  out.push_back(kRecordSep);
  // EventData iterates in ascending byte order of its keys, which is the canonical order.
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out.push_back(kUnitSep);
    first = false;
    out.append(key);
    out.push_back('=');
    kiv::json::append(out, value);
  }
  out.push_back(kRecordSep);
  kiv::json::append_rfc3339(out, timestamp, kiv::json::FractionDigits::automatic, /*use_z=*/false);
}

}  // namespace detail

std::string chain_hash(std::string_view prev, EventKind kind, std::optional<std::string_view> action_id,
                       std::optional<std::string_view> proposal_id, const EventData& data, Timestamp timestamp) {
  std::string text;
  // The 256 bytes are only a guess for the event's own fields; longer data just makes the string
  // grow.
  text.reserve(prev.size() + 256);
  detail::append_chain_text(text, prev, kind, action_id, proposal_id, data, timestamp);
  return kiv::base::sha256_hex(text);
}

}  // namespace kiv::eventlog
