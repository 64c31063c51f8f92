// Keychain access against the keychain tool stand-in (testing/stand-ins/security): the password
// line forms, the failure texts, exit 44, the watchdog's limits and cancellation, values kept out
// of the argument list, the probe, the reserved accounts and the provider-key lookup.
#include "kiv/secrets/keychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/secrets/secret_store.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::secrets {
namespace keychain_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A success gives "<ok>", so comparing with an expected error text fails readably instead of
// asking a success for its error.
std::string error_text(const auto& result) { return result.ok() ? std::string("<ok>") : result.error().text(); }

// Feeds password_from_output directly, without a process, so each printed form can be given byte
// by byte.
TEST(PasswordLine, Forms) {
  struct Case {
    const char* name;
    std::string err;
    std::string out;
    std::string expected;  // the value, or the error text after "secret store error: "
    bool ok;
  };
  const std::string prefix = "/usr/bin/security find-generic-password ";
  const std::vector<Case> cases = {
      {"quoted", "keychain: x\npassword: \"s3cret \\\" x\"\n", "", "s3cret \\\" x", true},
      {"carriage return before line feed", "password: \"ab\"\r\n", "", "ab", true},
      {"two quotes", "password: \"\"\n", "", "", true},
      {"only white space", "password:    \n", "", "", true},
      {"hex with rendering", "password: 0x68C3A9206C6F  \"h\\303\\251 lo\"\n", "", "h\xC3\xA9 lo", true},
      {"hex with line feed", "password: 0x610A62\n", "", "a\nb", true},
      {"one character", "password: x\n", "", prefix + "printed an unrecognized password line", false},
      {"one quote", "password: \"\n", "", prefix + "printed an unrecognized password line", false},
      {"unquoted letters", "password: abc\n", "", prefix + "printed an unrecognized password line", false},
      {"odd hex", "password: 0x61626\n", "", prefix + "printed invalid password hex: (5 digits, not shown)", false},
      {"empty hex", "password: 0xZZ\n", "", prefix + "printed invalid password hex: ", false},
      {"hex not utf-8", "password: 0xFF61\n", "", prefix + "password was not valid utf-8: ", false},
      {"stdout fallback", "no line here\n", "password: \"from out\"\n", "from out", true},
      {"stderr first", "password: \"err\"\n", "password: \"out\"\n", "err", true},
      {"capitalised prefix", "Password: \"x\"\n", "", prefix + "-g did not print a password line", false},
      {"no line", "", "", prefix + "-g did not print a password line", false},
      {"stdout not utf-8", "", "password: \"\xFF\"\n", prefix + "-g did not print a password line", false},
      {"stderr not utf-8", "password: \"a\"\n\xFF", "", prefix + "stderr was not valid utf-8: ", false},
  };
  // Every case counts as a successful run with exit code 0, so only the text decides the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperOutput output;
    output.stderr_data = c.err;
    output.stdout_data = c.out;
    output.exit_code = 0;
    output.success = true;
    auto value = password_from_output(output);
    if (c.ok) {
      ASSERT_TRUE(value.ok()) << value.error().text();
      EXPECT_EQ(value.value(), c.expected);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().kind, SecretError::Kind::backend);
      EXPECT_TRUE(value.error().message.starts_with(c.expected)) << value.error().message;
      // An expected text that ends in ": " is only a prefix, because the decoder's own message
      // follows it. All other error texts must match in full.
      if (!c.expected.ends_with(": ")) {
        EXPECT_EQ(value.error().message, c.expected);
      }
    }
  }
}

TEST(SecretErrorText, FourKinds) {
  EXPECT_EQ(SecretError::unavailable("x").text(), "secret store unavailable: x");
  EXPECT_EQ(SecretError::backend("y").text(), "secret store error: y");
  EXPECT_EQ(SecretError::not_found("svc", "acct").text(), "no entry for service=svc key=acct");
  // Long names are shown by their start and length.
  EXPECT_EQ(SecretError::not_found(std::string(2'000'000, 's'), std::string(3'000'000, 'k')).text(),
            "no entry for service=" + std::string(200, 's') + " (first 200 of 2000000 bytes) key=" +
                std::string(200, 'k') + " (first 200 of 3000000 bytes)");
  // Built member by member; text() uses only the message for this kind.
  EXPECT_EQ((SecretError{SecretError::Kind::invalid_json, "z", {}, {}}.text()), "stored value is not valid JSON: z");
}

