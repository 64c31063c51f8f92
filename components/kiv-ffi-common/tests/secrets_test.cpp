// The secrets bridges against the keychain tool stand-in: answer shapes and member order, the
// reserved pairs, the error documents, the name index (contents, order, file modes, a corrupt
// file kept) and the answers without a keychain tool.
#include "kiv/ffi_common/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace secrets_test {

namespace fs = std::filesystem;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

// One string for both outcomes. The secrets bridges put a JSON document in the error message, so
// the tests can compare it whole after "ERR ".
std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

// The leading colons in ::testing are needed: inside namespace kiv a plain `testing` finds
// kiv::testing, where KeychainStandIn lives.
class SecretsBridge : public ::testing::Test {
 protected:
  fs::path index() const { return stand_in.home() / ".kiv" / "secret_index.json"; }
  std::string index_text() const { return base::read_file(index()); }

  testing::KeychainStandIn stand_in;
  RuntimeWaiter waiter;
};

TEST_F(SecretsBridge, PutGetStatusDeleteAndTheIndex) {
  EXPECT_EQ(text(secret_put_json(waiter, std::nullopt, "A", "v1")), R"({"key":"A","service":"kiv","stored":true})");
  // A newline, quotes, a backslash and two-byte UTF-8 in one value. It must come back escaped from
  // the JSON bridge and byte for byte from read_secret_value below.
  EXPECT_EQ(text(secret_put_json(waiter, "svc", "B", "line\n\"q\" \\ caf\xC3\xA9")),
            R"({"key":"B","service":"svc","stored":true})");
  const std::string two = "{\n  \"entries\": [\n    {\n      \"service\": \"kiv\",\n      \"key\": \"A\"\n    },\n"
                          "    {\n      \"service\": \"svc\",\n      \"key\": \"B\"\n    }\n  ]\n}";
  // The index names the pairs in the order they were stored and holds no values. The text is
  // compared whole, so the indentation and the lack of a final newline count too.
  EXPECT_EQ(index_text(), two);
  // The mask keeps the nine permission bits. The file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(index()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(index().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second put of a pair changes the value, not the index.
  const auto written = fs::last_write_time(index());
  // Naming the service "kiv" reaches the same pair as passing none, so this replaces the value
  // stored first.
  EXPECT_TRUE(secret_put_json(waiter, "kiv", "A", "v2").ok());
  // An equal write time shows that the file was not rewritten, which comparing its text could not
  // tell.
  EXPECT_EQ(fs::last_write_time(index()), written);

  EXPECT_EQ(text(secret_get_json(waiter, std::nullopt, "A")), R"({"key":"A","service":"kiv","value":"v2"})");
  EXPECT_EQ(text(secret_get_json(waiter, "svc", "B")),
            "{\"key\":\"B\",\"service\":\"svc\",\"value\":\"line\\n\\\"q\\\" \\\\ caf\xC3\xA9\"}");
  EXPECT_EQ(text(read_secret_value(waiter, "svc", "B")), "line\n\"q\" \\ caf\xC3\xA9");
  EXPECT_EQ(text(secret_status_json(waiter, std::nullopt, "A")), R"({"exists":true,"key":"A","service":"kiv"})");
  // The names come from the index, but each exists member is the result of asking the keychain.
  EXPECT_EQ(text(secret_list_json(waiter)),
            R"({"secrets":[{"exists":true,"key":"A","service":"kiv"},{"exists":true,"key":"B","service":"svc"}]})");

  EXPECT_EQ(text(secret_delete_json(waiter, std::nullopt, "A")), R"({"deleted":true,"key":"A","service":"kiv"})");
  // A missing secret is a normal answer for the status bridge, whereas getting it is a not_found
  // error.
  EXPECT_EQ(text(secret_status_json(waiter, "kiv", "A")), R"({"exists":false,"key":"A","service":"kiv"})");
  // Only the deleted pair leaves the index; the other entry stays as it was.
  EXPECT_EQ(index_text(), "{\n  \"entries\": [\n    {\n      \"service\": \"svc\",\n      \"key\": \"B\"\n    }\n  ]\n}");
  // Deleting a pair that is not there succeeds and leaves the index alone.
  const auto after = fs::last_write_time(index());
  EXPECT_EQ(text(secret_delete_json(waiter, std::nullopt, "A")), R"({"deleted":true,"key":"A","service":"kiv"})");
  EXPECT_EQ(fs::last_write_time(index()), after);
}

