#include "kiv/ffi_common/integrations.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kiv/base/runtime.hpp"
#include "kiv/integrations/apps/notes_reminders_photos.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {
namespace {

using integrations::IntegrationError;
using integrations::IntegrationResult;

std::string error_object(std::string_view code, std::string_view message) {
  return json::to_string(json::Value::object({{"code", code}, {"message", message}}));
}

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
      if constexpr (IsResult<decltype(result)>::value) {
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

}  // namespace kiv::ffi_common
