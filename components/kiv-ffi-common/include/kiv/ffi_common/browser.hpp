#pragma once
// The browser family: browse scripts run against a persistent browser session held in a slot of
// each runtime object (`browser_run`, `browser_close`).
//
// The scripts run on kiv-browser's interpreter (kiv/browser/browse_interpreter.hpp).
//
// Session bundles. A script's session_ref names a keychain secret (service default "kiv")
// whose value is a SessionBundle; `resolve_session_ref` reads it through the secrets family's
// `read_secret_value` and puts one "set_cookies" operation (all the bundle's cookies) and one
// "set_local_storage" operation per origin in front of the script's operations. The value is
// handled only in memory: an unreadable bundle is reported by position and expectation, never
// with what the value holds; a cookie without a domain refuses the bundle.
//
// Slot. `BrowserSlot` holds at most one session behind an async lock that is held only while the
// session is taken out, looked at, launched or put in, never while a script runs: two first runs
// on one slot launch one browser. `browser_run_json` launches on the first call (the launch
// settings of later calls are ignored), reads the script, resolves its bundle and runs it;
// `browser_close` takes the session out and ends its browser once (its closed flag), and never
// fails. The waits go through the caller's waiter: a stopped wait abandons the work at its next
// suspension and leaves the session in the slot.
//
// Sessions the default launcher made are also listed process-wide (weakly), so that
// `close_live_browsers` can end every browser still running when the process winds down; the
// last reference to a session ends its browser and removes its temporary profile in any case.
// The list is one per process: a child of fork() lists (and ends) only the browsers it launched.
//
// Thread safety: every function may be called from any thread; a slot may be shared by threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/sync.hpp"
#include "kiv/browser/browse_interpreter.hpp"
#include "kiv/browser/browse_script.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/browser/text_recognizer.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {

// ---- session bundles -------------------------------------------------------------------------

// `ops` unchanged without a reference; else the bundle's operations followed by `ops`. Failures
// (runtime errors): "session_ref: {}" with the secrets family's error text, "session_ref value is
// not a valid SessionBundle: {}".
Result<std::vector<browser::BrowseOp>> resolve_session_ref(Waiter& waiter,
                                                           const std::optional<browser::SessionRef>& session_ref,
                                                           std::vector<browser::BrowseOp> ops);

// The bundle's operations: set_cookies (when it has cookies), then set_local_storage per origin.
// A cookie with an empty domain, or a text that is not a bundle, fails with the text that follows
// "session_ref value is not a valid SessionBundle: ".
Result<std::vector<browser::BrowseOp>> bundle_operations(std::string_view bundle_text);

// ---- slot ----------------------------------------------------------------------------------

using SessionLauncher = std::function<boost::asio::awaitable<
    browser::BrowserResult<std::shared_ptr<browser::BrowseSession>>>(browser::LaunchRequest)>;

// A Chromium session (kiv/browser/chromium.hpp), listed for `close_live_browsers`.
boost::asio::awaitable<browser::BrowserResult<std::shared_ptr<browser::BrowseSession>>> launch_browser_session(
    browser::LaunchRequest request);

class BrowserSlot {
 public:
  // A reference to the session, launched with `request` when the slot is empty (and put in only
  // when the launch succeeds).
  boost::asio::awaitable<browser::BrowserResult<std::shared_ptr<browser::BrowseSession>>> acquire(
      browser::LaunchRequest request, SessionLauncher launch);
  // Takes the session out; none when the slot is empty.
  boost::asio::awaitable<std::shared_ptr<browser::BrowseSession>> take();
  // The session in the slot, left there.
  boost::asio::awaitable<std::shared_ptr<browser::BrowseSession>> current();

 private:
  base::AsyncMutex lock_;
  std::shared_ptr<browser::BrowseSession> session_;  // under lock_
};

// The body of `browser_run`: failures are runtime errors "launch chrome: {}", "parse script: {}"
// and those of `resolve_session_ref`; failing operations are steps of the answer.
BridgeResult browser_run_json(Waiter& waiter, BrowserSlot& slot, std::string_view script_json,
                              browser::LaunchRequest request);
BridgeResult browser_run_json(Waiter& waiter, BrowserSlot& slot, std::string_view script_json,
                              browser::LaunchRequest request, SessionLauncher launch,
                              std::shared_ptr<const browser::TextRecognizer> recognizer);

// The body of `browser_close`: empties the slot and ends the session's browser unless it was
// closed already.
void browser_close(Waiter& waiter, BrowserSlot& slot);

// Ends the browser of every session `launch_browser_session` made that is still alive and not
// closed, and removes their temporary profiles.
boost::asio::awaitable<void> close_live_browsers();
// Whether this process launched a session that is still alive (so close_live_browsers has work).
bool any_live_browser();

}  // namespace kiv::ffi_common
