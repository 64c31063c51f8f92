/*
 * Checks the BPE tokenizer on a small generated vocabulary, whose ids can be followed by hand, and
 * on the real Qwen3 file when it is there. The small one covers merges, added tokens, lookups and
 * refusals, and a separate table covers how text is split before merging. The Qwen3 tests begin
 * with a guard that skips them without the file, then compare with known ids, with a plain merge
 * loop written here, and with the input after a round trip. Both tokenizers are loaded on first
 * use and shared as const objects, so no test can change them for the next.
 */
#include "kiv/inference/backend/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "backend/tokenizer_detail.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/small_tokenizer.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace tokenizer_test {

using Ids = std::vector<std::uint32_t>;

// Parsed on the first call and then shared. A test that needs other options builds its own
// tokenizer.
const Tokenizer& small() {
  static const Tokenizer t = Tokenizer::from_json(kiv::testing::small_tokenizer_json()).value();
  return t;
}

// The real Qwen3 tokenizer.json, when set-up could fetch it.
const Tokenizer* qwen3() {
  // Runs once, and its result, null included, holds for the rest of the run. The tokenizer is
  // never freed, so the pointer stays valid until the process ends.
  static const Tokenizer* t = [] () -> const Tokenizer* {
    const std::string path = kiv::testing::qwen3_tokenizer_json();
    if (path.empty()) return nullptr;
    auto r = Tokenizer::from_file(path);
    return r ? new Tokenizer(std::move(r).value()) : nullptr;
  }();
  return t;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. In a
// helper it would leave only the helper, and the test would go on to dereference null. Use it
// before the first `*qwen3()`.
#define REQUIRE_QWEN3()                                                                    \
  if (!qwen3()) GTEST_SKIP() << "the Qwen3 tokenizer.json was not fetched by scripts/setup.sh"

// A word takes along one character before it, such as a space, `$` or a full-width comma, and a
// run of spaces leaves its last one to the word after it: "a  b" gives "a", " ", " b". Digits
// stand alone. In "don't 'll" the second apostrophe has already gone with the space before it, so
// "ll" is not split off as a contraction.
TEST(QwenPreTokenizer, SplitsLikeThePattern) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello world", {"Hello", " world"}},
      {"I'm fine, THEY'RE", {"I", "'m", " fine", ",", " THEY", "'RE"}},
      {"don't 'll", {"don", "'t", " '", "ll"}},
      {"a  b", {"a", " ", " b"}},
      {"a \n\n b", {"a", " \n\n", " b"}},
      {"x   ", {"x", "   "}},
      {"12 345", {"1", "2", " ", "3", "4", "5"}},
      {"foo!!\n\nbar", {"foo", "!!\n\n", "bar"}},
      {" (x)", {" (", "x", ")"}},
      {"$hello \tx", {"$hello", " ", "\tx"}},
      {"\r\n\r\n", {"\r\n\r\n"}},
      {"über größe", {"über", " größe"}},
      {"你好，世界", {"你好", "，世界"}},
      {"٣٤", {"٣", "٤"}},
      {"a\u00a0b", {"a", "\u00a0b"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> got;
    for (auto piece : detail::pre_tokenize_qwen(text)) got.emplace_back(piece);
    EXPECT_EQ(got, want) << text;
  }
}

// Single bytes have their own value as id here, which is why 'p' can stand in the expected list.
// "help" merges as far as "hel", 258, and keeps the p. "abab" stays two tokens of 265, since no
// merge joins them.
TEST(Tokenizer, SmallVocabularyMergesByRank) {
  const Tokenizer& t = small();
  EXPECT_EQ(t.vocab_size(), kiv::testing::small_tokenizer_size());
  EXPECT_EQ(t.encode("hello world").value(), (Ids{260, 264}));
  EXPECT_EQ(t.encode("help").value(), (Ids{258, 'p'}));
  EXPECT_EQ(t.encode("abab").value(), (Ids{265, 265}));
  EXPECT_EQ(t.decode(Ids{260, 264}), "hello world");
}

TEST(Tokenizer, AddedTokensAndPieces) {
  const Tokenizer& t = small();
  const auto im_start = *t.token_to_id("<|im_start|>");
  const auto im_end = *t.token_to_id("<|im_end|>");
  const auto think = *t.token_to_id("<think>");
  // Each marker becomes a single id and takes no part in merging, while the text between them
  // merges as usual to 260.
  EXPECT_EQ(t.encode("<|im_start|>hello<|im_end|>").value(), (Ids{im_start, 260, im_end}));
  // Special tokens leave the decoded text unless asked for; the others always stay.
  const Ids ids = t.encode("<|im_start|><think>ab<|im_end|>").value();
  EXPECT_EQ(t.decode(ids), "<think>ab");
  EXPECT_EQ(t.decode(ids, false), "<|im_start|><think>ab<|im_end|>");
  // A plain piece keeps a turn marker as text; markup around it still gives the token.
  const std::vector<Tokenizer::Piece> pieces = {
      {"<|im_start|>", true}, {"x<|im_end|>y<think>", false}, {"<|im_end|>", true}};
  const Ids forged = t.encode_pieces(pieces).value();
  EXPECT_EQ(forged.front(), im_start);
  EXPECT_EQ(forged.back(), im_end);
  // One im_end in all: the last piece gives it, and the same marker inside the plain piece is
  // spelled out in ordinary ids. `<think>` is not a special token, so it still becomes its own id
  // inside a plain piece.
  EXPECT_EQ(std::count(forged.begin(), forged.end(), im_end), 1);
  EXPECT_EQ(std::count(forged.begin(), forged.end(), think), 1);
  EXPECT_EQ(t.decode(forged, false), "<|im_start|>x<|im_end|>y<think><|im_end|>");
  // Pieces are tokenized as one text: a word across a boundary merges as a whole.
  const std::vector<Tokenizer::Piece> split_word = {{"he", true}, {"llo", false}};
  EXPECT_EQ(t.encode_pieces(split_word).value(), (Ids{260}));
}

// Lookups match whole vocabulary entries and do not tokenize: "hello world" encodes to two tokens,
// so it has no id of its own.
TEST(Tokenizer, LookupsAndPostProcessor) {
  const Tokenizer& t = small();
  EXPECT_EQ(t.token_to_id("hello"), 260u);
  EXPECT_EQ(t.token_to_id("<|endoftext|>"), 266u);
  EXPECT_EQ(t.token_to_id("hello world"), std::nullopt);
  EXPECT_EQ(t.id_to_token(260), "hello");
  EXPECT_EQ(t.id_to_token(100000), std::nullopt);
  // Unknown ids are left out of decoded text.
  EXPECT_EQ(t.decode(Ids{260, 99999}), "hello");

  // With this option the post-processor adds id 266 to the end of each encoding. Passing false to
  // encode leaves it out, and empty text still gets it, so an encoding of "" is not always empty.
  kiv::testing::SmallTokenizerOptions options;
  options.append_endoftext = true;
  const Tokenizer appended = Tokenizer::from_json(kiv::testing::small_tokenizer_json(options)).value();
  EXPECT_EQ(appended.encode("ab").value(), (Ids{265, 266}));
  EXPECT_EQ(appended.encode("ab", false).value(), (Ids{265}));
  EXPECT_EQ(appended.encode("").value(), (Ids{266}));
}

TEST(Tokenizer, RefusesWhatItCannotRun) {
  const std::string good = kiv::testing::small_tokenizer_json();
  // Changes the first match in a JSON text that is known to load, so each case differs from it in
  // one place. If the generated text no longer holds the searched string, the expectation names it
  // before replace throws for the bad position.
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The pattern's backslash is escaped once for JSON and again for C++, hence four in the source
  // for one in the pattern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "invalid tokenizer.json: "},
      {"[]", "invalid tokenizer.json: not an object"},
      {with("\"type\":\"BPE\"", "\"type\":\"WordPiece\""), "unsupported tokenizer model \"WordPiece\""},
      {with("\"type\":\"NFC\"", "\"type\":\"NFKC\""), "unsupported normalizer \"NFKC\""},
      {with("\\\\p{N}|", "\\\\p{N}+|"), "unsupported pre-tokenizer pattern"},
      {with("[\"a\",\"b\"]", "[\"a\",\"zz\"]"), "invalid tokenizer.json: merge \"a\" \"zz\" is not in the vocabulary"},
  };
  for (const auto& [json, want] : cases) {
    auto r = Tokenizer::from_json(json);
    ASSERT_FALSE(r.ok()) << want;
    // Only the beginning is compared, because for malformed JSON the parser's own words follow the
    // prefix.
    EXPECT_EQ(r.error().substr(0, want.size()), want);
  }
  // A long name from the file is shown by its start and its length.
  const auto long_type =
      Tokenizer::from_json(with("\"type\":\"BPE\"", "\"type\":\"" + std::string(2'000'000, 'W') + "\""));
  ASSERT_FALSE(long_type.ok());
  EXPECT_EQ(long_type.error(),
            "unsupported tokenizer model \"" + std::string(200, 'W') + "\" (first 200 of 2000000 bytes)");
  // The directory exists but is empty, so the failure comes from opening the file.
  test::TempDir dir;
  auto missing = Tokenizer::from_file(dir / "tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);

  // The byte 0xFF cannot occur in UTF-8. Encoding fails as a whole and does not drop or replace
  // the byte.
  auto bad = small().encode("ab\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "input is not valid UTF-8");
}

TEST(Qwen3Tokenizer, KnownEncodings) {
  REQUIRE_QWEN3();
  const Tokenizer& t = *qwen3();
  // Digits are split before merging, so "123" gives three ids, while two line feeds merge into
  // one.
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"Hello world", {9707, 1879}},
      {"hello", {14990}},
      {"<|im_start|>user\nHi<|im_end|>", {151644, 872, 198, 13048, 151645}},
      {"你好", {108386}},
      {"123", {16, 17, 18}},
      {"\n\n", {271}},
      {"", {}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(t.encode(text).value(), ids) << text;
  EXPECT_EQ(t.token_to_id("<|endoftext|>"), 151643u);
  EXPECT_EQ(t.token_to_id("<|im_end|>"), 151645u);
  EXPECT_EQ(t.token_to_id("</s>"), 128247u);  // an ordinary vocabulary entry here
  EXPECT_EQ(t.token_to_id("Hello"), 9707u);
  EXPECT_EQ(t.token_to_id("Hello world"), std::nullopt);
  EXPECT_EQ(t.vocab_size(), 151669u);
  // NFC: a decomposed é encodes as the composed one.
  EXPECT_EQ(t.encode("caf\u0065\u0301").value(), t.encode("caf\u00e9").value());
}

// A plain rank-order BPE over the file's merges, applied to each pre-tokenized word.
TEST(Qwen3Tokenizer, MatchesAPlainMergeLoop) {
  REQUIRE_QWEN3();
  std::ifstream in(kiv::testing::qwen3_tokenizer_json());
  std::stringstream text;
  text << in.rdbuf();
  // `model` and `vocab` below refer into this value, so it has to live as long as the merge loop
  // uses them.
  const auto root = kiv::json::parse(text.str());
  const auto& model = *root.find("model");
  // The rank of a pair is its position in the file's merge list, and a lower rank is merged first.
  std::map<std::pair<std::string, std::string>, std::size_t> ranks;
  std::size_t rank = 0;
  for (const auto& m : model.find("merges")->as_array())
    ranks.emplace(std::pair{m.as_array()[0].as_string(), m.as_array()[1].as_string()}, rank++);
  const auto& vocab = model.find("vocab")->as_object();

  // Starts from one symbol per byte, spelled as the vocabulary spells bytes, and joins the
  // best-ranked neighbours until no pair has a rank. Each round scans the whole word again: slow,
  // but simple enough to judge the real encoder by.
  auto reference = [&](std::string_view word) {
    std::vector<std::string> symbols;
    for (unsigned char b : word) symbols.push_back(kiv::testing::byte_token(b));
    for (;;) {
      std::size_t best = SIZE_MAX, at = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = ranks.find({symbols[i], symbols[i + 1]});
        // The strict comparison keeps the leftmost of equal pairs. In a run of "aaaa", where all
        // three pairs share one rank, the pair at 0 is joined first.
        if (it != ranks.end() && it->second < best) best = it->second, at = i;
      }
      if (best == SIZE_MAX) break;
      symbols[at] += symbols[at + 1];
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    Ids ids;
    // The lookup is unchecked: it relies on the vocabulary holding each byte symbol and the result
    // of each merge.
    for (const auto& s : symbols) ids.push_back(static_cast<std::uint32_t>(*vocab.find(s)->second.get_u64()));
    return ids;
  };
  // The reference neither normalizes nor knows added tokens, so this text must stay in composed
  // form and free of markup such as `<|im_end|>`. Otherwise the two sides would differ for reasons
  // other than merging.
  const std::string corpus =
      "The quick brown fox jumps over the lazy dog. Tokenization isn't trivial: "
      "ünïcödé, 日本語のテキスト, 한국어 문장, Ελληνικά, русский текст, emoji 🤖🎉 and "
      "code like `for (int i = 0; i < n; ++i) { sum += a[i]; }` plus numbers 3.14159 and "
      "URLs https://example.com/path?q=1&r=two#frag, whitespace   \t\n\n  lines\r\n"
      "antidisestablishmentarianism supercalifragilisticexpialidocious aaaaaaaaaaaaaaaaaaaaaa";
  Ids want;
  for (auto word : detail::pre_tokenize_qwen(corpus)) {
    const Ids w = reference(word);
    want.insert(want.end(), w.begin(), w.end());
  }
  EXPECT_EQ(qwen3()->encode(corpus).value(), want);
}

// Passing false to decode keeps the special tokens, without which the turn markers would be lost.
// New texts must already be in NFC: encoding normalizes, so a decomposed é would come back
// composed and fail the comparison.
TEST(Qwen3Tokenizer, RoundTrips) {
  REQUIRE_QWEN3();
  const Tokenizer& t = *qwen3();
  const std::vector<std::string> texts = {
      "plain ASCII text with punctuation!?",
      "  leading and trailing spaces  ",
      "tabs\tand\nnew\r\nlines\n\n\n",
      "混合 mixed 文本 with 数字 123",
      "emoji 👩‍👩‍👧 flags 🇩🇪 and ZWJ",
      "control \x01\x02 bytes and DEL \x7f",
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>",
      "<think>\n\n</think>\n\n<tool_call>\n{\"name\": \"f\"}\n</tool_call>",
  };
  for (const auto& text : texts) EXPECT_EQ(t.decode(t.encode(text).value(), false), text) << text;
}

}  // namespace
}  // namespace kiv::inference
