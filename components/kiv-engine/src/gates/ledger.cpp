#include "kiv/engine/gates/ledger.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/file.hpp"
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

namespace {

// Decodes the code point starting at text[i] of valid UTF-8 text; sets `length` to its byte count.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  length = n;
  return cp;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    std::size_t length = 0;
    const char32_t cp = decode_at(text, i, length);
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes leading and trailing white space from valid UTF-8 text.
std::string_view trim(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

ApprovalLedger new_in_memory_ledger() { return ApprovalLedger{}; }

ApprovalLedger open_approval_ledger(const std::filesystem::path& path) {
  ApprovalLedger ledger;
  ledger.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ledger;  // created by the first record written

  const std::string text = kiv::base::read_file(path);
  if (!valid_utf8(text)) {
    throw kiv::base::FileError(
        fmt::format("failed to read approval ledger '{}': stream did not contain valid UTF-8", path.string()),
        path, EILSEQ);
  }

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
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