TEST_F(SecretsBridge, MissingSecretAndReservedPairs) {
  // The message quotes the key because it holds a space and quotes, but leaves the service "s x"
  // bare. The JSON then escapes those quotes once more.
  EXPECT_EQ(text(secret_get_json(waiter, "s x", "k \"y\"")),
            R"(ERR {"code":"not_found","context":{"key":"k \"y\"","service":"s x"},)"
            R"("message":"no entry for service=s x key=k \"y\""})");
  // The context holds a long key and service exactly; only the message cuts them.
  const std::string key(201, 'k');
  // Both lengths lie above the 200-byte cut: 300 clearly, and the key's 201 by a single byte, the
  // smallest length that is cut.
  const std::string service(300, 's');
  EXPECT_EQ(text(secret_get_json(waiter, service, key)),
            "ERR {\"code\":\"not_found\",\"context\":{\"key\":\"" + key + "\",\"service\":\"" + service +
                "\"},\"message\":\"no entry for service=" + service.substr(0, 200) + " (first 200 of 300 bytes) key=" +
                key.substr(0, 200) + " (first 200 of 201 bytes)\"}");
  // Counts the tool's recorded runs, to show after the loop that a refusal comes before the
  // keychain is asked at all.
  const auto runs = stand_in.argv_lines().size();
  for (const char* key : {"ZEMBRIX_ACCESS_TOKEN", "ZEMBRIX_TOKENS_x", "OPENROUTER_OAUTH_API_KEY#chunk0"}) {
    SCOPED_TRACE(key);
    const std::string refused = "ERR " + std::string(kReservedSecretText);
    // Passing no service and passing "kiv" mean the same, so both forms must be refused, for
    // reading and status as much as for writing.
    EXPECT_EQ(text(secret_put_json(waiter, std::nullopt, key, "v")), refused);
    EXPECT_EQ(text(secret_get_json(waiter, "kiv", key)), refused);
    EXPECT_EQ(text(secret_delete_json(waiter, std::nullopt, key)), refused);
    EXPECT_EQ(text(secret_status_json(waiter, std::nullopt, key)), refused);
    EXPECT_EQ(text(read_secret_value(waiter, std::nullopt, key)), refused);
  }
  EXPECT_EQ(stand_in.argv_lines().size(), runs);
  // The reservation covers the pair, not the key alone: under another service the same key is
  // free. This comes after the count, since storing runs the tool again.
  EXPECT_TRUE(secret_put_json(waiter, "other", "ZEMBRIX_ACCESS_TOKEN", "v").ok());
}

TEST_F(SecretsBridge, ListOrderAndFailedChecks) {
  // No index file exists yet, which counts as an empty list and not as an error.
  EXPECT_EQ(text(secret_list_json(waiter)), R"({"secrets":[]})");
  fs::create_directories(index().parent_path());
  // The entries are written out of order: b/k, a/z, a/Z. The list sorts by service, then by key in
  // byte order, so "Z" (0x5A) comes before "z" (0x7A).
  base::write_file_atomic(index(), R"({"entries":[{"service":"b","key":"k"},{"service":"a","key":"z"},)"
                                   R"({"service":"a","key":"Z"}]})");
  EXPECT_EQ(text(secret_list_json(waiter)),
            R"({"secrets":[{"exists":false,"key":"Z","service":"a"},{"exists":false,"key":"z","service":"a"},)"
            R"({"exists":false,"key":"k","service":"b"}]})");
  // With a failing tool the list still succeeds and gives null for exists, meaning unknown, where
  // false means a completed check found nothing. The status of a single secret has no such middle
  // way and returns the error.
  stand_in.set_mode("fail");
  EXPECT_EQ(text(secret_list_json(waiter)),
            R"({"secrets":[{"exists":null,"key":"Z","service":"a"},{"exists":null,"key":"z","service":"a"},)"
            R"({"exists":null,"key":"k","service":"b"}]})");
  EXPECT_EQ(text(secret_status_json(waiter, std::nullopt, "k")),
            R"(ERR {"code":"backend","message":"secret store error: /usr/bin/security find-generic-password failed: code=1 oops"})");
}

