#include "kiv/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::base::utf8 {
namespace utf8_test {

#define R "\xEF\xBF\xBD"

// Every reader of UTF-8 text in the system goes through these functions: one table of
// well-formed and ill-formed inputs checks validation, decoding of the first character, the
// character shown in messages and lossy repair together.
TEST(Utf8, WellFormedAndMalformedInputs) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    char32_t first;            // code point decoded at 0 (U+FFFD when ill-formed)
    std::size_t first_length;  // bytes taken at 0
    std::string repaired;      // lossy(bytes)
  };
  const Case cases[] = {
      // Well-formed, at the boundaries of each length.
      {"U+0000", std::string("\0", 1), true, 0x0, 1, std::string("\0", 1)},
      {"U+007F", "\x7F", true, 0x7F, 1, "\x7F"},
      {"U+0080", "\xC2\x80", true, 0x80, 2, "\xC2\x80"},
      {"U+07FF", "\xDF\xBF", true, 0x7FF, 2, "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80", true, 0x800, 3, "\xE0\xA0\x80"},
      {"U+D7FF", "\xED\x9F\xBF", true, 0xD7FF, 3, "\xED\x9F\xBF"},
      {"U+E000", "\xEE\x80\x80", true, 0xE000, 3, "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF", true, 0xFFFF, 3, "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80", true, 0x10000, 4, "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
      {"mixed text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 'a', 1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Overlong forms: every byte is an error of its own.
      {"overlong NUL, lead C0", "\xC0\x80", false, 0xFFFD, 1, R R},
      {"overlong, lead C1", "\xC1\xBF", false, 0xFFFD, 1, R R},
      {"overlong space, lead C0", "\xC0\xA0", false, 0xFFFD, 1, R R},
      {"overlong three bytes, E0 80", "\xE0\x80\x80", false, 0xFFFD, 1, R R R},
      {"overlong three bytes, E0 9F", "\xE0\x9F\xBF", false, 0xFFFD, 1, R R R},
      {"overlong four bytes, F0 80", "\xF0\x80\x80\x80", false, 0xFFFD, 1, R R R R},
      {"overlong four bytes, F0 8F", "\xF0\x8F\xBF\xBF", false, 0xFFFD, 1, R R R R},
      // Surrogates.
      {"surrogate D800", "\xED\xA0\x80", false, 0xFFFD, 1, R R R},
      {"surrogate DFFF", "\xED\xBF\xBF", false, 0xFFFD, 1, R R R},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, 0xFFFD, 1, R R R R R R},
      // Above U+10FFFF and leads that no sequence has.
      {"U+110000", "\xF4\x90\x80\x80", false, 0xFFFD, 1, R R R R},
      {"lead F5", "\xF5\x80\x80\x80", false, 0xFFFD, 1, R R R R},
      {"lead F7", "\xF7\xBF\xBF\xBF", false, 0xFFFD, 1, R R R R},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false, 0xFFFD, 1, R R R R R},
      {"FE FF", "\xFE\xFF", false, 0xFFFD, 1, R R},
      // Cut short at each position: one error for the whole start of the character.
      {"two bytes cut after 1", "\xC3", false, 0xFFFD, 1, R},
      {"three bytes cut after 1", "\xE2", false, 0xFFFD, 1, R},
      {"three bytes cut after 2", "\xE2\x82", false, 0xFFFD, 2, R},
      {"four bytes cut after 1", "\xF0", false, 0xFFFD, 1, R},
      {"four bytes cut after 2", "\xF0\x9F", false, 0xFFFD, 2, R},
      {"four bytes cut after 3", "\xF0\x9F\x98", false, 0xFFFD, 3, R},
      {"cut, then ASCII", "\xE2\x82" "A", false, 0xFFFD, 2, R "A"},
      {"cut, then a whole character", "\xF0\x9F\x98\xF0\x9F\x98\x80", false, 0xFFFD, 3, R "\xF0\x9F\x98\x80"},
      {"cut, then a lead", "\xE2\xC3\xA9", false, 0xFFFD, 1, R "\xC3\xA9"},
      // Lone continuation bytes.
      {"lone 80", "\x80", false, 0xFFFD, 1, R},
      {"lone BF", "\xBF", false, 0xFFFD, 1, R},
      {"continuation run", "\x80\x80\x80", false, 0xFFFD, 1, R R R},
      {"one continuation too many", "\xC3\xA9\xA9", false, 0xE9, 2, "\xC3\xA9" R},
      {"ASCII then continuation", "a\x80" "b", false, 'a', 1, "a" R "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    const Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.first);
    EXPECT_EQ(d.length, c.first_length);
    EXPECT_EQ(d.valid, c.first != 0xFFFD);
    EXPECT_EQ(character_at(c.bytes, 0), c.bytes.substr(0, c.first_length));
    EXPECT_EQ(lossy(c.bytes), c.repaired);
    EXPECT_TRUE(is_valid(lossy(c.bytes)));
  }
}

