// Internet accounts through the accounts script, and the Apple ID settings through `open`.
#include "kiv/integrations/accounts/accounts.hpp"

#include "kiv/base/process.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/integrations/helpers/swift_sources.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/record.hpp"

namespace kiv::integrations {

KIV_JSON_DEFINE(SwiftAccount, "SwiftAccount",
                field("id", &SwiftAccount::id),
                field("provider", &SwiftAccount::provider),
                field("label", &SwiftAccount::label),
                field("identifier", &SwiftAccount::identifier),
                field("capabilities", &SwiftAccount::capabilities).or_default(),
                field("authenticated", &SwiftAccount::authenticated));

KIV_JSON_DEFINE(SwiftListing, "SwiftListing",
                field("available", &SwiftListing::available),
                field("accounts", &SwiftListing::accounts),
                field("reason", &SwiftListing::reason));

namespace {

constexpr std::string_view kAppleIdPane = "x-apple.systempreferences:com.apple.preferences.AppleIDPrefPane";

AccountsError accounts_error(std::string message) { return AccountsError{std::move(message)}; }

std::string process_failure_text(const kiv::base::ProcessError& e) {
  return e.error_number() != 0 ? os_error_text(e.error_number()) : std::string(e.what());
}

kiv::json::Value optional_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kiv::json::Value();
  return kiv::json::Value(*text);
}

}  // namespace

std::string_view account_provider_name(AccountProvider provider) noexcept {
  switch (provider) {
    case AccountProvider::apple_internet_accounts: return "apple_internet_accounts";
    case AccountProvider::wam: return "wam";
    case AccountProvider::gnome: return "gnome";
    case AccountProvider::kde: return "kde";
    case AccountProvider::none: return "none";
  }
  return "none";
}

kiv::json::Value accounts_listing_value(const InternetAccountListing& listing) {
  kiv::json::Value accounts = kiv::json::Value::array();
  for (const InternetAccount& a : listing.accounts) {
    kiv::json::Value capabilities = kiv::json::Value::array();
    for (const std::string& c : a.capabilities) capabilities.push_back(kiv::json::Value(c));
    accounts.push_back(kiv::json::Value::object({{"authenticated", a.authenticated},
                                                 {"capabilities", std::move(capabilities)},
                                                 {"id", a.id},
                                                 {"identifier", optional_text(a.identifier)},
                                                 {"label", a.label},
                                                 {"provider", a.provider}}));
  }
  return kiv::json::Value::object({{"accounts", std::move(accounts)},
                                   {"available", listing.available},
                                   {"provider", account_provider_name(listing.provider)},
                                   {"reason", optional_text(listing.reason)}});
}

AccountsResult<InternetAccountListing> list_internet_accounts(const kiv::base::CancellationToken* cancel) {
  const std::optional<std::filesystem::path> swift = swift_path();
  if (!swift) {
    InternetAccountListing none;
    none.available = false;
    none.provider = AccountProvider::none;
    none.reason = "internet accounts are available only on macOS";
    return none;
  }
  kiv::base::ProcessSpec spec;
  spec.program = swift->string();
  spec.args = {"-e", std::string(ACCOUNTS_SWIFT)};
  spec.env = compiler_environment();
  spec.stdin_mode = kiv::base::Stdio::null;
  std::optional<kiv::base::ProcessResult> run;
  try {
    run = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return accounts_error("swift: " + process_failure_text(e));
  }
  if (!run) return accounts_error("swift cancelled");
  kiv::base::ProcessResult& result = *run;
  if (!result.success()) {
    const std::string errors = kiv::base::utf8::lossy(result.stderr_data);
    return accounts_error("internet accounts swift failed: " +
                kiv::base::utf8::excerpt(kiv::base::utf8::trim_white_space(errors)));
  }
  kiv::base::Outcome<SwiftListing> read = read_integration_document<SwiftListing>(result.stdout_data);
  if (!read) return accounts_error("internet accounts json: " + read.error());
  InternetAccountListing listing;
  listing.available = read.value().available;
  listing.provider = AccountProvider::apple_internet_accounts;
  listing.accounts = std::move(read.value().accounts);
  listing.reason = std::move(read.value().reason);
  return listing;
}

AccountsResult<std::monostate> open_apple_id_settings(const kiv::base::CancellationToken* cancel) {
  const std::optional<std::filesystem::path> open = macos_program("open");
  if (!open) return accounts_error("open: the Apple ID settings are available only on macOS");
  kiv::base::ProcessSpec spec;
  spec.program = open->string();
  spec.args = {std::string(kAppleIdPane)};
  spec.stdin_mode = kiv::base::Stdio::inherit;
  spec.stdout_mode = kiv::base::Stdio::inherit;
  spec.stderr_mode = kiv::base::Stdio::inherit;
  std::optional<kiv::base::ProcessResult> run;
  try {
    run = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return accounts_error("open: " + process_failure_text(e));
  }
  if (!run) return accounts_error("open cancelled");
  const kiv::base::ProcessResult& result = *run;
  if (!result.success()) return accounts_error("open: " + exit_status_text(result.exit_code, result.signal));
  return std::monostate{};
}

}  // namespace kiv::integrations
