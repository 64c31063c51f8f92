#include "kiv/json/base64.hpp"

#include <array>

namespace kiv::json {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kInvalid = 0xFF;

struct Table {
  std::array<unsigned char, 256> v{};
  constexpr explicit Table(const char* alphabet) {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr Table kStdTable(kStd);
constexpr Table kUrlTable(kUrl);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rem = in.size() - i;
  if (rem == 1) {
    std::uint32_t n = std::uint32_t{s[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rem == 2) {
    std::uint32_t n = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(std::size_t offset, unsigned char b) {
  return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

// Strict decoding; returns an empty message on success.
std::string decode(std::string_view text, const Table& table, bool require_padding, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  out.clear();
  out.reserve(len / 4 * 3 + 3);
  if (rem == 1) {
    unsigned char last = in[len - 1];
    if (last != '=' && table.v[last] == kInvalid) return invalid_symbol(len - 1, last);
  }
  std::size_t quads_end = len - rem;
  if (rem == 0) quads_end = quads_end >= 4 ? quads_end - 4 : 0;
  for (std::size_t i = 0; i < quads_end; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char m = table.v[in[i + k]];
      if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
      n = (n << 6) | m;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  // The final (up to four) symbols, with padding.
  unsigned char morsels[4] = {0, 0, 0, 0};
  std::size_t nmorsels = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t idx = 0; quads_end + idx < len; ++idx) {
    unsigned char b = in[quads_end + idx];
    if (b == '=') {
      if (idx < 2) return invalid_symbol(quads_end + idx, b);
      if (padding == 0) first_pad = idx;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(quads_end + first_pad, '=');
    last_symbol = b;
    unsigned char m = table.v[b];
    if (m == kInvalid) return invalid_symbol(quads_end + idx, b);
    morsels[nmorsels++] = m;
  }
  if (len > 0 && nmorsels < 2) return "Invalid input length: " + std::to_string(quads_end + nmorsels);
  if (require_padding) {
    if ((padding + nmorsels) % 4 != 0) return "Invalid padding";
  } else if (padding > 0) {
    return "Invalid padding";
  }
  const std::size_t bytes = nmorsels * 6 / 8;
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if (nmorsels > 0 && (n & mask) != 0) {
    return "Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
           std::to_string(quads_end + nmorsels - 1) + ".";
  }
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return {};
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::string base64_decode(std::string_view text) {
  std::string out;
  std::string message = decode(text, kStdTable, true, out);
  if (!message.empty()) throw Error(message);
  return out;
}

std::string base64url_decode_nopad(std::string_view text) {
  std::string out;
  std::string message = decode(text, kUrlTable, false, out);
  if (!message.empty()) throw Error(message);
  return out;
}

bool try_base64_decode(std::string_view text, std::string& out, std::string* message) {
  std::string m = decode(text, kStdTable, true, out);
  if (m.empty()) return true;
  if (message) *message = std::move(m);
  out.clear();
  return false;
}

}  // namespace kiv::json
