/*
 * Builds a whisper model file as one growing byte string and, on request, writes it to disk.
 * Everything passes through a single Writer, so the order of calls is the file layout: header,
 * filters and vocabulary first, then the tensor records. The offset function runs the same header
 * code as the full builder, which keeps its answer in step with the real file. Random weights come
 * from one generator seeded once, so adding or reordering random tensors changes the values of
 * those after them.
 */
#include "kiv/testing/whisper_models.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "ggml.h"

namespace kiv::testing {

namespace {

constexpr std::int32_t kF32 = 0;
constexpr std::int32_t kF16 = 1;

struct Writer {
  std::string out;
  std::mt19937 rng;

  // Raw bytes in the byte order of the host, with no padding between fields.
  void i32(std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void f32(float v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

  // One tensor record: dims, name length, type, the dims (ggml order), name, data. `fill`
  // chooses the values: 'n' small random, '1' ones, '0' zeros.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, std::int32_t type, char fill) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    std::size_t n = 1;
    for (std::int32_t d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    out += name;
    // Values are drawn as 32-bit floats and narrowed afterwards, so both weight types consume the
    // generator alike. A tensor of {3, 80, 64} has 15360 values, which take 30720 bytes as 16-bit
    // floats.
    std::vector<float> values(n);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (float& v : values) v = fill == 'n' ? normal(rng) : fill == '1' ? 1.0f : 0.0f;
    if (type == kF16) {
      std::vector<ggml_fp16_t> half(n);
      ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(n));
      out.append(reinterpret_cast<const char*>(half.data()), n * sizeof(ggml_fp16_t));
    } else {
      out.append(reinterpret_cast<const char*>(values.data()), n * sizeof(float));
    }
  }
};

// Spells the id in base 26, lowest digit first, with a leading space for even ids, so each id gets
// its own text: 0 gives " a", 26 gives " ab" and 27 gives "bb".
std::string token_text(std::int32_t id) {
  if (id == 220) return " ";  // the blank, where the real vocabulary has it
  std::string word = (id % 2 == 0) ? " " : "";
  std::int32_t v = id;
  do {
    word += static_cast<char>('a' + v % 26);
    v /= 26;
  } while (v > 0);
  return word;
}

void write_header_and_vocab(Writer& w, const TinyWhisperOptions& o) {
  w.i32(0x67676d6c);
  // Readers know these values by position alone. The width and head count appear twice because
  // encoder and decoder share them here.
  for (std::int32_t v : {o.n_vocab, o.n_audio_ctx, o.n_state, o.n_head, o.n_audio_layer, o.n_text_ctx, o.n_state,
                         o.n_head, o.n_text_layer, o.n_mels, o.f16 ? kF16 : kF32}) {
    w.i32(v);
  }
  // Mel filters: triangles of width 4 over the 201 frequency bins.
  w.i32(o.n_mels);
  w.i32(201);
  for (std::int32_t m = 0; m < o.n_mels; ++m) {
    for (std::int32_t k = 0; k < 201; ++k) {
      // Integer division spreads the centres over the bins: with 80 filters the first sits at bin
      // 1 and the last at 197. Weights fall from 1 at the centre to 0.25 three bins away.
      const std::int32_t centre = 1 + m * 199 / std::max(1, o.n_mels);
      const std::int32_t d = std::abs(k - centre);
      w.f32(d < 4 ? 0.25f * static_cast<float>(4 - d) : 0.0f);
    }
  }
  w.i32(o.n_vocab_listed);
  for (std::int32_t i = 0; i < o.n_vocab_listed; ++i) {
    const std::string t = token_text(i);
    w.i32(static_cast<std::int32_t>(t.size()));
    w.out += t;
  }
}

// Only the matrices take the type `wt`; biases and normalisation tensors stay 32-bit. Ones and
// zeros make the learned scale and shift of each normalisation neutral.
void write_block(Writer& w, const std::string& p, std::int32_t s, std::int32_t wt, bool cross) {
  auto attention = [&](const std::string& a, const std::string& ln) {
    w.tensor(p + ln + ".weight", {s}, kF32, '1');
    w.tensor(p + ln + ".bias", {s}, kF32, '0');
    w.tensor(p + a + ".query.weight", {s, s}, wt, 'n');
    w.tensor(p + a + ".query.bias", {s}, kF32, 'n');
    w.tensor(p + a + ".key.weight", {s, s}, wt, 'n');
    w.tensor(p + a + ".value.weight", {s, s}, wt, 'n');
    w.tensor(p + a + ".value.bias", {s}, kF32, 'n');
    w.tensor(p + a + ".out.weight", {s, s}, wt, 'n');
    w.tensor(p + a + ".out.bias", {s}, kF32, 'n');
  };
  w.tensor(p + "mlp_ln.weight", {s}, kF32, '1');
  w.tensor(p + "mlp_ln.bias", {s}, kF32, '0');
  w.tensor(p + "mlp.0.weight", {s, 4 * s}, wt, 'n');
  w.tensor(p + "mlp.0.bias", {4 * s}, kF32, 'n');
  w.tensor(p + "mlp.2.weight", {4 * s, s}, wt, 'n');
  w.tensor(p + "mlp.2.bias", {s}, kF32, 'n');
  attention("attn", "attn_ln");
  if (cross) attention("cross_attn", "cross_attn_ln");
}

}  // namespace

std::size_t tiny_whisper_tensors_offset(const TinyWhisperOptions& options) {
  Writer w;
  // No seed is needed, since nothing before the tensors draws random numbers.
  write_header_and_vocab(w, options);
  return w.out.size();
}

std::string tiny_whisper_model_bytes(const TinyWhisperOptions& o) {
  Writer w;
  w.rng.seed(o.seed);
  write_header_and_vocab(w, o);
  const std::int32_t s = o.n_state;
  const std::int32_t wt = o.f16 ? kF16 : kF32;
  w.tensor("encoder.positional_embedding", {s, o.n_audio_ctx}, kF32, 'n');
  w.tensor("encoder.conv1.weight", {3, o.n_mels, s}, wt, 'n');
  w.tensor("encoder.conv1.bias", {1, s}, kF32, 'n');
  w.tensor("encoder.conv2.weight", {3, s, s}, wt, 'n');
  w.tensor("encoder.conv2.bias", {1, s}, kF32, 'n');
  for (std::int32_t i = 0; i < o.n_audio_layer; ++i) {
    write_block(w, "encoder.blocks." + std::to_string(i) + ".", s, wt, false);
  }
  w.tensor("encoder.ln_post.weight", {s}, kF32, '1');
  w.tensor("encoder.ln_post.bias", {s}, kF32, '0');
  w.tensor("decoder.positional_embedding", {s, o.n_text_ctx}, kF32, 'n');
  // Covers all n_vocab ids, including those that the file's vocabulary doesn't list.
  w.tensor("decoder.token_embedding.weight", {s, o.n_vocab}, wt, 'n');
  for (std::int32_t i = 0; i < o.n_text_layer; ++i) {
    write_block(w, "decoder.blocks." + std::to_string(i) + ".", s, wt, true);
  }
  w.tensor("decoder.ln.weight", {s}, kF32, '1');
  w.tensor("decoder.ln.bias", {s}, kF32, '0');
  // A member isn't moved implicitly on return, so without the move the whole file would be copied.
  return std::move(w.out);
}

void write_tiny_whisper_model(const std::filesystem::path& path, const TinyWhisperOptions& options) {
  const std::string bytes = tiny_whisper_model_bytes(options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer first, so the check below also catches a late write error as well
  // as a failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kiv::testing
