/*
 * Answers which base URL and token override apply, whether somebody is signed in, and which token
 * this process resolved last. Environment values win over the stored state record, and the URL
 * falls back to the built-in default. Resolved tokens live in one process-wide, mutex-guarded
 * memory: a resolution remembers its token, later ones ask for a fresh one, and forgetting empties
 * it. The keychain is only read here.
 */
#include "kiv/auth/managed.hpp"

#include <cstdlib>
#include <limits>

#include "kiv/auth/store.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::auth {

namespace {

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// What a readable record says: none when there is no record; false for an unreadable or invalid
// one.
std::optional<bool> record_has_active(const SlotKeychain& keychain) {
  auto record = read_auth_state_record(keychain);
  if (!record.ok()) return false;
  if (!record.value()) return std::nullopt;
  return record.value()->active.has_value();
}

ResolvedTokenMemory& process_memory() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static ResolvedTokenMemory* memory = new ResolvedTokenMemory();
  return *memory;
}

}  // namespace

std::optional<std::string> managed_api_base_override() {
  auto value = env_text("ZEMBRIX_API_BASE");
  // Trimming serves the blank test only; the value is returned with its white space.
  if (!value || base::utf8::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> managed_access_token_override() {
  auto value = env_text("ZEMBRIX_ACCESS_TOKEN");
  // Unlike the base URL, a token of blanks counts as set.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// An unreadable record and a signed-out one both end at the default; the read error is not
// reported.
std::string managed_api_base_url(const SlotKeychain& keychain) {
  if (auto value = managed_api_base_override()) return without_trailing_slashes(*value);
  auto record = read_auth_state_record(keychain);
  if (record.ok() && record.value() && record.value()->active) {
    return without_trailing_slashes(record.value()->active->api_base);
  }
  return without_trailing_slashes(kDefaultManagedApiBase);
}

std::string managed_api_base_url() { return managed_api_base_url(SystemSlotKeychain::from_environment()); }

bool managed_credentials_available(const secrets::Keychain& keychain) {
  if (managed_access_token_override()) return true;
  const SystemSlotKeychain slots(keychain);
  // Only a missing record leads on to the older slot; a broken one answers false here.
  if (auto answer = record_has_active(slots)) return *answer;
  // No record yet: the older layout may still wait for its migration.
  auto item = keychain.find_item(secrets::kKeychainService, kAccessTokenSlot);
  const bool legacy = item.ok() && item.value().exists;
  // A migration may have stored the record and deleted the older slot since the first look, so the
  // record is read again and wins over what the slot showed.
  if (auto answer = record_has_active(slots)) return *answer;
  return legacy;
}

bool managed_credentials_available() { return managed_credentials_available(secrets::Keychain::from_environment()); }

std::uint64_t unix_time_secs(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The comparison is strict: a token expiring exactly at now plus the margin is already inside it.
// An unknown expiry (0) counts as outside.
bool outside_expiry_margin(std::uint64_t expires_at, std::uint64_t now_unix_secs) {
  if (expires_at == 0) return true;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value, since a wrapped sum would be small and let an expired token pass.
  const std::uint64_t limit = now_unix_secs > max - kTokenExpiryMarginSecs ? max : now_unix_secs + kTokenExpiryMarginSecs;
  return limit < expires_at;
}

void ResolvedTokenMemory::remember(std::string token, std::uint64_t expires_at) {
  std::lock_guard lock(mu_);
  entry_ = Entry{std::move(token), clock_->now(), expires_at};
}

// Age since storing and expiry are tested separately, so a token with unknown expiry is still
// dropped from reuse by age. A stale entry stays in place for `last`.
std::optional<std::string> ResolvedTokenMemory::fresh() const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  if (clock_->now() - entry_->stored_at >= kResolvedTokenReuse) return std::nullopt;
  if (!outside_expiry_margin(entry_->expires_at, unix_time_secs(*clock_))) return std::nullopt;
  return entry_->token;
}

std::optional<std::string> ResolvedTokenMemory::last() const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  return entry_->token;
}

void ResolvedTokenMemory::forget() {
  std::lock_guard lock(mu_);
  entry_.reset();
}

const base::Clock& ResolvedTokenMemory::clock() const {
  std::lock_guard lock(mu_);
  return *clock_;
}

// Keeps only the address, so the clock must outlive its use here. The entry goes too, as its
// `stored_at` came from the previous clock.
void ResolvedTokenMemory::reset(const base::Clock& clock) {
  std::lock_guard lock(mu_);
  entry_.reset();
  clock_ = &clock;
}

void remember_resolved_token(std::string token, std::uint64_t expires_at) {
  process_memory().remember(std::move(token), expires_at);
}
std::optional<std::string> fresh_resolved_token() { return process_memory().fresh(); }
std::optional<std::string> last_resolved_token() { return process_memory().last(); }
void forget_resolved_token() { process_memory().forget(); }
const base::Clock& credential_clock() { return process_memory().clock(); }
void reset_resolved_token_for_testing(const base::Clock& clock) { process_memory().reset(clock); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside `kHex`;
    // unsigned, it gives "%E9".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Pairs keep their order and duplicates. Separators inside names or values are escaped, so ("a",
// "b&c") becomes "a=b%26c"; a space becomes "%20", not a plus.
std::string encode_form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

}  // namespace kiv::auth