TEST(Utf8, AnIllFormedByteIsFoundAtEveryPositionOfALongText) {
  // ASCII runs are skipped a word at a time: the error must be seen wherever it falls.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(40, 'a');
    text[at] = '\xC0';
    EXPECT_FALSE(is_valid(text)) << at;
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid(text)) << at;
  }
}

TEST(Utf8, AppendedCodePointsDecodeBack) {
  for (const char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    append(out, cp);
    ASSERT_TRUE(is_valid(out)) << static_cast<std::uint32_t>(cp);
    const Decoded d = decode(out, 0);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.length, out.size());
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndKeepsIllFormedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85", "x y"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},      // overlong spaces are content
      {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},
      {" x\x80 ", "x\x80"},                            // a lone continuation byte stays
      {"\xE2\x80\xA8\xA8", "\xA8"},                    // U+2028, then a stray byte
      {"x\xE2\x80", "x\xE2\x80"},                      // a cut character at the end stays
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                // U+200B is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8, LowerCasesWithTheFullUnicodeMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, WORLD 42", "hello, world 42"},
      {"\xC3\x84PFEL \xC3\x9F", "\xC3\xA4pfel \xC3\x9F"},                // ÄPFEL ß: ß has no lower form
      {"\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF"},  // ΟΣ ΣΟ: final sigma only at the end
      {"\xC4\xB0", "i\xCC\x87"},                                  // İ becomes two characters
      {"I", "i"},                                                 // no Turkish rule
      {"A\xFF" "B\xE2\x80", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},         // ill-formed bytes read as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Utf8, UpperCasesWithTheFullUnicodeMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"approved: ok 42", "APPROVED: OK 42"},
      {"stra\xC3\x9F" "e", "STRASSE"},          // ß becomes two letters
      {"\xC3\xA4pfel", "\xC3\x84PFEL"},           // äpfel
      {"i", "I"},                                 // no Turkish rule
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

TEST(Utf8, ComparesIgnoringOnlyAsciiCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"OpenRouter", "openrouter", true},
      {"Content-Type", "content-TYPE", true},
      {"abc", "abcd", false},                      // lengths differ
      {"a-b", "a_b", false},                       // punctuation is compared as it is
      {"[", "{", false},                           // '[' is not a capital of '{'
      {"\xC3\x84", "\xC3\xA4", false},             // Ä and ä: only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), ascii_lower(c.a) == ascii_lower(c.b)) << c.a;
  }
}