// The pairs sit on both sides of each rule: "#chunk" with and without a number against "#chun",
// the token prefix with and without its last underscore, and another letter case in service and
// account.
TEST(ReservedAccounts, Rule) {
  struct Case {
    const char* service;
    const char* account;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"kiv", "ZEMBRIX_ACCESS_TOKEN", true},
      {"kiv", "OPENROUTER_OAUTH_API_KEY", true},
      {"kiv", "ZEMBRIX_ACCESS_TOKEN_EXPIRES_AT", true},
      {"kiv", "ZEMBRIX_REFRESH_TOKEN#chunk3", true},
      {"kiv", "ZEMBRIX_API_BASE#chunk", true},
      {"kiv", "ZEMBRIX_API_BASE#chun", false},
      {"kiv", "ZEMBRIX_API_BASEx", false},
      {"kiv", "ZEMBRIX_TOKENS_", true},
      {"kiv", "ZEMBRIX_TOKENS_acct-1", true},
      {"kiv", "ZEMBRIX_TOKENS", false},
      {"kiv", "xZEMBRIX_ACCESS_TOKEN", false},
      {"kiv", "zembrix_access_token", false},
      {"KIV", "ZEMBRIX_REFRESH_TOKEN#chunk3", false},
      {"kiv-internal", "ZEMBRIX_ACCESS_TOKEN", false},
      {"kiv", "OPENAI_API_KEY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_keychain_account(c.service, c.account), c.reserved) << c.service << " " << c.account;
  }
}

// Stores each value, reads it back, then checks the recorded command lines. The blank in the
// service and the quotes in the account exercise the quoting of the interactive command line.
TEST(KeychainTool, ValuesRoundTripAndStayOutOfTheArgumentList) {
  testing::KeychainStandIn stand_in;
  const Keychain keychain = Keychain::from_environment();
  // The first value mixes quotes, a backslash, a line feed, outer blanks and non-ASCII text; the
  // last looks like an option of the tool.
  const std::vector<std::string> values = {
      " \"quoted\" \\ back\nslash caf\xC3\xA9 \xE2\x9C\x93 ",
      "",
      "-w",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(keychain.upsert_password("svc one", "acct \"q\"", value).ok());
    auto read = keychain.read_password("svc one", "acct \"q\"");
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read.value(), value);
  }
  // A tool that prints the password line on standard output instead gives the same value.
  stand_in.set_mode("stdout");
  auto from_stdout = keychain.read_password("svc one", "acct \"q\"");
  ASSERT_TRUE(from_stdout.ok()) << from_stdout.error().text();
  // The loop left its last value, "-w", stored under this account.
  EXPECT_EQ(from_stdout.value(), values.back());
  for (const auto& line : stand_in.argv_lines()) {
    for (const auto& value : values) {
      // Searching for an empty string succeeds in any line, so very short values are left out of
      // the check.
      if (value.size() > 2) {
        EXPECT_EQ(line.find(value), std::string::npos) << line;
      }
    }
  }
}

// Walks an item through missing, stored and deleted, then makes the tool fail and compares the
// error text of each operation.
TEST(KeychainTool, MissingItemsAndFailures) {
  testing::KeychainStandIn stand_in;
  const Keychain keychain = Keychain::from_environment();

  auto missing = keychain.read_password("kiv", "NOPE");
  ASSERT_FALSE(missing.ok());
  // A read reports a missing item as an error of its own kind, while find_item below succeeds with
  // `exists` false and a delete simply succeeds.
  EXPECT_EQ(missing.error().kind, SecretError::Kind::not_found);
  EXPECT_EQ(missing.error().text(), "no entry for service=kiv key=NOPE");
  auto status = keychain.find_item("kiv", "NOPE");
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status.value().exists);
  EXPECT_EQ(status.value().key, "NOPE");
  EXPECT_TRUE(keychain.delete_password("kiv", "NOPE").ok());

  ASSERT_TRUE(keychain.upsert_password("kiv", "K", "v").ok());
  EXPECT_TRUE(keychain.find_item("kiv", "K").value().exists);
  ASSERT_TRUE(keychain.delete_password("kiv", "K").ok());
  EXPECT_FALSE(keychain.find_item("kiv", "K").value().exists);

  // The mode takes effect for a keychain that already exists. From here the tool exits with 1 and
  // writes "oops".
  stand_in.set_mode("fail");
  EXPECT_EQ(error_text(keychain.read_password("kiv", "K")),
            "secret store error: /usr/bin/security find-generic-password failed: code=1 oops");
  EXPECT_EQ(error_text(keychain.find_item("kiv", "K")),
            "secret store error: /usr/bin/security find-generic-password failed: code=1 oops");
  // The tool runs with -i here, yet the text names the sub-command, which upsert_password passes
  // to run_failure itself.
  EXPECT_EQ(error_text(keychain.upsert_password("kiv", "K", "v")),
            "secret store error: /usr/bin/security add-generic-password failed: code=1 oops");
  EXPECT_EQ(error_text(keychain.delete_password("kiv", "K")),
            "secret store error: /usr/bin/security delete-generic-password failed: code=1 oops");
  const KeychainAvailability probe = keychain.probe();
  EXPECT_FALSE(probe.available);
  // The probe puts "platform failure: " in front of the bare message, without "secret store error:
  // ".
  EXPECT_EQ(probe.reason, "platform failure: /usr/bin/security find-generic-password failed: code=1 oops");
}

