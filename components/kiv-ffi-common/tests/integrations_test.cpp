// The integrations bridges against the osascript stand-in: the answer texts, the error objects,
// and a cancelled wait that returns only once the app program is gone.
#include "kiv/ffi_common/integrations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kiv/base/runtime.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/osascript_stand_in.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::ffi_common {
namespace {

using integrations::IntegrationError;
using json::Value;

class RuntimeWaiter final : public Waiter {
 public:
  void block_on(boost::asio::awaitable<void> op) override { runtime_.block_on(std::move(op)); }
  std::optional<base::CancellationToken> cancellation() const override { return token; }

  base::CancellationToken token;

 private:
  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
};

std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

TEST(IntegrationsBridge, AnswersAreTheListingsWithSortedKeys) {
  kiv::testing::OsascriptStandIn osascript;
  RuntimeWaiter waiter;
  osascript.fixture(R"({"/System/Applications/Notes.app": {"accounts": [{"id": "a", "name": "A", "notes": [
      {"id": "n", "name": "Bread", "plaintext": "", "container": {"name": "F"}}]}]},
    "/System/Applications/Reminders.app": {"lists": [{"id": "l", "name": "L", "reminders": []}]}})");
  EXPECT_EQ(text(notes_find_json(waiter, "bread", 50)),
            R"({"available":true,"backend":"notes_app","notes":[{"folder":"F","id":"n","modified":null,"name":"Bread"}],"reason":null})");
  EXPECT_EQ(text(notes_accounts_json(waiter)),
            R"({"accounts":[{"id":"a","name":"A"}],"available":true,"backend":"notes_app","reason":null})");
  EXPECT_EQ(text(reminders_lists_json(waiter)),
            R"({"available":true,"backend":"reminders_app","lists":[{"id":"l","name":"L"}],"reason":null})");
  EXPECT_EQ(text(reminders_items_json(waiter, 3)),
            R"({"available":true,"backend":"reminders_app","reason":null,"reminders":[]})");
  EXPECT_EQ(text(photos_albums_json(waiter)),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"Error: Application can't be found."})");
}

TEST(IntegrationsBridge, ErrorObjects) {
  EXPECT_EQ(encode_integration_error(IntegrationError::not_implemented("calendar_list")),
            R"({"code":"not_implemented","message":"not yet implemented: calendar_list"})");
  EXPECT_EQ(encode_integration_error(IntegrationError::backend("osascript: x")),
            R"({"code":"backend","message":"integration backend error: osascript: x"})");
  EXPECT_EQ(encode_parse_error("parse SendRequest: missing field `to` at line 1 column 2"),
            R"({"code":"parse","message":"parse SendRequest: missing field `to` at line 1 column 2"})");
  EXPECT_EQ(encode_conversion_error("bad \"text\""), R"({"code":"backend","message":"bad \"text\""})");
}

TEST(IntegrationsBridge, ACancelledWaitReturnsOnceTheProgramIsGone) {
  kiv::testing::OsascriptStandIn osascript;
  RuntimeWaiter waiter;
  osascript.script(Value::object({{"delay_ms", 60000}, {"pid_file", osascript.path("pid")}}));
  std::thread canceller([&] {
    kiv::testing::eventually([&] { return std::filesystem::exists(osascript.path("pid")); }, std::chrono::seconds(30));
    waiter.token.cancel();
  });
  const BridgeResult result = photos_albums_json(waiter);
  EXPECT_TRUE(kiv::testing::process_gone(osascript.pid_from("pid")));
  canceller.join();
  EXPECT_EQ(text(result),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"integration backend error: osascript cancelled"})");
}

}  // namespace
}  // namespace kiv::ffi_common
