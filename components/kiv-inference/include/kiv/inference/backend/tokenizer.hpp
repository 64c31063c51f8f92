// Tokenizer: the byte-level BPE tokenizer of a tokenizer.json file (the Qwen3 family): added
// tokens, NFC normalisation, the Qwen2 pre-tokenizer pattern, byte-level BPE merges, an optional
// template post-processor, and byte-level decoding.
//
// Encoding splits the text at added tokens (leftmost, longest first), normalises and
// pre-tokenizes the rest, merges each piece by rank and, with add_special_tokens, lets the
// post-processor add its tokens. `encode_pieces` takes the text in pieces: special tokens are
// recognised only inside markup pieces, so text from outside (a message content) cannot become a
// turn marker; the pieces are otherwise tokenized as one text. Decoding maps ids back to bytes,
// skips special added tokens when asked, ignores ids it does not know and repairs invalid UTF-8.
//
// A Tokenizer is immutable after loading: every member is const and safe to call from several
// threads at once. It owns its tables; copies are deep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/base/outcome.hpp"

namespace kiv::inference {

class Tokenizer {
 public:
  struct Piece {
    std::string_view text;
    bool markup = false;  // fixed template text: special tokens are recognised in it
  };

  // Reads a tokenizer.json file. Errors: the file's I/O error, "invalid tokenizer.json: ..." or
  // "unsupported ..." for a model, pre-tokenizer or normaliser this tokenizer cannot run.
  static base::Outcome<Tokenizer> from_file(const std::filesystem::path& path);
  static base::Outcome<Tokenizer> from_json(std::string_view text);

  // Errors: "input is not valid UTF-8", "no token for byte {:#04x}" (a vocabulary without it).
  base::Outcome<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens = true) const;
  base::Outcome<std::vector<std::uint32_t>> encode_pieces(std::span<const Piece> pieces,
                                                          bool add_special_tokens = true) const;
  // The text of the ids; special added tokens are left out when skip_special_tokens.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  // Added tokens first, then the vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // One past the highest id of the vocabulary and the added tokens.
  std::size_t vocab_size() const noexcept { return id_to_token_.size(); }

 private:
  struct Added {
    std::string content;
    std::uint32_t id = 0;
    bool special = false;
  };
  struct Merge {
    std::uint32_t rank = 0;
    std::uint32_t result = 0;
  };
  struct TokenText {
    std::string text;
    bool added = false;
    bool special = false;
    bool present = false;
  };

  void bpe(std::string_view word, std::vector<std::uint32_t>& out) const;
  base::Outcome<bool> encode_chunk(std::string_view chunk, std::vector<std::uint32_t>& out) const;

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;  // (left id << 32 | right id) -> merge
  std::vector<Added> added_;                         // longest content first
  bool added_first_byte_[256] = {};                  // bytes an added token starts with
  std::vector<TokenText> id_to_token_;
  std::int64_t byte_ids_[256] = {};                  // id of each byte's own token, -1 if absent
  bool nfc_ = false;
  std::vector<std::uint32_t> prefix_;  // post-processor tokens around a single sequence
  std::vector<std::uint32_t> suffix_;
};

}  // namespace kiv::inference
