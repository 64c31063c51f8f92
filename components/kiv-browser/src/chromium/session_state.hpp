// The inside of a browser session, shared by the files that make up `ChromiumSession`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "chromium/devtools.hpp"
#include "chromium/session_dirs.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

inline constexpr std::string_view kPageClosed = "Page closed";

struct ChromiumSession::State {
  SessionSettings settings;
  SessionDir profile;      // the temporary profile, when the session made one
  SessionDir browser_tmp;  // the browser's TMPDIR, short enough for its sockets
  // How the browser was started: a browser whose connection is gone is started again with it.
  devtools::LaunchConfig launch_config;

  // Held while a broken page or a lost browser is replaced, and by `close_browser`: one
  // replacement at a time, and none once the session is closed.
  base::AsyncMutex repair_lock;
  // The extra headers last set on the page, given again to a page that replaces it.
  std::mutex headers_mu;
  std::optional<json::Value> extra_headers;

  base::AsyncRwLock page_lock;
  std::shared_ptr<devtools::Page> page;  // under page_lock
  base::AsyncRwLock browser_lock;
  std::unique_ptr<devtools::Browser> browser;  // under browser_lock
  std::atomic<pid_t> browser_pid{0};           // the pid of `browser` once launched

  mutable std::shared_mutex url_mu;
  std::string url_cache = "about:blank";

  // Element id to DOM node id, as the latest tree read handed them out.
  mutable std::shared_mutex ax_mu;
  std::unordered_map<std::string, std::int64_t> ax_node_cache;

  // The handler task is the connection's reader; aborting it closes the connection.
  std::mutex handler_mu;
  std::shared_ptr<devtools::DevToolsConnection> handler;

  ~State() {
    std::shared_ptr<devtools::DevToolsConnection> reader;
    {
      std::lock_guard lock(handler_mu);
      reader.swap(handler);
    }
    if (reader) reader->shutdown();
    // The owned process handle kills the browser's group if it still runs and reaps it.
    browser.reset();
    page.reset();
    profile.remove();
    browser_tmp.remove();
  }
};

// Sends one command on the page and returns its reply's result with the members `kept` names
// (none unless told); a failure of the client becomes a BrowserError of `kind` whose message is
// `prefix` followed by the client's text.
boost::asio::awaitable<BrowserResult<json::Value>> page_command(std::shared_ptr<devtools::Page> page,
                                                                std::string method, json::Value params,
                                                                BrowserError::Kind kind, std::string prefix = {},
                                                                devtools::Members kept = {});

}  // namespace kiv::browser
