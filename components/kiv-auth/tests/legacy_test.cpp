/*
 * Pins how the older registry and stash texts are read and turned into the current credentials.
 * The JSON readers settle which members may be absent or null, the expiry text is parsed by a
 * separate number rule, and the conversion joins an account, its stash and a default address into
 * one record. The tests are pure: they need no keychain, lock or clock.
 */
#include "kiv/auth/legacy.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/record_cases.hpp"

namespace kiv::auth {
namespace legacy_test {

TEST(LegacyRecords, Read) {
  const auto registry = kiv::json::read<LegacyRegistry>(
      R"({"active":"b","accounts":[{"id":"a"},{"id":"b","email":"b@x","name":null,"more":1}]})");
  EXPECT_EQ(registry.active, "b");
  ASSERT_EQ(registry.accounts.size(), 2u);
  // The null `name` reads as absent and the unknown member `more` is dropped.
  EXPECT_EQ(registry.accounts[1], (LegacyAccount{.id = "b", .email = "b@x"}));
  EXPECT_EQ(kiv::json::read<LegacyRegistry>("{}"), LegacyRegistry{});
  EXPECT_EQ(kiv::json::read<LegacyStash>(R"({"access":"t"})"), LegacyStash{.access = "t"});
  // `access` is required, and `expires_at` is text here rather than a number. A null `refresh` is
  // refused, although a null `name` in the registry is accepted.
  kiv::testing::expect_failures<LegacyStash>({
      {R"({"refresh":"r"})", "missing field `access`"},
      {R"({"access":"t","expires_at":123})", "invalid type: integer `123`, expected a string"},
      {R"({"access":"t","refresh":null})", "invalid type: unit value, expected a string"},
  });
  kiv::testing::expect_failures<LegacyRegistry>({
      {R"({"accounts":[{"email":"e"}]})", "missing field `id`"},
  });
}

TEST(LegacyRecords, ExpiryText) {
  // One leading plus and then digits are accepted. Blanks, signs, fractions or hex give 0 instead
  // of an error. The largest 64-bit value, 18446744073709551615, is kept, and one more gives 0
  // rather than wrapping.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1700000000", 1700000000}, {"+42", 42}, {"", 0},   {"-5", 0},   {"1.5", 0}, {"++4", 0},
      {" 4", 0},                  {"4 ", 0},   {"+", 0},  {"0x10", 0}, {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(legacy_number(text), expected);
  }
}

// The stash's own address wins over the default, which fills in when the stash has none. An absent
// expiry becomes 0, and "+9" becomes 9.
TEST(LegacyRecords, CredentialsFromStash) {
  const LegacyAccount account{.id = "a", .email = "a@x", .name = "A"};
  EXPECT_EQ(credentials_from_legacy(account, LegacyStash{.access = "t"}, "https://default"),
            (ActiveCredentials{.account_id = "a", .email = "a@x", .name = "A", .access_token = "t",
                               .api_base = "https://default"}));
  EXPECT_EQ(credentials_from_legacy(account, LegacyStash{.access = "t", .refresh = "r", .expires_at = "+9", .api_base = "https://own"},
                                    "https://default"),
            (ActiveCredentials{.account_id = "a", .email = "a@x", .name = "A", .access_token = "t",
                               .refresh_token = "r", .expires_at = 9, .api_base = "https://own"}));
}

}  // namespace
}  // namespace kiv::auth
