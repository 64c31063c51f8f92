// The approval ledger: human decisions about operations, keyed by fingerprint.
//
// An `ApprovalLedger` keeps the latest `ApprovalRecord` per fingerprint in memory and, when it has
// a path, is backed by an append-only file of JSON lines (one record per line, members in field
// order, "evidence" always present, null when absent). The file is never rewritten: every
// recorded decision appends one line with a single write, so lines of concurrent writers (threads
// or processes) never interleave, and the last line of a fingerprint decides. A new ledger file is
// created with mode 0600 (the umask applies): decisions and their reasons are for the operator.
//
// `open_approval_ledger` reads the file anew, line by line; unparsable lines (a blank line, a line
// that is not UTF-8, an unknown tier, trailing bytes after the object, a line cut short by a crash
// or a failed write, also inside a character) are skipped. A torn last line is ended by the next
// record written (kiv::base::AppendFile), so the records after it read whole.
//
// A ledger is a plain value owned by its user; it holds no lock and is used by one thread at a
// time. Failures of the file are thrown as kiv::base::FileError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {

enum class ApprovalDecision : std::uint8_t { approved = 0, rejected = 1 };

KIV_JSON_DECLARE(ApprovalDecision);

// One human decision. JSON members in this order: "fingerprint", "required_tier", "decision",
// "reviewer", "reason", "evidence", "decided_at".
struct ApprovalRecord {
  std::string fingerprint;
  PermissionTier required_tier = PermissionTier::read_only;
  ApprovalDecision decision = ApprovalDecision::approved;
  std::string reviewer;
  std::string reason;
  std::optional<std::string> evidence;
  // RFC 3339 UTC with a "+00:00" offset when written by this system; any text when read.
  std::string decided_at;

  bool operator==(const ApprovalRecord&) const = default;
};

KIV_JSON_DECLARE(ApprovalRecord);

struct ApprovalLedger {
  // The backing file; none for a ledger that lives in memory only.
  std::optional<std::filesystem::path> path;
  // The latest record per fingerprint.
  std::unordered_map<std::string, ApprovalRecord> records;
  // Non-blank lines of the file that did not read as a record when it was opened.
  std::uint64_t skipped_lines = 0;
};

// A ledger without a path and without records.
ApprovalLedger new_in_memory_ledger();

// A ledger bound to `path` holding the records of the file's valid lines (a later line replaces an
// earlier one of the same fingerprint). A file that does not exist gives an empty ledger; the file
// comes into being with the first record written. Throws kiv::base::FileError when an existing
// file cannot be read (a directory, for one), and when it is not a ledger at all: no line reads
// as a record and a complete line is not valid UTF-8 (a cut last line alone is a ledger whose
// first write was torn).
ApprovalLedger open_approval_ledger(const std::filesystem::path& path);

// The record stored under exactly `fingerprint`, or nullptr. The pointer is valid until the
// ledger is next changed.
const ApprovalRecord* lookup_approval(const ApprovalLedger& ledger, std::string_view fingerprint);

// Appends the record's line to the ledger's file (when it has one), then stores the record under
// its fingerprint, replacing an earlier one, and returns the stored record. When the file cannot
// be opened or written, throws kiv::base::FileError and leaves the in-memory map unchanged.
const ApprovalRecord& write_approval_record(ApprovalLedger& ledger, ApprovalRecord record);

// Records a decision under a fingerprint and tier chosen by the caller (unchecked; any text, the
// empty one included), stamped with the current time, through `write_approval_record`. Returns
// the recorded record; throws kiv::base::FileError as `write_approval_record` does.
ApprovalRecord record_for_fingerprint(ApprovalLedger& ledger, std::string fingerprint,
                                      PermissionTier required_tier, ApprovalDecision decision,
                                      std::string reviewer, std::string reason,
                                      std::optional<std::string> evidence = std::nullopt);

// The current UTC time as written in `decided_at`: "2024-05-01T12:30:00.250+00:00".
std::string approval_timestamp_now();

}  // namespace kiv::engine
