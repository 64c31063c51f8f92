/*
 * Checks SHA-256, SHA-1, HMAC-SHA-256 and hex coding by comparing results with fixed digests and
 * with each other. The one-shot SHA-256 functions are pinned to known values first, and the
 * incremental hasher is then measured against them, so a failure in the first test also puts the
 * split test in doubt. Raw digests are tied to their hex forms through the encoder, which has a
 * round-trip test of its own. The tests share no state and can run in any order.
 */
#include "kiv/base/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::base {
namespace hash_test {

TEST(HashTest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The failure message shows only the first 16 characters, as one input is a million bytes
    // long.
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 16);
    const auto digest = sha256(c.input);
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest)), c.hex);
  }
}

// The blob input needs its explicit length: 6 bytes of header, the NUL and 6 of content make 13,
// and a bare literal would stop at the NUL.
TEST(HashTest, Sha1KnownVectorsAndAGitBlobId) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // `git hash-object` of a file holding "hello\n".
  EXPECT_EQ(sha1_hex(std::string("blob 6\0hello\n", 13)), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(HashTest, IncrementalHasherMatchesOneShotForAnySplit) {
  std::string message;
  for (int i = 0; i < 5000; ++i) message.push_back(static_cast<char>(i * 31 + 7));
  const std::string expected = sha256_hex(message);
  // SHA-256 works on 64-byte blocks, so these sizes leave a block one byte short, fill it exactly
  // or spill one byte over.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{4096}, message.size()}) {
    Sha256 hasher;
    for (std::size_t i = 0; i < message.size(); i += chunk) {
      // substr clamps the last piece: with chunks of 4096, the second update gets the remaining
      // 904 bytes.
      hasher.update(std::string_view(message).substr(i, chunk));
    }
    EXPECT_EQ(hasher.finish_hex(), expected) << "chunk " << chunk;
  }
  // finish() leaves the hasher ready for a new message.
  Sha256 hasher;
  hasher.update("garbage");
  (void)hasher.finish();
  hasher.update("a").update("bc");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
  // Embedded NUL and high bytes are hashed as bytes.
  hasher.update(std::string_view("\0\xff", 2));
  EXPECT_EQ(hasher.finish_hex(),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(HashTest, HmacSha256Rfc4231Vectors) {
  // RFC 4231 test cases 1, 2 and 6 (a key longer than the block size).
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  const auto raw = hmac_sha256("Jefe", "what do ya want for nothing?");
  // Bytes 0 and 31 are the ends of the 32-byte result, matching the leading 5b and trailing 43 of
  // the hex above.
  EXPECT_EQ(raw[0], 0x5b);
  EXPECT_EQ(raw[31], 0x43);
  // Empty key and empty message are valid inputs.
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HashTest, HexEncodeDecode) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_decode("0001abff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode("0001ABFF"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode(""), std::string());
  EXPECT_EQ(hex_decode("abc"), std::nullopt);   // odd length
  EXPECT_EQ(hex_decode("zz"), std::nullopt);    // not hex
  // The first digit is valid here, so the second must be checked too.
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
  EXPECT_EQ(hex_decode(" 00"), std::nullopt);
  std::string all;
  // Covers every byte value, including those from 128 up, which are negative where char is signed.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

}  // namespace
}  // namespace kiv::base
