// Mailbox: the registry of agent message channels of one run (or of one agent turn).
//
// Each registered agent has a bounded channel (64 messages); the mailbox keeps only the sending
// end, keyed by the exact agent name (no case folding, no trimming), and whoever registers the
// agent gets the receiving end. Registering a name again replaces and drops the earlier sender,
// so that channel closes once it has no other sender; unregistering drops it likewise (an unknown
// name is not an error). Dropping the mailbox closes every channel it still holds.
//
// Concurrency: registration and unregistration take the map's async write lock (a waiting task
// yields its thread). A mailbox is shared between tasks through std::shared_ptr; nothing else
// needs to be synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/json/value.hpp"

namespace kiv::multi {

// What a channel carries: a sender and a subject, a JSON body, and two plain numbers (when it was
// sent, in milliseconds since the epoch, and a sequence number of the sender's).
struct MailboxMessage {
  std::string from;
  std::string subject;
  kiv::json::Value body;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t sequence = 0;
};

class Mailbox {
 public:
  static constexpr std::size_t kCapacity = 64;

  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  std::size_t capacity() const noexcept { return kCapacity; }

  // A new channel for `agent`; its receiving end is the caller's.
  boost::asio::awaitable<kiv::base::Receiver<MailboxMessage>> register_agent_channel(std::string agent);
  // Removes `agent`'s channel, if any, closing it once it has no other sender.
  boost::asio::awaitable<void> unregister_agent_channel(std::string agent);
  // Whether `agent` has a channel now (read lock).
  boost::asio::awaitable<bool> is_registered(std::string agent) const;

 private:
  kiv::base::RwLocked<std::unordered_map<std::string, kiv::base::Sender<MailboxMessage>>> senders_;
};

// A new empty mailbox.
std::shared_ptr<Mailbox> new_mailbox();

}  // namespace kiv::multi
