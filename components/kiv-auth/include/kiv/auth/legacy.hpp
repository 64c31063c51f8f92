// The records of the older storage layout, one keychain entry per item, read once to build the
// first `AuthStateV2` when no state entry exists yet:
//   LegacyRegistry  the entry "ZEMBRIX_ACCOUNTS" (`active`, `accounts`)
//   LegacyAccount   one account of it (`id`, `email`, `name`)
//   LegacyStash     the entry "ZEMBRIX_TOKENS_<id>" (`access`, `refresh`, `expires_at`, `api_base`)
// Only read (kiv::json record descriptions; unknown members ignored, duplicates refused, null
// reads as absence for the optional members). The store wraps reader errors ("parse legacy
// account registry: {}", "parse legacy tokens for {}: {}").
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/auth/state.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::auth {

struct LegacyAccount {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;

  bool operator==(const LegacyAccount&) const = default;
};

struct LegacyRegistry {
  std::optional<std::string> active;
  std::vector<LegacyAccount> accounts;

  bool operator==(const LegacyRegistry&) const = default;
};

struct LegacyStash {
  std::string access;
  std::string refresh;     // empty: none
  std::string expires_at;  // decimal Unix seconds as text
  std::string api_base;    // empty: the hosted service's default

  bool operator==(const LegacyStash&) const = default;
};

KIV_JSON_DECLARE(LegacyAccount);
KIV_JSON_DECLARE(LegacyRegistry);
KIV_JSON_DECLARE(LegacyStash);

// The decimal text of a legacy number: digits after at most one leading '+', within 64 bits;
// anything else (a sign '-', a point, spaces, an empty text, too large a value) gives 0.
std::uint64_t legacy_number(std::string_view text);

// The credentials that one legacy account with its stash becomes. `default_api_base` (a setting)
// stands in for an empty `api_base`; an empty `refresh` gives no refresh token.
ActiveCredentials credentials_from_legacy(const LegacyAccount& account, const LegacyStash& stash,
                                          std::string_view default_api_base);

}  // namespace kiv::auth
