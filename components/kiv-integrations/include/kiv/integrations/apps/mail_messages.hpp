// Mail and Messages: each operation is one run of its app program under kJxaTimeout.
//
// Mail (backend "mail_app"):
//   list_mail_accounts  the accounts; when Mail answers unavailable with no accounts, the
//                       internet accounts offering "mail" instead (backend "internet_accounts";
//                       "accounts fallback: {}" when they cannot be listed)
//   read_mail_inbox     the INBOX of each account whose id, address or name is requested (every
//                       account when none is)
//   send_mail           sends the message, or saves it when only a draft is asked for. A message
//                       with no recipient in to, cc or bcc (blank addresses do not count) is
//                       refused before Mail runs: sent false, reason "no recipients"; a draft
//                       may have none. A requested sender that names no account, or that Mail
//                       does not take, answers sent false with a reason beginning
//                       "sender_override_failed: ", and the unsent message is deleted.
// Messages (backend "messages_app"):
//   list_message_services  the services; when the program fails or answers unavailable with none,
//                          the internet accounts offering "messages" (backend
//                          "apple_internet_accounts"; "messages account fallback failed: {}")
//   list_message_chats     the first `limit` chats; when the program fails or answers unavailable
//                          with none, the Messages database through sqlite3 (backend
//                          "messages_chat_db"; "messages sqlite: {}" when it cannot start,
//                          "messages sqlite json: {}" when its output is not the rows)
//   send_message           sends a text to a chat or a participant of the chosen service; a
//                          service_id that names no service answers sent false with
//                          "service not found: {id}"
// The request reaches its program as one JSON argument, never inside the program text.
//
// Where osascript is not available (another platform without KIV_OSASCRIPT_BIN), every
// operation answers unavailable with the reason "backend not available: Mail is available only
// on macOS" (Messages likewise), the sends with sent false, and no fallback runs. sqlite3 is
// found by the program rule (KIV_SQLITE3_BIN, else PATH on macOS); without it the chats fallback
// does not run. Without HOME (unset or empty) the database fallback answers unavailable with
// "HOME is not set".
//
// Blocking; `cancel`, when given and cancelled, ends a run early. No shared state: calls may run
// on any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {

IntegrationResult<AccountListing> list_mail_accounts(const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<InboxListing> read_mail_inbox(const std::vector<std::string>& account_ids,
                                                const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<MailSendResult> send_mail(const mail::SendRequest& request,
                                            const kiv::base::CancellationToken* cancel = nullptr);

IntegrationResult<ServiceListing> list_message_services(const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<ChatListing> list_message_chats(std::uint64_t limit,
                                                  const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<SendResult> send_message(const messages::SendRequest& request,
                                           const kiv::base::CancellationToken* cancel = nullptr);

// The query of the Messages database: the `limit` most recently read chats.
std::string chat_database_query(std::uint32_t limit);

}  // namespace kiv::integrations