TEST_F(SecretsBridge, ACorruptIndexIsKept) {
  fs::create_directories(index().parent_path());
  // Well-formed JSON, but the entry has no key, so the file fails on its content and not on its
  // syntax.
  const std::string corrupt = R"({"entries":[{"service":"a"}]})";
  base::write_file_atomic(index(), corrupt);
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  // Must be in place before the first put, or that put's event would be missed in the count below.
  base::diag::ScopedCollector scoped(capture);

  // The keychain is what counts: storing and deleting succeed although the index can't be updated,
  // and the unreadable file is left as it is rather than replaced.
  EXPECT_EQ(text(secret_put_json(waiter, std::nullopt, "N", "v")), R"({"key":"N","service":"kiv","stored":true})");
  EXPECT_EQ(text(secret_get_json(waiter, std::nullopt, "N")), R"({"key":"N","service":"kiv","value":"v"})");
  EXPECT_TRUE(secret_delete_json(waiter, std::nullopt, "N").ok());
  EXPECT_EQ(index_text(), corrupt);
  // One event from the put and one from the delete; the get adds none.
  EXPECT_EQ(capture->events_with_message("secret index not updated").size(), 2u);

  // Listing has no other source for the names, so here the bad index is an error.
  const BridgeResult listed = secret_list_json(waiter);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, ErrorKind::runtime_error);
  const json::Value doc = json::parse(listed.error().message);
  EXPECT_EQ(doc.find("code")->as_string(), "backend");
  // Only the start is compared, up to the path, which differs for each temporary home.
  EXPECT_TRUE(doc.find("message")->as_string().starts_with("secret store error: invalid secret index '" +
                                                           index().string() + "'"))
      << listed.error().message;
}

TEST_F(SecretsBridge, WithoutAHomeTheKeychainStillWorks) {
  stand_in.env().unset("HOME");
  stand_in.env().unset("USERPROFILE");
  // Without a home there is no place for the index, yet both operations succeed. The list then
  // comes back empty instead of failing.
  EXPECT_TRUE(secret_put_json(waiter, std::nullopt, "A", "v").ok());
  EXPECT_TRUE(secret_delete_json(waiter, std::nullopt, "A").ok());
  EXPECT_EQ(text(secret_list_json(waiter)), R"({"secrets":[]})");
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(SecretsBridge, AvailabilityAndNoKeychainTool) {
  EXPECT_EQ(text(secret_available_json(waiter)), R"({"available":true})");
  stand_in.env().unset("KIV_SECURITY_BIN");
#if !defined(__APPLE__)
  // Asking for availability succeeds and gives the reason as a member; the operations below return
  // the same reason as an error document with the code "unavailable".
  EXPECT_EQ(text(secret_available_json(waiter)),
            R"({"available":false,"reason":"the macOS keychain is available only on macOS"})");
  const std::string unavailable =
      R"(ERR {"code":"unavailable","message":"secret store unavailable: the macOS keychain is available only on macOS"})";
  EXPECT_EQ(text(secret_put_json(waiter, std::nullopt, "A", "v")), unavailable);
  EXPECT_EQ(text(secret_get_json(waiter, std::nullopt, "A")), unavailable);
  // A put that failed in the keychain must not leave its name in the index.
  EXPECT_FALSE(fs::exists(index()));
#endif
}

}  // namespace
}  // namespace kiv::ffi_common