TEST(KeychainTool, NulRefusedBeforeAnyRun) {
  testing::KeychainStandIn stand_in;
  const Keychain keychain = Keychain::from_environment();
  using namespace std::string_literals;
  // The s suffix keeps the characters after the NUL; a plain literal would be cut to "a" on its
  // way to a string_view and the call would not be refused.
  EXPECT_FALSE(keychain.read_password("kiv", "a\0b"s).ok());
  EXPECT_FALSE(keychain.upsert_password("kiv", "a", "v\0"s).ok());
  EXPECT_FALSE(keychain.delete_password("k\0iv"s, "a").ok());
  // No recorded line means that no process was started for any of the three refusals.
  EXPECT_TRUE(stand_in.argv_lines().empty());
}

TEST(KeychainTool, ProbeAndThePlatformRule) {
  testing::KeychainStandIn stand_in;
  const KeychainAvailability found = Keychain::from_environment().probe();
  // The item was never stored, so the tool's not-found answer is what counts as available here.
  EXPECT_TRUE(found.available);
  EXPECT_FALSE(found.reason);
  ASSERT_EQ(stand_in.argv_lines().size(), 1u);
  // There is no -g among the arguments, so the probe does not ask for a password.
  EXPECT_EQ(stand_in.argv_lines()[0], R"(["find-generic-password", "-s", "kiv-internal", "-a", "__availability_probe__"])");

  // No setting: the tool is not looked for on PATH off macOS.
  stand_in.env().unset("KIV_SECURITY_BIN");
  // A tool named security can be found on this PATH, so the unavailable result below comes from
  // the platform rule and not from a missing program.
  stand_in.env().set("PATH", kiv::testing::stand_ins_dir());
  const Keychain none = Keychain::from_environment();
#if !defined(__APPLE__)
  const KeychainAvailability probe = none.probe();
  EXPECT_FALSE(probe.available);
  EXPECT_EQ(probe.reason, kNotOnThisPlatform);
  // The same reason as the probe's, now with the prefix that text() adds.
  EXPECT_EQ(error_text(none.read_password("kiv", "K")),
            "secret store unavailable: the macOS keychain is available only on macOS");
  // Still the single run of the first probe: without a tool path nothing is spawned.
  EXPECT_EQ(stand_in.argv_lines().size(), 1u);
#endif
}

// Runs a hanging tool twice, without and with an open prompt, and measures which limit ended it.
TEST(KeychainWatchdog, KillsAHangingToolAtTheLimitThatApplies) {
  testing::KeychainStandIn stand_in;
  stand_in.set_mode("hang");
  stand_in.env().set("KIV_KEYCHAIN_HELPER_LIMIT_MS", "300");
  stand_in.env().set("KIV_KEYCHAIN_PROMPT_LIMIT_MS", "1200");
  {
    // The limits are read here, so the variables above must be set before the keychain is made.
    const Keychain keychain = Keychain::from_environment();
    const auto start = Clock::now();
    auto read = keychain.read_password("kiv", "K");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(read.ok());
    const std::string text = read.error().text();
    // The killed tool has no exit code, hence -1.
    EXPECT_TRUE(text.starts_with("secret store error: /usr/bin/security find-generic-password failed: code=-1 "))
        << text;
    EXPECT_TRUE(text.ends_with(kill_note(milliseconds(300)))) << text;
    EXPECT_NE(text.find("after 300ms"), std::string::npos);
    EXPECT_GE(took, milliseconds(300));
    // Ending below 1200 ms shows that the prompt limit was not the one applied.
    EXPECT_LT(took, milliseconds(1200));
  }
  // With the prompt showing, passing 300 ms no longer ends the run and the tool lives until 1200
  // ms.
  stand_in.set_prompt(true);
  {
    const Keychain keychain = Keychain::from_environment();
    const auto start = Clock::now();
    auto status = keychain.find_item("kiv", "K");
    ASSERT_FALSE(status.ok());
    // Only a lower bound is checked, since polling, the prompt checks and the kill all add time.
    EXPECT_GE(Clock::now() - start, milliseconds(1200));
    EXPECT_TRUE(status.error().text().ends_with(kill_note(milliseconds(1200)))) << status.error().text();
  }
}

