#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_common/bridge.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kiv/base/runtime.hpp"
#include "kiv/integrations/accounts/accounts.hpp"
#include "kiv/integrations/apps/local_stores.hpp"
#include "kiv/integrations/apps/mail_messages.hpp"
#include "kiv/integrations/apps/notes_reminders_photos.hpp"
#include "kiv/integrations/calendar/calendar.hpp"
#include "kiv/integrations/contacts/contacts.hpp"
#include "kiv/integrations/health/sources.hpp"
#include "kiv/integrations/records.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {
namespace {

using integrations::IntegrationError;
using integrations::IntegrationResult;

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<IntegrationResult<T>> : std::true_type {};

// The answer of an operation's value: its text for Python, or the conversion failure.
template <class R>
BridgeResult answer(const R& value) {
  try {
    return integrations::integration_json(value);
  } catch (const std::exception& e) {
    return runtime_error(encode_conversion_error(e.what()));
  }
}

// Runs `operation(cancel)` on the blocking pool through the waiter and answers its result. The
// wait itself ignores cancellation: the operation sees the token and ends its child first.
template <class F>
BridgeResult run_operation(Waiter& waiter, F operation) {
  auto op = [](F operation, std::optional<base::CancellationToken> token) -> boost::asio::awaitable<BridgeResult> {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    auto work = [operation = std::move(operation), token = std::move(token)]() mutable -> BridgeResult {
      const base::CancellationToken* cancel = token ? &*token : nullptr;
      auto result = operation(cancel);
      if constexpr (std::is_same_v<decltype(result), BridgeResult>) {
        return result;
      } else if constexpr (IsResult<decltype(result)>::value) {
        if (!result) return runtime_error(encode_integration_error(result.error()));
        return answer(result.value());
      } else {
        return answer(result);
      }
    };
    co_return co_await base::run_blocking(std::move(work));
  };
  return block_on(waiter, op(std::move(operation), waiter.cancellation()));
}

// Awaits a health read through the waiter and answers its listing.
template <class Listing>
BridgeResult await_listing(Waiter& waiter, boost::asio::awaitable<Listing> read) {
  auto op = [](boost::asio::awaitable<Listing> read) -> boost::asio::awaitable<BridgeResult> {
    Listing listing = co_await std::move(read);
    co_return answer(listing);
  };
  return block_on(waiter, op(std::move(read)));
}

// Reads a request record; the failure text is "parse {name}: {reader's message}".
template <class T>
std::optional<std::string> read_request(std::string_view text, std::string_view name, T& out) {
  try {
    out = json::read<T>(text);
  } catch (const json::Error& e) {
    return encode_parse_error("parse " + std::string(name) + ": " + e.what());
  }
  return std::nullopt;
}

// Runs an accounts operation on the blocking pool and answers its value through `write`.
template <class F, class W>
BridgeResult run_accounts(Waiter& waiter, F operation, W write) {
  return run_operation(waiter, [operation = std::move(operation), write = std::move(write)](
                                   const base::CancellationToken* cancel) -> BridgeResult {
    auto result = operation(cancel);
    if (!result) return runtime_error(error_object("backend", result.error().text()));
    try {
      return json::to_string(write(result.value()));
    } catch (const std::exception& e) {
      return runtime_error(encode_conversion_error(e.what()));
    }
  });
}

}  // namespace

std::string encode_integration_error(const IntegrationError& error) { return integrations::integration_error_json(error); }

std::string encode_parse_error(std::string_view message) { return error_object("parse", message); }

std::string encode_conversion_error(std::string_view message) { return error_object("backend", message); }

BridgeResult notes_accounts_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_notes_accounts(cancel);
  });
}

BridgeResult notes_find_json(Waiter& waiter, std::string_view query, std::uint64_t limit) {
  return run_operation(waiter, [query = std::string(query), limit](const base::CancellationToken* cancel) {
    return integrations::find_notes(query, limit, cancel);
  });
}

BridgeResult reminders_lists_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_reminder_lists(cancel);
  });
}

BridgeResult reminders_items_json(Waiter& waiter, std::uint64_t limit) {
  return run_operation(waiter, [limit](const base::CancellationToken* cancel) {
    return integrations::list_reminder_items(limit, cancel);
  });
}

BridgeResult photos_albums_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_photo_albums(cancel);
  });
}

BridgeResult mail_accounts_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_mail_accounts(cancel);
  });
}

BridgeResult mail_inbox_json(Waiter& waiter, std::vector<std::string> account_ids) {
  return run_operation(waiter, [ids = std::move(account_ids)](const base::CancellationToken* cancel) {
    return integrations::read_mail_inbox(ids, cancel);
  });
}

