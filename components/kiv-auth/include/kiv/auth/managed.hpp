// The hosted service as the remote providers reach it, without refreshing anything:
// - the base address of its endpoint (`managed_api_base_url`) and whether an account or an
//   override token is there at all (`managed_credentials_available`);
// - the process-wide memory of the last access token handed out (`LAST_RESOLVED_TOKEN`) with its
//   reuse rules: a token is reused for fewer than 30 s after it was stored (kiv-base's clock,
//   monotonic time) and only while the current Unix time plus 120 s is before its expiry
//   (0: unknown expiry, no limit);
// - the Unix clock in whole seconds that token expiries are measured with, and the form encoding
//   of token requests. The inference component uses these same definitions.
//
// Environment, read at each call: ZEMBRIX_API_BASE counts when set, valid UTF-8 and not blank
// (its value is then taken as it is, white space included); ZEMBRIX_ACCESS_TOKEN counts when set,
// valid UTF-8 and not empty.
//
// The base address and the availability read the state slot without the account-store lock
// (`read_auth_state_record`): a commit replaces the slot whole, so they see the state from before
// or after it. They block while the keychain tool runs (from async code: the blocking pool) and
// never fail: an unreadable or invalid record gives the default base and no availability.
//
// Thread-safe: the token memory holds its mutex only to copy in or out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/auth/slots.hpp"
#include "kiv/base/clock.hpp"

namespace kiv::auth {

// How long a resolved token is handed out again without reading the store.
inline constexpr std::chrono::seconds kResolvedTokenReuse{30};
// A token expiring within this many seconds counts as expiring.
inline constexpr std::uint64_t kTokenExpiryMarginSecs = 120;

// ZEMBRIX_API_BASE when it counts.
std::optional<std::string> managed_api_base_override();
// ZEMBRIX_ACCESS_TOKEN when it counts.
std::optional<std::string> managed_access_token_override();

// `text` without every "/" at its end.
std::string without_trailing_slashes(std::string_view text);

// The override, else the stored active account's `api_base`, else the default base; then every
// trailing "/" removed (nothing else is changed).
std::string managed_api_base_url(const SlotKeychain& keychain);
std::string managed_api_base_url();

// The override token counts; else a stored record answers whether it has an active account
// (unreadable or invalid: false); with no record, the older layout's item "ZEMBRIX_ACCESS_TOKEN"
// (its existence only, a failed question counting as absent) answers, unless a record appeared
// meanwhile.
bool managed_credentials_available(const secrets::Keychain& keychain);
bool managed_credentials_available();

// Whole seconds since 1970-01-01T00:00:00Z on `clock`'s wall-clock time; 0 before it.
std::uint64_t unix_time_secs(const base::Clock& clock = base::real_clock());

// Whether a token whose expiry is `expires_at` (0: unknown) is still usable at `now_unix_secs`:
// unknown, or now plus the margin (saturating) strictly before the expiry.
bool outside_expiry_margin(std::uint64_t expires_at, std::uint64_t now_unix_secs);

// One slot holding a token, when it was stored (monotonic) and its expiry. The process-wide one
// is reached through the free functions below; tests may make their own on a manual clock.
class ResolvedTokenMemory {
 public:
  explicit ResolvedTokenMemory(const base::Clock& clock = base::real_clock()) : clock_(&clock) {}

  void remember(std::string token, std::uint64_t expires_at);
  // The token while fewer than 30 s have passed since it was stored and it is outside the expiry
  // margin; else nothing.
  std::optional<std::string> fresh() const;
  // The token, whatever its age or expiry.
  std::optional<std::string> last() const;
  void forget();

  const base::Clock& clock() const;
  // Empties the slot and makes it read `clock` from now on.
  void reset(const base::Clock& clock);

 private:
  struct Entry {
    std::string token;
    base::Clock::Instant stored_at;
    std::uint64_t expires_at = 0;
  };
  mutable std::mutex mu_;
  const base::Clock* clock_;
  std::optional<Entry> entry_;
};

// `LAST_RESOLVED_TOKEN`: empty at process start, never written to disk.
void remember_resolved_token(std::string token, std::uint64_t expires_at);
std::optional<std::string> fresh_resolved_token();
std::optional<std::string> last_resolved_token();
void forget_resolved_token();
// The clock the process-wide memory and the token resolution read (the real clock).
const base::Clock& credential_clock();
// For tests only: empties the process-wide memory and makes it, and the token resolution, read
// `clock`.
void reset_resolved_token_for_testing(const base::Clock& clock = base::real_clock());

// RFC 3986 unreserved bytes (letters, digits, "-", ".", "_", "~") copied; every other byte as
// "%" and two upper-case hexadecimal digits (a space is %20, never "+").
std::string percent_encode(std::string_view text);
// "name=value" pairs, both percent-encoded, joined by "&"; the empty list gives "".
std::string encode_form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kiv::auth
