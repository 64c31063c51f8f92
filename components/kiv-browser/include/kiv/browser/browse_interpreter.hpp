#pragma once
// The browse-script interpreter. `run_browse_script` runs the operations one after another on a
// `BrowseSession` and answers the compact document {"steps":[...]}: one entry per operation
// started, {"data","duration_ms","error","op","status"}, with "data" the operation's result object
// on success and "error" the failure's text otherwise; the first failing operation ends the run.
// Every object it writes has its members in ascending byte order. The interpreter itself never
// fails; it keeps no state: the page, the accessibility ids of the latest tree read and the last
// perception (made by observe, read by click and type to turn "el_" ids into "ax_" ids) live in
// the session, so ids of one run resolve in the next.
//
// Thread safety: every function may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/browser/browse_script.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/browser/text_recognizer.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

// "page_loaded", "url_changed", "element_with_name:<name>", "a11y_contains_text:<text>" (exact,
// case-sensitive; the name or text may be empty); none for any other text.
std::optional<WaitCondition> parse_wait_condition(std::string_view text);

// The id click and type hand to the session: the accessibility id of the last perception's
// element with this id when it has one, else `element_id` unchanged.
boost::asio::awaitable<std::string> resolve_element_id(BrowseSession& session, std::string element_id);

// What one operation did: its tag and its result object, or the failure's text.
struct BrowseStep {
  std::string op;
  std::optional<json::Value> data;  // on success
  std::string error;                // on failure
};

boost::asio::awaitable<BrowseStep> run_browse_op(std::shared_ptr<BrowseSession> session, BrowseOp op,
                                                 std::shared_ptr<const TextRecognizer> recognizer);

// The document of the run, compact JSON text. `recognizer` (may be null) reads the screenshots of
// observe operations with "ocr" true.
boost::asio::awaitable<std::string> run_browse_script(std::shared_ptr<BrowseSession> session, std::vector<BrowseOp> ops,
                                                      std::shared_ptr<const TextRecognizer> recognizer);

}  // namespace kiv::browser
