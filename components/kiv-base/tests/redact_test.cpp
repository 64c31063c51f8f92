#include <gtest/gtest.h>

#include <string>

#include "kiv/base/redact.hpp"

namespace kiv::base {
namespace {

TEST(RedactCredentials, UserInfoAndCredentialParametersGoTheRestStays) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      // User info: a password, a token alone before the "@", several "@".
      {"ws://user:s3cret@127.0.0.1:9100/", "ws://REDACTED@127.0.0.1:9100/"},
      {"https://ghp_0123456789abcdef@github.com/o/r.git", "https://REDACTED@github.com/o/r.git"},
      {"https://a@b@c.example/x", "https://REDACTED@c.example/x"},
      {"connect daemon at ws://u:p@h:1: Connection refused", "connect daemon at ws://REDACTED@h:1: Connection refused"},
      // Query credentials, the name kept as written; other parameters untouched.
      {"ws://127.0.0.1:9100/?token=abc&x=1", "ws://127.0.0.1:9100/?token=REDACTED&x=1"},
      {"https://g.example/v1?Key=AIza&alt=sse", "https://g.example/v1?Key=REDACTED&alt=sse"},
      {"https://h/cb?state=1&access_token=ya29.x", "https://h/cb?state=1&access_token=REDACTED"},
      // Signed URLs: S3 and Cloud Storage signatures and session tokens, Azure's sig.
      {"https://b.s3.amazonaws.com/o?X-Amz-Date=1&X-Amz-Security-Token=FQo&X-Amz-Signature=9f",
       "https://b.s3.amazonaws.com/o?X-Amz-Date=1&X-Amz-Security-Token=REDACTED&X-Amz-Signature=REDACTED"},
      {"https://storage.googleapis.com/b/o?X-Goog-Signature=ab12", "https://storage.googleapis.com/b/o?X-Goog-Signature=REDACTED"},
      {"(https://a.blob.core.windows.net/c?sv=1&sig=s1gn)", "(https://a.blob.core.windows.net/c?sv=1&sig=REDACTED)"},
      // Two URLs in one message.
      {"from http://u:p@a/ to http://b/?token=t done", "from http://REDACTED@a/ to http://b/?token=REDACTED done"},
      // Nothing to take: an "@" after the authority, a mail address, a name that only starts like
      // a credential's, a text with no URL.
      {"https://h.example/users/@me?monkey=1&tokens=2", "https://h.example/users/@me?monkey=1&tokens=2"},
      {"mail alice@example.com", "mail alice@example.com"},
      {"ws://127.0.0.1:9100", "ws://127.0.0.1:9100"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_credentials(c.text), c.redacted) << c.text;
  }
}

TEST(RedactCredentials, IllFormedBytesAndUnicodeWhiteSpaceEndAValueAsTheyStand) {
  // U+2003 (em space) ends the authority and a value; a byte that is not UTF-8 is copied.
  EXPECT_EQ(redact_credentials("http://u:p@h\xE2\x80\x83more"), "http://REDACTED@h\xE2\x80\x83more");
  EXPECT_EQ(redact_credentials("http://h/?token=a\xE2\x80\x83\xFF"), "http://h/?token=REDACTED\xE2\x80\x83\xFF");
}

}  // namespace
}  // namespace kiv::base
