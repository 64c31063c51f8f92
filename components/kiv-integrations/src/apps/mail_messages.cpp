// Mail and Messages over run_jxa_json, with their fallbacks: the internet accounts, and the
// Messages database through sqlite3.
#include "kiv/integrations/apps/mail_messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/process.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/accounts/accounts.hpp"
#include "kiv/integrations/apps/local_stores.hpp"
#include "kiv/integrations/apps/programs.hpp"
#include "kiv/integrations/frame/jxa.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"

namespace kiv::integrations {

namespace {

namespace fs = std::filesystem;

// The answer of R where osascript is not available: unavailable, nothing run.
template <class R>
R not_on_this_platform(std::string_view app, std::string_view backend) {
  R out;
  out.available = false;
  out.backend = std::string(backend);
  out.reason = IntegrationError::unavailable(std::string(app) + " is available only on macOS").text();
  return out;
}

template <class R>
R unavailable(std::string_view backend, std::string reason) {
  R out;
  out.available = false;
  out.backend = std::string(backend);
  out.reason = std::move(reason);
  return out;
}

bool has_capability(const InternetAccount& account, std::string_view capability) {
  return std::find(account.capabilities.begin(), account.capabilities.end(), capability) !=
         account.capabilities.end();
}

bool any_recipient(const mail::SendRequest& request) {
  for (const std::vector<std::string>* list : {&request.to, &request.cc, &request.bcc}) {
    for (const std::string& address : *list) {
      if (!kiv::base::utf8::trim_white_space(address).empty()) return true;
    }
  }
  return false;
}

}  // namespace

IntegrationResult<AccountListing> list_mail_accounts(const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<AccountListing>("Mail", "mail_app");
  IntegrationResult<AccountListing> run =
      run_jxa_json<AccountListing>(MAIL_JXA, {"accounts"}, {.program = std::move(osascript), .cancel = cancel});
  if (!run) return run;
  if (run.value().available || !run.value().accounts.empty()) return run;
  AccountsResult<InternetAccountListing> internet = list_internet_accounts(cancel);
  if (!internet) return IntegrationError::backend("accounts fallback: " + internet.error().text());
  AccountListing out;
  out.available = true;
  out.backend = "internet_accounts";
  for (const InternetAccount& account : internet.value().accounts) {
    if (!has_capability(account, "mail")) continue;
    const bool identified = account.identifier && !account.identifier->empty();
    out.accounts.push_back(
        MailAccount{account.id, identified ? *account.identifier : account.label, account.label, account.provider});
  }
  return out;
}

IntegrationResult<InboxListing> read_mail_inbox(const std::vector<std::string>& account_ids,
                                                const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<InboxListing>("Mail", "mail_app");
  std::vector<std::string> args{"inbox"};
  args.insert(args.end(), account_ids.begin(), account_ids.end());
  return run_jxa_json<InboxListing>(MAIL_JXA, args, {.program = std::move(osascript), .cancel = cancel});
}

IntegrationResult<MailSendResult> send_mail(const mail::SendRequest& request,
                                            const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<MailSendResult>("Mail", "mail_app");
  if (!request.draft_only && !any_recipient(request)) {
    MailSendResult refused;
    refused.available = true;
    refused.backend = "mail_app";
    refused.reason = "no recipients";
    return refused;
  }
  std::string text;
  try {
    text = kiv::json::write(request);
  } catch (const std::exception& e) {
    return IntegrationError::backend(std::string("mail request json: ") + e.what());
  }
  return run_jxa_json<MailSendResult>(MAIL_JXA, {"send", text}, {.program = std::move(osascript), .cancel = cancel});
}

IntegrationResult<ServiceListing> list_message_services(const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<ServiceListing>("Messages", "messages_app");
  IntegrationResult<ServiceListing> run =
      run_jxa_json<ServiceListing>(MESSAGES_JXA, {"services"}, {.program = std::move(osascript), .cancel = cancel});
  ServiceListing listing = run ? std::move(run).value() : unavailable<ServiceListing>("messages_app", run.error().text());
  if (listing.available || !listing.services.empty()) return listing;
  AccountsResult<InternetAccountListing> internet = list_internet_accounts(cancel);
  if (!internet) {
    return IntegrationError::backend("messages account fallback failed: " + internet.error().text());
  }
  ServiceListing out;
  out.available = true;
  out.backend = "apple_internet_accounts";
  for (const InternetAccount& account : internet.value().accounts) {
    if (!has_capability(account, "messages")) continue;
    out.services.push_back(MessageService{account.id, account.label, account.provider, account.authenticated});
  }
  if (out.services.empty()) return listing;
  return out;
}

std::string chat_database_query(std::uint32_t limit) {
  return "SELECT chat.guid AS id, COALESCE(NULLIF(chat.display_name, ''), chat.chat_identifier) AS name, "
         "COALESCE(group_concat(handle.id, ', '), '') AS participants FROM chat "
         "LEFT JOIN chat_handle_join ON chat_handle_join.chat_id = chat.ROWID "
         "LEFT JOIN handle ON handle.ROWID = chat_handle_join.handle_id GROUP BY chat.ROWID "
         "ORDER BY chat.last_read_message_timestamp DESC, chat.ROWID DESC LIMIT " +
         std::to_string(limit) + ";";
}

IntegrationResult<ChatListing> list_message_chats(std::uint64_t limit, const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<ChatListing>("Messages", "messages_app");
  const std::string limit_text = std::to_string(limit);
  IntegrationResult<ChatListing> run =
      run_jxa_json<ChatListing>(MESSAGES_JXA, {"chats", limit_text}, {.program = std::move(osascript), .cancel = cancel});
  ChatListing listing = run ? std::move(run).value() : unavailable<ChatListing>("messages_app", run.error().text());
  if (listing.available || !listing.chats.empty()) return listing;

  const std::optional<fs::path> sqlite3 = macos_program("sqlite3");
  if (!sqlite3) return listing;
  const std::optional<fs::path> home = home_directory();
  if (!home) return unavailable<ChatListing>("messages_chat_db", std::string(kHomeNotSet));
  const std::uint32_t n = limit <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(limit) : 50;
  kiv::base::ProcessSpec spec;
  spec.program = sqlite3->string();
  // Read only: sqlite3 would otherwise leave an empty database where none was.
  spec.args = {"-readonly", "-json", (*home / "Library/Messages/chat.db").string(), chat_database_query(n)};
  spec.stdin_mode = kiv::base::Stdio::null;
  std::optional<kiv::base::ProcessResult> result;
  try {
    result = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return IntegrationError::backend("messages sqlite: " + (e.error_number() != 0 ? os_error_text(e.error_number())
                                                                                     : std::string(e.what())));
  }
  if (!result) return IntegrationError::backend("messages sqlite cancelled");
  if (!result->success()) {
    const std::string error(kiv::base::utf8::trim_white_space(kiv::base::utf8::lossy(result->stderr_data)));
    std::string reason = "Messages chat database fallback failed: " + error;
    if (listing.reason && !listing.reason->empty()) reason = *listing.reason + "; " + reason;
    return unavailable<ChatListing>("messages_chat_db", std::move(reason));
  }
  kiv::base::Outcome<std::vector<ChatDbRow>> rows = read_integration_document<std::vector<ChatDbRow>>(result->stdout_data);
  if (!rows) return IntegrationError::backend("messages sqlite json: " + rows.error());
  ChatListing out;
  out.available = true;
  out.backend = "messages_chat_db";
  out.chats = chats_from_db_rows(rows.value());
  return out;
}

IntegrationResult<SendResult> send_message(const messages::SendRequest& request,
                                           const kiv::base::CancellationToken* cancel) {
  std::optional<fs::path> osascript = osascript_path();
  if (!osascript) return not_on_this_platform<SendResult>("Messages", "messages_app");
  std::string text;
  try {
    text = kiv::json::write(request);
  } catch (const std::exception& e) {
    return IntegrationError::backend(std::string("messages request json: ") + e.what());
  }
  return run_jxa_json<SendResult>(MESSAGES_JXA, {"send", text}, {.program = std::move(osascript), .cancel = cancel});
}

}  // namespace kiv::integrations
