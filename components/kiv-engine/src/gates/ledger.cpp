#include "kiv/engine/gates/ledger.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::engine {

KIV_JSON_DEFINE_ENUM(ApprovalDecision, "ApprovalDecision", {ApprovalDecision::approved, "approved"},
                     {ApprovalDecision::rejected, "rejected"});

KIV_JSON_DEFINE(ApprovalRecord, "ApprovalRecord",
                field("fingerprint", &ApprovalRecord::fingerprint),
                field("required_tier", &ApprovalRecord::required_tier),
                field("decision", &ApprovalRecord::decision),
                field("reviewer", &ApprovalRecord::reviewer),
                field("reason", &ApprovalRecord::reason),
                field("evidence", &ApprovalRecord::evidence).or_default(),  // none: absent or null on reading, null on writing
                field("decided_at", &ApprovalRecord::decided_at));

ApprovalLedger new_in_memory_ledger() { return ApprovalLedger{}; }


namespace {

// A record line a crash cut inside a character (and the next writer ended): it starts as a record
// does and is well-formed UTF-8 up to a sequence the end of the line breaks off.
bool is_torn_record(std::string_view line) {
  if (!line.starts_with('{')) return false;
  for (std::size_t i = 0; i < line.size();) {
    const kiv::base::utf8::Decoded d = kiv::base::utf8::decode(line, i);
    if (!d.valid) return i + d.length == line.size();
    i += d.length;
  }
  return false;
}

}  // namespace

ApprovalLedger open_approval_ledger(const std::filesystem::path& path) {
  ApprovalLedger ledger;
  ledger.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ledger;  // created by the first record written

  const std::string text = kiv::base::read_file(path);
  // Each line is judged on its own: a crash may cut the last line inside a character, and that
  // must not make the records around it unreadable.
  bool complete_line_not_utf8 = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!kiv::base::utf8::is_valid(line)) {
      ++ledger.skipped_lines;
      if (nl != std::string_view::npos && !is_torn_record(line)) complete_line_not_utf8 = true;
      continue;
    }
    line = kiv::base::utf8::trim_white_space(line);
    if (line.empty()) continue;
    ApprovalRecord record;
    try {
      kiv::json::read(line, record);
    } catch (const kiv::json::Error&) {
      ++ledger.skipped_lines;  // unparsable lines, a cut-short last line among them, are not records
      continue;
    }
    std::string key = record.fingerprint;
    ledger.records.insert_or_assign(std::move(key), std::move(record));
  }
  if (complete_line_not_utf8 && ledger.records.empty()) {
    throw kiv::base::FileError(
        fmt::format("failed to read approval ledger {}: stream did not contain valid UTF-8",
                    base::utf8::quoted_excerpt(path.native())),
        path, EILSEQ, "stream did not contain valid UTF-8");
  }
  return ledger;
}

const ApprovalRecord* lookup_approval(const ApprovalLedger& ledger, std::string_view fingerprint) {
  if (ledger.records.empty()) return nullptr;
  const auto it = ledger.records.find(std::string(fingerprint));
  return it == ledger.records.end() ? nullptr : &it->second;
}

const ApprovalRecord& write_approval_record(ApprovalLedger& ledger, ApprovalRecord record) {
  if (ledger.path) {
    // One write of the whole line; the file is created owner-only.
    kiv::base::AppendFile file(*ledger.path, 0600);
    file.append_line(kiv::json::write(record));
  }
  std::string key = record.fingerprint;
  return ledger.records.insert_or_assign(std::move(key), std::move(record)).first->second;
}

std::string approval_timestamp_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(kiv::base::real_clock().system_now());
  return kiv::json::format_rfc3339_offset(kiv::json::Timestamp(now));
}

ApprovalRecord record_for_fingerprint(ApprovalLedger& ledger, std::string fingerprint,
                                      PermissionTier required_tier, ApprovalDecision decision,
                                      std::string reviewer, std::string reason,
                                      std::optional<std::string> evidence) {
  ApprovalRecord record{std::move(fingerprint), required_tier,    decision,
                        std::move(reviewer),    std::move(reason), std::move(evidence),
                        approval_timestamp_now()};
  write_approval_record(ledger, record);
  return record;
}

}  // namespace kiv::engine
