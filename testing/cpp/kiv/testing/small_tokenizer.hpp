// A small byte-level BPE tokenizer.json in the Qwen3 form, for tests of local models: the 256
// byte tokens (ids 0..255 in byte order), a few merges building "he", "hel", "hello", "Ġw",
// "Ġwo", "Ġworld" and "ab", then the added tokens <|endoftext|>, <|im_start|>, <|im_end|>,
// <think>, </think> (ids follow the vocabulary). Header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

namespace kiv::testing {

// Builds the text of a complete tokenizer.json in memory, small enough that the expected ids can
// be worked out by hand. Ids come from one running counter: bytes take 0 to 255, "ld" and the nine
// listed merges 256 to 265, and added tokens follow from 266. The options change which added
// tokens exist, and so the ids of those behind them. small_tokenizer_size repeats that count by
// hand and must change together with the merges and added tokens in small_tokenizer_json.
struct SmallTokenizerOptions {
  bool with_endoftext = true;  // leave out <|endoftext|> to test the end-token fall-backs
  bool with_eos_s = false;     // add "</s>"
  bool append_endoftext = false;  // a template post-processor appending <|endoftext|>
};

// Printable bytes stand for themselves; the others get code points from 256 up in byte order.
// Bytes 0 to 32 are the first 33 of those, so a space becomes 256 + 32 = 288, the "Ġ" of the
// merges. The loop has to start at 0 because each unprintable byte passed advances the counter.
inline std::string byte_token(unsigned char b) {
  char32_t next = 256;
  for (int c = 0; c < 256; ++c) {
    const bool printable = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255);
    const char32_t cp = printable ? static_cast<char32_t>(c) : next++;
    if (c == b) {
      std::string s;
      kiv::base::utf8::append(s, cp);
      return s;
    }
  }
  return {};
}

// How many ids the small tokenizer uses (vocabulary and added tokens).
inline unsigned small_tokenizer_size(const SmallTokenizerOptions& options = {}) {
  // 266 is 256 bytes, "ld" and nine merges; 4 is the two im tokens and the two think tokens. The
  // defaults give 271. append_endoftext adds no id, as it only refers to an existing token.
  return 266 + 4 + (options.with_endoftext ? 1 : 0) + (options.with_eos_s ? 1 : 0);
}

inline std::string small_tokenizer_json(const SmallTokenizerOptions& options = {}) {
  using kiv::json::Value;
  kiv::json::Object vocab;
  for (int b = 0; b < 256; ++b) vocab[byte_token(static_cast<unsigned char>(b))] = Value(b);
  // List order is merge priority, and both halves of a pair must already be in the vocabulary.
  // "hello" is built as he 257, hel 258, hell 259, hello 260.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"he", "l"}, {"hel", "l"}, {"hell", "o"}, {"Ġ", "w"},
      {"Ġw", "o"}, {"Ġwo", "r"}, {"Ġwor", "ld"}, {"a", "b"}};
  // "ld" is needed by the merge "Ġwor ld": its own merge comes first.
  unsigned next = 256;
  vocab["ld"] = Value(next++);
  kiv::json::Array merge_list;
  merge_list.push_back(Value::array({"l", "d"}));
  for (const auto& [a, b] : merges) {
    vocab[a + b] = Value(next++);
    merge_list.push_back(Value::array({Value(a), Value(b)}));
  }
  kiv::json::Array added;
  auto add = [&](const char* text, bool special) {
    added.push_back(Value::object({{"id", Value(next++)}, {"content", text}, {"special", special},
                                   {"normalized", false}, {"lstrip", false}, {"rstrip", false},
                                   {"single_word", false}}));
  };
  // The id that <|endoftext|> gets if it is added next, 266. Without with_endoftext, <|im_start|>
  // takes 266 instead, so append_endoftext needs with_endoftext to be set.
  unsigned endoftext = next;
  if (options.with_endoftext) add("<|endoftext|>", true);
  add("<|im_start|>", true);
  add("<|im_end|>", true);
  // Not special, so a decoder that skips special tokens still keeps the think tags in its text.
  add("<think>", false);
  add("</think>", false);
  if (options.with_eos_s) add("</s>", true);
  // A word keeps one leading space, so "hello world" splits into "hello" and " world", ids 260 and
  // 264. Digits split one by one.
  const Value pattern = Value::object(
      {{"Regex",
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}});
  // use_regex is off because the Split step has already cut the text; this step only maps bytes to
  // their token characters. It must run after Split, whose pattern expects real spaces, not "Ġ".
  const Value byte_level = Value::object(
      {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}});
  Value post = byte_level;
  // The template puts the end token behind the sequence: "ab" encodes to 265, 266.
  if (options.append_endoftext)
    post = Value::object(
        {{"type", "TemplateProcessing"},
         {"single", Value::array({Value::object({{"Sequence", Value::object({{"id", "A"}, {"type_id", 0}})}}),
                                  Value::object({{"SpecialToken",
                                                  Value::object({{"id", "<|endoftext|>"}, {"type_id", 0}})}})})},
         {"pair", Value::array()},
         {"special_tokens",
          Value::object({{"<|endoftext|>", Value::object({{"id", "<|endoftext|>"},
                                                          {"ids", Value::array({Value(endoftext)})},
                                                          {"tokens", Value::array({"<|endoftext|>"})}})}})}});
  const Value root = Value::object(
      {{"version", "1.0"},
       {"truncation", nullptr},
       {"padding", nullptr},
       {"added_tokens", Value(std::move(added))},
       {"normalizer", Value::object({{"type", "NFC"}})},
       {"pre_tokenizer",
        Value::object({{"type", "Sequence"},
                       {"pretokenizers",
                        Value::array({Value::object({{"type", "Split"},
                                                     {"pattern", pattern},
                                                     {"behavior", "Isolated"},
                                                     {"invert", false}}),
                                      byte_level})}})},
       {"post_processor", post},
       {"decoder", byte_level},
       {"model", Value::object({{"type", "BPE"},
                                {"dropout", nullptr},
                                {"unk_token", nullptr},
                                {"byte_fallback", false},
                                {"vocab", Value(std::move(vocab))},
                                {"merges", Value(std::move(merge_list))}})}});
  return kiv::json::to_string(root);
}

}  // namespace kiv::testing
