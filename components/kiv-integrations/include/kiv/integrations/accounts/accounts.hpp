// Internet accounts: the accounts set up on the Mac (from the calendar and contacts stores,
// gathered by the accounts script run with `swift -e`), and opening the Apple ID settings.
//
// list_internet_accounts: swift (program rule: KIV_SWIFT_BIN, else PATH on macOS, else
// /usr/bin/swift) with "-e" and the script, the compiler environment, stdin the null device,
// no time limit (the script waits at most 60 s for each access answer). Failures, each an
// AccountsError ("accounts backend failed: {}"):
//   "swift: {}"                          the program cannot be started
//   "internet accounts swift failed: {}" it ended without success (trimmed standard error)
//   "internet accounts json: {}"         the output is not one SwiftListing
// open_apple_id_settings: `open` (KIV_OPEN_BIN, else PATH on macOS, else /usr/bin/open) with the Apple ID pane's
// address, standard streams inherited. "open: {}" when it cannot start, and "open: {exit
// status}" when it ends without success.
//
// Where swift is not available (another platform without the setting) the listing is
// available false with provider "none"; where `open` is not, opening fails with "open: ...".
//
// With `cancel`, a cancelled token kills and reaps the child's group (polled every 25 ms, see
// run_child in helpers/native_helper.hpp) and the call fails with "swift cancelled" or "open
// cancelled".
//
// Blocking; calls share nothing and may run on any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::integrations {

// One account as the accounts script prints it. Its array form needs all six values.
struct SwiftAccount {
  std::string id;        // the store's identifier, else the label
  std::string provider;  // "microsoft", "icloud", "google", "yahoo", "caldav", "carddav", "local", "other"
  std::string label;
  std::optional<std::string> identifier;
  std::vector<std::string> capabilities;  // of "calendar", "contacts", "reminders", ascending
  bool authenticated = false;
  bool operator==(const SwiftAccount&) const = default;
};
KIV_JSON_DECLARE(SwiftAccount);

// The script's whole answer (its `provider` key is dropped).
struct SwiftListing {
  bool available = false;
  std::vector<SwiftAccount> accounts;
  std::optional<std::string> reason;
  bool operator==(const SwiftListing&) const = default;
};
KIV_JSON_DECLARE(SwiftListing);

using InternetAccount = SwiftAccount;

enum class AccountProvider : std::uint8_t { apple_internet_accounts, wam, gnome, kde, none };
std::string_view account_provider_name(AccountProvider provider) noexcept;

struct InternetAccountListing {
  bool available = false;
  AccountProvider provider = AccountProvider::none;
  std::vector<InternetAccount> accounts;
  std::optional<std::string> reason;
  bool operator==(const InternetAccountListing&) const = default;
};

// The listing as Python gets it: keys in byte order, an empty reason or identifier as null.
kiv::json::Value accounts_listing_value(const InternetAccountListing& listing);

struct AccountsError {
  std::string message;
  // "accounts backend failed: {message}"
  std::string text() const { return "accounts backend failed: " + message; }
  bool operator==(const AccountsError&) const = default;
};

template <class T>
using AccountsResult = base::Expected<T, AccountsError>;

AccountsResult<InternetAccountListing> list_internet_accounts(const kiv::base::CancellationToken* cancel = nullptr);
AccountsResult<std::monostate> open_apple_id_settings(const kiv::base::CancellationToken* cancel = nullptr);

}  // namespace kiv::integrations
