/*
 * Keeps one message sender per agent name in a map behind an async read-write lock. Registering
 * stores the sending half of a new bounded channel and gives the caller the receiving half; a
 * second registration under the same name displaces the first sender.
 */
#include "kiv/multi/mailbox.hpp"

#include <utility>

namespace kiv::multi {

boost::asio::awaitable<kiv::base::Receiver<MailboxMessage>> Mailbox::register_agent_channel(std::string agent) {
  auto [sender, receiver] = kiv::base::make_channel<MailboxMessage>(kCapacity);
  std::optional<kiv::base::Sender<MailboxMessage>> replaced;
  {
    auto senders = co_await senders_.write();
    auto [it, inserted] = senders->try_emplace(std::move(agent), std::move(sender));  // not moved from when present
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  // The replaced sender goes here, outside the lock; its channel closes with its last sender.
  replaced.reset();
  co_return std::move(receiver);
}

boost::asio::awaitable<void> Mailbox::unregister_agent_channel(std::string agent) {
  // Declared before the locked block so that the sender taken out of the map is destroyed only
  // after the write lock is released. An unknown name leaves it empty and changes nothing.
  std::optional<kiv::base::Sender<MailboxMessage>> removed;
  {
    auto senders = co_await senders_.write();
    auto it = senders->find(agent);
    if (it == senders->end()) co_return;
    removed.emplace(std::move(it->second));
    senders->erase(it);
  }
}

boost::asio::awaitable<bool> Mailbox::is_registered(std::string agent) const {
  auto senders = co_await senders_.read();
  co_return senders->contains(agent);
}

std::shared_ptr<Mailbox> new_mailbox() { return std::make_shared<Mailbox>(); }

}  // namespace kiv::multi
