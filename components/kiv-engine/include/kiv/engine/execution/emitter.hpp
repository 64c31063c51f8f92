// EventEmitter: the one door through which the engine appends events. An emitter is bound to a
// runtime's event log and to the proposal and action its events belong to, so a call site names
// only the kind and the payload (a record of event_payloads.hpp, or a record of the caller's own
// with a JSON description).
//
//   EventEmitter events(runtime, proposal_id);            // proposal-level events
//   co_await events.emit(EventKind::replan_rejected, events::ReplanRejected{error, attempt});
//   co_await events.for_action(action.id).emit(EventKind::action_validated);
//
// `emit` takes the log's lock for one append (taken at once when it is free and nobody waits for
// it, awaited otherwise); `emit_all` appends several events under one hold so
// that they stand together; `emit_locked` appends under a guard the caller already holds (for
// events that must stand next to other work done under the log's lock).
//
// Thread safety: an emitter is a small value (a log handle and two ids); copies may be used from
// any task. Lifetime: the log is shared, so an emitter may outlive the runtime that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/execution/event_payloads.hpp"
#include "kiv/engine/runtime.hpp"

namespace kiv::engine {

class EventEmitter {
 public:
  // Events of a log shared outside any runtime (a multi-agent run's), outside any proposal.
  explicit EventEmitter(std::shared_ptr<SharedEventLog> log) : log_(std::move(log)) {}
  // Events of `runtime` outside any proposal.
  explicit EventEmitter(Runtime& runtime) : log_(runtime.event_log) {}
  // Events of one proposal of `runtime`.
  EventEmitter(Runtime& runtime, std::string_view proposal_id)
      : log_(runtime.event_log), proposal_id_(std::string(proposal_id)) {}

  // Events of one action of one proposal of `runtime`.
  EventEmitter(Runtime& runtime, std::string_view proposal_id, std::string_view action_id)
      : log_(runtime.event_log), proposal_id_(std::string(proposal_id)),
        action_id_(std::string(action_id)) {}

  // The same proposal's events about one of its actions.
  EventEmitter for_action(std::string_view action_id) const {
    EventEmitter e = *this;
    e.action_id_ = std::string(action_id);
    return e;
  }
  // The same log and proposal, about no action (or, for an optional id, about that one).
  EventEmitter about(std::optional<std::string> action_id) const {
    EventEmitter e = *this;
    e.action_id_ = std::move(action_id);
    return e;
  }

  template <typename Payload = events::NoData>
  boost::asio::awaitable<void> emit(eventlog::EventKind kind, const Payload& payload = {}) const {
    eventlog::EventData data = events::payload_data(payload);
    auto log = log_->try_lock();
    if (!log) log.emplace(co_await log_->lock());
    (*log)->append_event(kind, action_id_, proposal_id_, std::move(data));
  }

  template <typename Payload>
  boost::asio::awaitable<void> emit_metered(eventlog::EventKind kind, const Payload& payload,
                                            const eventlog::Metering& metering) const {
    eventlog::EventData data = events::payload_data(payload);
    auto log = log_->try_lock();
    if (!log) log.emplace(co_await log_->lock());
    (*log)->append_metered_event(kind, action_id_, proposal_id_, std::move(data), metering);
  }

  // `emit` without waiting: appends and returns true when the log's lock is free and nobody
  // waits for it (so it never overtakes a waiting emitter); returns false otherwise, and then the
  // caller awaits `emit`. Spares the common path a coroutine per event.
  template <typename Payload = events::NoData>
  bool try_emit(eventlog::EventKind kind, const Payload& payload = {}) const {
    auto log = log_->try_lock();
    if (!log) return false;
    (*log)->append_event(kind, action_id_, proposal_id_, events::payload_data(payload));
    return true;
  }

  template <typename Payload>
  bool try_emit_metered(eventlog::EventKind kind, const Payload& payload,
                        const eventlog::Metering& metering) const {
    auto log = log_->try_lock();
    if (!log) return false;
    (*log)->append_metered_event(kind, action_id_, proposal_id_, events::payload_data(payload),
                                 metering);
    return true;
  }

  // Several events appended under one hold of the log, in order.
  boost::asio::awaitable<void> emit_all(
      std::vector<std::pair<eventlog::EventKind, eventlog::EventData>> batch) const {
    auto log = log_->try_lock();
    if (!log) log.emplace(co_await log_->lock());
    for (auto& [kind, data] : batch) (*log)->append_event(kind, action_id_, proposal_id_, std::move(data));
  }

  // Appends under a guard of this emitter's log that the caller holds.
  template <typename Payload = events::NoData>
  void emit_locked(eventlog::EventLog& log, eventlog::EventKind kind,
                   const Payload& payload = {}) const {
    log.append_event(kind, action_id_, proposal_id_, events::payload_data(payload));
  }

  // Appends data already made (`events::payload_data`) under a guard of this emitter's log that
  // the caller holds; the metered form puts the figures in as `emit_metered` does.
  void append_locked(eventlog::EventLog& log, eventlog::EventKind kind,
                     eventlog::EventData data) const {
    log.append_event(kind, action_id_, proposal_id_, std::move(data));
  }
  void append_metered_locked(eventlog::EventLog& log, eventlog::EventKind kind,
                             eventlog::EventData data, const eventlog::Metering& metering) const {
    log.append_metered_event(kind, action_id_, proposal_id_, std::move(data), metering);
  }

  // The log, for callers that hold its lock across several steps.
  SharedEventLog& log() const noexcept { return *log_; }

 private:
  std::shared_ptr<SharedEventLog> log_;
  std::optional<std::string> proposal_id_;
  std::optional<std::string> action_id_;
};

// One entry of an `emit_all` batch.
template <typename Payload>
std::pair<eventlog::EventKind, eventlog::EventData> event_of(eventlog::EventKind kind,
                                                             const Payload& payload) {
  return {kind, events::payload_data(payload)};
}

}  // namespace kiv::engine