TEST(Utf8, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  const std::string e_acute = "\xC3\xA9";            // 2 bytes
  const std::string euro = "\xE2\x82\xAC";           // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";     // 4 bytes
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      // The limit inside a character moves back to its start; at its start it stays.
      {"a" + e_acute + "b", 2, "a"},
      {"a" + e_acute + "b", 3, "a" + e_acute},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {smile + "x", 3, ""},
      {smile + "x", 4, smile},
      // 299 ASCII bytes, then a 2-byte character that straddles byte 300: left out whole.
      {std::string(299, 'x') + e_acute + "tail", 300, std::string(299, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(c.text, c.limit), c.out) << c.text << " " << c.limit;
  // The tail: a limit inside a character moves forward past it.
  const Case tails[] = {
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a" + e_acute + "b", 2, "b"},
      {"a" + e_acute + "b", 3, e_acute + "b"},
      {"x" + smile, 3, ""},
      {"x" + smile, 4, smile},
  };
  for (const auto& c : tails) EXPECT_EQ(tail_at_char_boundary(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

TEST(Utf8, MessageExcerptsShowABoundedStartAndTheLength) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt_note("short"), "");
  const std::string exact(kMessageExcerptBytes, 'x');
  EXPECT_EQ(excerpt(exact), exact);
  const std::string huge(100'000'000, 'y');
  EXPECT_EQ(excerpt(huge), std::string(kMessageExcerptBytes, 'y') + " (first 200 of 100000000 bytes)");
  EXPECT_EQ(message_excerpt(huge).size(), kMessageExcerptBytes);
  // A character across the limit is left out whole.
  EXPECT_EQ(excerpt("ab\xE2\x82\xAC" "cd", 3), "ab (first 2 of 7 bytes)");
  // Quoted, the note follows the closing quote.
  EXPECT_EQ(quoted_excerpt("short", '`'), "`short`");
  EXPECT_EQ(quoted_excerpt(huge), "'" + std::string(kMessageExcerptBytes, 'y') + "' (first 200 of 100000000 bytes)");
}

#undef R

}  // namespace
}  // namespace kiv::base::utf8

namespace kiv::base::utf8 {
namespace utf8_test {

// One replacement per character, whatever its length; "-" and "_" always kept.
TEST(Utf8, PathSafeNamesStayOneComponent) {
  const struct {
    std::string text;
    char replacement;
    std::string name;
  } cases[] = {
      {"", '-', ""},
      {"ok_-Z9", '-', "ok_-Z9"},
      {"../x", '-', "---x"},
      {"a b/c", '_', "a_b_c"},
      {"\xC3\xA9t\xF0\x9F\x98\x80", '_', "_t_"},
      {"a\x80" "b", '-', "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_safe_name(c.text, c.replacement), c.name) << c.text;
}

TEST(Utf8, DebugQuotedEscapesAsEachUseAsks) {
  const DebugQuoting plain;                                     // the defaults
  const DebugQuoting bytes{.c1_controls = false};               // C1 controls kept
  const DebugQuoting nul_zero{.nul_as_zero = true};             // NUL as \0
  const DebugQuoting ill_formed{.escape_ill_formed = true};     // bad bytes escaped
  const struct {
    std::string text;
    const DebugQuoting* how;
    std::string quoted;
  } cases[] = {
      {"", &plain, "\"\""},
      {"say \"hi\" \\ now", &plain, "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\rc\td", &plain, "\"a\\nb\\rc\\td\""},
      {std::string("\x01\x1f\x7f", 3), &plain, "\"\\u{1}\\u{1f}\\u{7f}\""},
      {std::string("a\0b", 3), &plain, "\"a\\u{0}b\""},
      {std::string("a\0b", 3), &nul_zero, "\"a\\0b\""},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", &plain, "\"\\u{85}|\\u{9f}|\xC2\xA0\""},
      {"\xC2\x85|\xC2\x9F", &bytes, "\"\xC2\x85|\xC2\x9F\""},
      {"\xC3\xA9t\xF0\x9F\x98\x80 \xEF\xBF\xBD", &plain, "\"\xC3\xA9t\xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\x80" "b\xE2\x82", &plain, "\"a\x80" "b\xE2\x82\""},
      {"a\x80" "b\xE2\x82", &bytes, "\"a\x80" "b\xE2\x82\""},
      {"a\x80" "b\xE2\x82", &ill_formed, "\"a\\u{fffd}b\\u{fffd}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text, *c.how), c.quoted) << c.text;
}

}  // namespace utf8_test
}  // namespace kiv::base::utf8
