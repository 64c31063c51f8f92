// The six calendar operations over the EventKit helper.
#include "kiv/integrations/calendar/calendar.hpp"

#include <exception>

#include "kiv/base/diag.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/integrations/records/date_time.hpp"

namespace kiv::integrations {

namespace {

std::string unsupported_reason() {
  return IntegrationError::unavailable("Calendar is available only on macOS").text();
}

template <class R>
R unsupported_calendar() {
  R out;
  out.available = false;
  out.backend = "eventkit";
  out.reason = unsupported_reason();
  return out;
}

EventMutationResult refused(std::string reason) {
  EventMutationResult out;
  out.ok = false;
  out.reason = std::move(reason);
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

template <class Input>
IntegrationResult<EventMutationResult> mutation(std::string_view command, const Input& input, const char* what,
                                                const kiv::base::CancellationToken* cancel) {
  if (input.url && !input.url->empty() && !is_event_url(*input.url)) return refused("invalid_url");
  if (!native_helpers_supported()) return refused(unsupported_reason());
  std::string payload;
  try {
    payload = kiv::json::write(input);
  } catch (const std::exception& e) {
    return IntegrationError::backend(std::string(what) + ": " + e.what());
  }
  return run_eventkit_mutation(command, payload, cancel);
}

}  // namespace

bool is_event_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return false;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

IntegrationResult<CalendarListing> list_calendars(const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return unsupported_calendar<CalendarListing>();
  return run_helper_json<CalendarListing>(eventkit_helper(), {"calendars"}, cancel);
}

IntegrationResult<EventListing> list_calendar_events(kiv::json::Timestamp start, kiv::json::Timestamp end,
                                                     const std::vector<std::string>& calendar_ids,
                                                     const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return unsupported_calendar<EventListing>();
  std::vector<std::string> args = {"events", helper_range_text(start), helper_range_text(end)};
  args.insert(args.end(), calendar_ids.begin(), calendar_ids.end());
  return run_helper_json<EventListing>(eventkit_helper(), args, cancel);
}

IntegrationResult<EventMutationResult> create_calendar_event(const calendar::EventCreateInput& input,
                                                             const kiv::base::CancellationToken* cancel) {
  return mutation("create", input, "encode create input", cancel);
}

IntegrationResult<EventMutationResult> update_calendar_event(const calendar::EventUpdateInput& input,
                                                             const kiv::base::CancellationToken* cancel) {
  return mutation("update", input, "encode update input", cancel);
}

IntegrationResult<EventMutationResult> delete_calendar_event(std::string_view event_id,
                                                             const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return refused(unsupported_reason());
  return run_eventkit_mutation("delete", event_id, cancel);
}

IntegrationResult<EventMutationResult> run_eventkit_mutation(std::string_view command, std::string_view payload,
                                                             const kiv::base::CancellationToken* cancel) {
  const HelperDefinition helper = eventkit_helper();
  IntegrationResult<std::string> out = run_helper(helper, {std::string(command), std::string(payload)}, cancel);
  if (!out) return out.error();
  kiv::base::Outcome<EventMutationResult> read = read_integration_document<EventMutationResult>(out.value());
  if (!read) return IntegrationError::backend(helper.word + " json: " + read.error());
  return std::move(read).value();
}

std::string calendar_auth_status(const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return "unknown";
  const HelperDefinition helper = eventkit_helper();
  IntegrationResult<std::string> out = run_helper(helper, {"auth-status"}, cancel);
  std::string error;
  if (out) {
    kiv::base::Outcome<AuthStatus> read = read_integration_document<AuthStatus>(out.value());
    if (read) return std::move(read).value().status;
    error = IntegrationError::backend(helper.word + " json: " + read.error()).text();
  } else {
    error = out.error().text();
  }
  kiv::base::diag::debug("kiv_integrations::calendar::backend", "calendar auth-status helper failed; reporting unknown",
                         {{"error", error}});
  return "unknown";
}

}  // namespace kiv::integrations