TEST(KeychainWatchdog, CancellationKillsAndReaps) {
  testing::KeychainStandIn stand_in;
  stand_in.set_mode("hang");
  const Keychain keychain = Keychain::from_environment();
  base::CancellationToken cancel;
  // Declared after the token, so that on any exit from the test the thread is joined before the
  // token it uses is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel.cancel();
  });
  const auto start = Clock::now();
  auto read = keychain.read_password("kiv", "K", &cancel);
  canceller.join();
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  // This text, with no kill note, shows that the cancellation ended the run and not a time limit.
  EXPECT_EQ(error_text(read), "secret store error: /usr/bin/security find-generic-password cancelled");
}

TEST(KeyResolution, EnvironmentThenKeychain) {
  testing::KeychainStandIn stand_in;
  const Keychain keychain = Keychain::from_environment();
  ASSERT_TRUE(keychain.upsert_password("kiv", "KIV_TEST_API_KEY", "from-keychain").ok());
  ASSERT_TRUE(keychain.upsert_password("kiv", "KIV_TEST_EMPTY_KEY", "").ok());
  const KeychainSecretStore store(Keychain::from_environment());
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  // Events are captured from here on; the items above are stored before that.
  base::diag::ScopedCollector scoped(capture);

  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> expected;
    // Whether the tool must have been run at all: a usable variable has to answer without touching
    // the keychain.
    bool keychain_touched;
  };
  const std::vector<Case> cases = {
      {"variable set", "from-env", "from-env", false},
      {"blanks count as set", "  ", "  ", false},
      {"set but empty", "", "from-keychain", true},
      {"unset", std::nullopt, "from-keychain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("KIV_TEST_API_KEY", c.env);
    const auto before = stand_in.argv_lines().size();
    EXPECT_EQ(resolve_keychain_api_key("KIV_TEST_API_KEY", &store), c.expected);
    // Compared with > and not with a number, because one lookup makes more than one run: the
    // probe, then the read.
    EXPECT_EQ(stand_in.argv_lines().size() > before, c.keychain_touched);
  }
  auto resolved = capture->find_event("resolved API key from OS keychain");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->target, "kiv_secrets");
  EXPECT_EQ(resolved->field_text("env_var"), "KIV_TEST_API_KEY");

  // An empty item and a missing one give nothing, silently.
  capture->clear();
  // This item exists with an empty value, which counts as no key.
  EXPECT_FALSE(resolve_keychain_api_key("KIV_TEST_EMPTY_KEY", &store));
  EXPECT_FALSE(resolve_keychain_api_key("KIV_TEST_MISSING_KEY", &store));
  EXPECT_FALSE(resolve_keychain_api_key("KIV_TEST_MISSING_KEY", nullptr));
  // Not even the debug event may appear, since no key was resolved.
  EXPECT_TRUE(capture->events_of("kiv_secrets").empty());

  // A failing read: nothing, and a warning that names the variable and the error, not the key.
  stand_in.set_mode("fail");
  // Replaces what the failing tool writes; the line feed is trimmed from the error text checked
  // below.
  stand_in.env().set("KIV_SECURITY_STAND_IN_STDERR", "locked\n");
  // The probe must pass for the read to be tried: a store whose probe works and read fails.
  struct ReadFails final : SecretStore {
    // In this mode the real probe would fail as well, and from_store would return before the read
    // without a warning.
    bool available() const override { return true; }
    base::Outcome<std::optional<std::string>> read(std::string_view s, std::string_view a) const override {
      return inner.read(s, a);
    }
    KeychainSecretStore inner{Keychain::from_environment()};
  } failing;
  // The warning is given once per name in a process, so another test that expects it needs a
  // variable name of its own.
  EXPECT_FALSE(resolve_keychain_api_key("KIV_TEST_API_KEY", &failing));
  auto warned = capture->find_event("keychain lookup failed");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::diag::Level::warn);
  EXPECT_EQ(warned->field_text("env_var"), "KIV_TEST_API_KEY");
  EXPECT_EQ(warned->field_text("error"),
            "secret store error: /usr/bin/security find-generic-password failed: code=1 locked");
  // The stored key must not show up in any text field of any captured event, whichever event it
  // is.
  for (const auto& event : capture->events()) {
    for (const auto& field : event.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("from-keychain"), std::string::npos);
      }
    }
  }

  // An unavailable store: nothing, without running the read.
  stand_in.set_mode(std::nullopt);
  stand_in.env().unset("KIV_SECURITY_BIN");
  // Made after the setting is gone, so it has no tool path off macOS and its probe fails without a
  // run.
  const KeychainSecretStore unavailable(Keychain::from_environment());
  capture->clear();
  const auto before = stand_in.argv_lines().size();
  EXPECT_FALSE(resolve_keychain_api_key("KIV_TEST_API_KEY", &unavailable));
  EXPECT_EQ(stand_in.argv_lines().size(), before);
  EXPECT_TRUE(capture->events_of("kiv_secrets").empty());
}

}  // namespace
}  // namespace kiv::secrets
