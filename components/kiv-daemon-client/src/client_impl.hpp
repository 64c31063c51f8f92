// The shared state behind every DaemonClient handle, and the connect that calls and
// notifications start with (connect.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/daemon_client/client.hpp"

namespace kiv::daemon_client {

struct DaemonClient::Impl {
  Impl(std::string u, std::optional<std::string> t) : url(std::move(u)), token(std::move(t)) {}

  const std::string url;
  const std::optional<std::string> token;
  std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  std::shared_ptr<HandlerTable<RequestHandler>> request_handlers =
      std::make_shared<HandlerTable<RequestHandler>>();
  std::shared_ptr<HandlerTable<NotificationHandler>> notification_handlers =
      std::make_shared<HandlerTable<NotificationHandler>>();
  std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
  std::atomic<std::uint64_t> next_id{3};
  std::atomic<std::uint64_t> next_serial{1};

  // Takes a call's entry out of the table; a late reply then finds nothing.
  void forget_pending_request(std::uint64_t id) { take_pending(*pending, id); }
};

// The live connection, connecting first when the slot is empty. Concurrent callers wait for one
// connect; an interrupted caller leaves it to finish for the others. Throws DaemonError (and
// CallInterrupted when `cancel` ends the wait).
boost::asio::awaitable<std::shared_ptr<Connection>> daemon_connect(std::shared_ptr<DaemonClient::Impl> impl,
                                                                   std::optional<base::CancellationToken> cancel,
                                                                   std::string method);

}  // namespace kiv::daemon_client
