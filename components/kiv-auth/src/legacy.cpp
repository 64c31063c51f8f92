// Record descriptions of the older storage layout and the credentials built from it.
#include "kiv/auth/legacy.hpp"

#include <charconv>

#include "kiv/json/record.hpp"

namespace kiv::auth {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(LegacyAccount, "LegacyAccount",
                field("id", &LegacyAccount::id),
                field("email", &LegacyAccount::email),
                field("name", &LegacyAccount::name));

// A registry without `accounts` reads as one with an empty list instead of failing.
KIV_JSON_DEFINE(LegacyRegistry, "LegacyRegistry",
                field("active", &LegacyRegistry::active),
                field("accounts", &LegacyRegistry::accounts).or_default());

// Only `access` has to be present. `credentials_from_legacy` maps an empty value of the others to
// no refresh token, expiry 0 and the default base.
KIV_JSON_DEFINE(LegacyStash, "LegacyStash",
                field("access", &LegacyStash::access),
                field("refresh", &LegacyStash::refresh).or_default(),
                field("expires_at", &LegacyStash::expires_at).or_default(),
                field("api_base", &LegacyStash::api_base).or_default());

// Gives 0 for anything that is not a plain decimal number, and as an expiry 0 means unknown. One
// leading plus is skipped because from_chars takes none: "+1700" gives 1700, while "+", "++5",
// "-5" and "12a" give 0.
std::uint64_t legacy_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  // With only digits left, overflow is the remaining failure: 18446744073709551616 gives 0, not
  // the largest value.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

ActiveCredentials credentials_from_legacy(const LegacyAccount& account, const LegacyStash& stash,
                                          std::string_view default_api_base) {
  ActiveCredentials credentials;
  credentials.account_id = account.id;
  credentials.email = account.email;
  credentials.name = account.name;
  credentials.access_token = stash.access;
  if (!stash.refresh.empty()) credentials.refresh_token = stash.refresh;
  credentials.expires_at = legacy_number(stash.expires_at);
  // Only an empty base takes the default; a blank one is kept.
  credentials.api_base = stash.api_base.empty() ? std::string(default_api_base) : stash.api_base;
  return credentials;
}

}  // namespace kiv::auth
