// The state every browse session keeps for the script interpreter: the last perception and the
// closed flag.
#include <memory>
#include <utility>

#include "kiv/browser/chromium.hpp"

namespace kiv::browser {

BrowseSession::BrowseSession() = default;
BrowseSession::~BrowseSession() = default;

boost::asio::awaitable<std::shared_ptr<const PerceptionSnapshot>> BrowseSession::last_perception() {
  auto guard = co_await perception_lock_.lock();
  std::shared_ptr<const PerceptionSnapshot> snapshot = last_perception_;
  co_return snapshot;
}

boost::asio::awaitable<void> BrowseSession::replace_last_perception(std::shared_ptr<const PerceptionSnapshot> snapshot) {
  std::shared_ptr<const PerceptionSnapshot> previous;
  {
    auto guard = co_await perception_lock_.lock();
    previous = std::exchange(last_perception_, std::move(snapshot));
  }
  // The replaced snapshot is released outside the lock.
}

}  // namespace kiv::browser