BridgeResult mail_send_json(Waiter& waiter, std::string_view send_request_json) {
  integrations::mail::SendRequest request;
  if (auto refused = read_request(send_request_json, "SendRequest", request)) return runtime_error(*refused);
  return run_operation(waiter, [request = std::move(request)](const base::CancellationToken* cancel) {
    return integrations::send_mail(request, cancel);
  });
}

BridgeResult messages_services_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_message_services(cancel);
  });
}

BridgeResult messages_chats_json(Waiter& waiter, std::uint64_t limit) {
  return run_operation(waiter, [limit](const base::CancellationToken* cancel) {
    return integrations::list_message_chats(limit, cancel);
  });
}

BridgeResult messages_send_json(Waiter& waiter, std::string_view send_request_json) {
  integrations::messages::SendRequest request;
  if (auto refused = read_request(send_request_json, "Messages SendRequest", request)) return runtime_error(*refused);
  return run_operation(waiter, [request = std::move(request)](const base::CancellationToken* cancel) {
    return integrations::send_message(request, cancel);
  });
}

BridgeResult bookmarks_list_json(Waiter& waiter, std::uint64_t limit) {
  return run_operation(waiter, [limit](const base::CancellationToken* cancel) {
    return integrations::read_safari_bookmarks(limit, cancel);
  });
}

BridgeResult files_locations_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken*) {
    return integrations::list_standard_file_locations();
  });
}

BridgeResult keychain_status_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::probe_keychain_availability(cancel);
  });
}

BridgeResult calendar_list_json(Waiter& waiter) {
  return run_operation(waiter,
                       [](const base::CancellationToken* cancel) { return integrations::list_calendars(cancel); });
}

BridgeResult calendar_events_json(Waiter& waiter, json::Timestamp start, json::Timestamp end,
                                  std::vector<std::string> calendar_ids) {
  return run_operation(waiter, [start, end, ids = std::move(calendar_ids)](const base::CancellationToken* cancel) {
    return integrations::list_calendar_events(start, end, ids, cancel);
  });
}

BridgeResult calendar_create_event_json(Waiter& waiter, std::string_view input_json) {
  integrations::calendar::EventCreateInput input;
  if (auto refused = read_request(input_json, "EventCreateInput", input)) return runtime_error(*refused);
  return run_operation(waiter, [input = std::move(input)](const base::CancellationToken* cancel) {
    return integrations::create_calendar_event(input, cancel);
  });
}

BridgeResult calendar_update_event_json(Waiter& waiter, std::string_view input_json) {
  integrations::calendar::EventUpdateInput input;
  if (auto refused = read_request(input_json, "EventUpdateInput", input)) return runtime_error(*refused);
  return run_operation(waiter, [input = std::move(input)](const base::CancellationToken* cancel) {
    return integrations::update_calendar_event(input, cancel);
  });
}

BridgeResult calendar_delete_event_json(Waiter& waiter, std::string_view event_id) {
  return run_operation(waiter, [id = std::string(event_id)](const base::CancellationToken* cancel) {
    return integrations::delete_calendar_event(id, cancel);
  });
}

BridgeResult contacts_containers_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::list_contact_containers(cancel);
  });
}

BridgeResult contacts_find_json(Waiter& waiter, std::string_view query, std::uint64_t limit,
                                std::vector<std::string> container_ids) {
  return run_operation(waiter, [query = std::string(query), limit, ids = std::move(container_ids)](
                                   const base::CancellationToken* cancel) {
    return integrations::find_contacts(query, limit, ids, cancel);
  });
}

BridgeResult accounts_list_json(Waiter& waiter) {
  return run_accounts(
      waiter, [](const base::CancellationToken* cancel) { return integrations::list_internet_accounts(cancel); },
      [](const integrations::InternetAccountListing& listing) {
        return integrations::accounts_listing_value(listing);
      });
}

BridgeResult accounts_open_json(Waiter& waiter) {
  return run_accounts(
      waiter, [](const base::CancellationToken* cancel) { return integrations::open_apple_id_settings(cancel); },
      [](const std::monostate&) { return json::Value::object({{"opened", true}}); });
}

BridgeResult health_status_json(Waiter& waiter) {
  return run_operation(waiter, [](const base::CancellationToken* cancel) {
    return integrations::probe_healthkit_status(cancel);
  });
}

BridgeResult health_sleep_json(Waiter& waiter, json::Timestamp start, json::Timestamp end) {
  return await_listing(waiter, integrations::read_sleep(start, end));
}

BridgeResult health_workouts_json(Waiter& waiter) {
  (void)waiter;  // nothing to wait for: workouts are never read
  return answer(integrations::read_workouts());
}

BridgeResult health_activity_json(Waiter& waiter, integrations::CalendarDate first, integrations::CalendarDate last) {
  return await_listing(waiter, integrations::read_activity(first, last));
}

}  // namespace kiv::ffi_common
