// The structural check of a model file, walked the way the library reads it. Everything the
// library would trust (counts, lengths, shapes, types) is checked against the hyper-parameters
// and against the bytes left in the file before the library is given the path.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/whisper/whisper.hpp"

#if KIV_HAVE_WHISPER
#include "ggml.h"
#endif

namespace kiv::whisper {

namespace fs = std::filesystem;

#if KIV_HAVE_WHISPER

namespace {

constexpr std::int32_t kMagic = 0x67676d6c;
// The vocabulary sizes of whisper models: English only, multilingual, and the 128-mel models.
// The library places its special and timestamp tokens by these sizes.
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kMaxVocab = 51866;
constexpr std::int32_t kMaxAudioCtx = 1500;
constexpr std::int32_t kFftBins = 201;

// Carries the reason out of whichever check failed first; check_model_file catches it and hands
// the text on as a plain string.
struct Fail {
  std::string reason;
};

// Reads the file front to back and compares each length with the bytes left before acting on it.
// pos_ moves only after a successful read or seek and never passes size_, so the unsigned
// subtraction in left() cannot wrap.
class FileWalk {
 public:
  explicit FileWalk(const fs::path& path) {
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) throw Fail{fmt::format("cannot open {}", base::utf8::excerpt(path.native()))};
    struct stat st {};
    if (::fstat(::fileno(file_.get()), &st) != 0) throw Fail{fmt::format("cannot read {}",
                                                                         base::utf8::excerpt(path.native()))};
    // Taken from the open descriptor rather than the path, so it describes the file being read
    // even if the path is replaced meanwhile.
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t left() const noexcept { return size_ - pos_; }
  std::int32_t i32(const char* what) {
    std::int32_t v = 0;
    bytes(&v, sizeof v, what);
    return v;
  }
  // The label completes the message, for instance "file ends inside the vocabulary".
  void bytes(void* out, std::size_t n, const char* what) {
    if (left() < n || std::fread(out, 1, n, file_.get()) != n) throw Fail{fmt::format("file ends inside {}", what)};
    pos_ += n;
  }
  // Seeking beyond the end of a file succeeds, so the comparison with left() is what finds data
  // cut short.
  void skip(std::uint64_t n, const char* what) {
    if (left() < n) throw Fail{fmt::format("file ends inside {}", what)};
    if (std::fseek(file_.get(), static_cast<long>(pos_ + n), SEEK_SET) != 0) throw Fail{"seek failed"};
    pos_ += n;
  }

 private:
  // unique_ptr calls this for a non-null pointer only, so a failed fopen does not lead to fclose.
  // A throw later in the FileWalk constructor still closes the file.
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// What one tensor record must look like. Unused dimensions stay 1, as they do for a shape read
// from the file, so whole arrays can be compared. The seen flag tells a duplicate from a first
// record and marks what is missing at the end.
struct Expected {
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  bool seen = false;
};

// Follows the file's order: magic, hyper-parameters, mel filters, vocabulary, tensor records. The
// table of expected tensors is worked out from the hyper-parameters before the first record is
// read. The first mismatch throws Fail; a normal return means the file was accepted.
void check(const fs::path& path) {
  FileWalk in(path);
  if (in.i32("the magic") != kMagic) throw Fail{"not a ggml whisper model file (bad magic)"};
  // The fields have no tags, so the order of these eleven reads is the format: n_vocab sits at
  // byte 4, n_text_state at 28 and ftype at 44.
  const std::int32_t n_vocab = in.i32("the hyper-parameters");
  const std::int32_t n_audio_ctx = in.i32("the hyper-parameters");
  const std::int32_t n_audio_state = in.i32("the hyper-parameters");
  const std::int32_t n_audio_head = in.i32("the hyper-parameters");
  const std::int32_t n_audio_layer = in.i32("the hyper-parameters");
  const std::int32_t n_text_ctx = in.i32("the hyper-parameters");
  const std::int32_t n_text_state = in.i32("the hyper-parameters");
  const std::int32_t n_text_head = in.i32("the hyper-parameters");
  const std::int32_t n_text_layer = in.i32("the hyper-parameters");
  const std::int32_t n_mels = in.i32("the hyper-parameters");
  const std::int32_t ftype = in.i32("the hyper-parameters");

  if (n_vocab < kMinVocab || n_vocab > kMaxVocab) {
    throw Fail{fmt::format("unsupported vocabulary size {} (whisper models have {} to {})", n_vocab, kMinVocab, kMaxVocab)};
  }
  // Comes before the remainders below, where a head count of zero would divide by zero.
  if (n_audio_ctx < 1 || n_audio_ctx > kMaxAudioCtx || n_text_ctx < 1 || n_audio_state < 1 || n_text_state < 1 ||
      n_audio_head < 1 || n_text_head < 1 || n_audio_layer < 1 || n_text_layer < 1 || n_mels < 1) {
    throw Fail{"hyper-parameters out of range"};
  }
  // Equal widths let the single value s describe encoder and decoder tensors alike.
  if (n_audio_state != n_text_state) throw Fail{"audio and text widths differ"};
  if (n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0) {
    throw Fail{"width not divisible by the number of attention heads"};
  }
  // The weight types ggml knows; it aborts on any other value, so nothing else reaches it.
  const std::int32_t weights = ftype % GGML_QNT_VERSION_FACTOR;
  // The sign of ftype needs its own test: the remainder of -1 is -1, which would pass as a weight
  // type of at most 3.
  if (ftype < 0 || !(weights <= 3 || (weights >= 7 && weights <= 27))) {
    throw Fail{fmt::format("bad weight type {}", ftype)};
  }
  const ggml_type wtype = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(weights));
  // Convolution weights are expected as F16 for every weight type but F32, block-quantized ones
  // included.
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;

  const std::int32_t n_mel = in.i32("the mel filters");
  const std::int32_t n_fft = in.i32("the mel filters");
  if (n_mel != n_mels || n_fft != kFftBins) {
    throw Fail{fmt::format("mel filters of {}x{} (expected {}x{})", n_mel, n_fft, n_mels, kFftBins)};
  }
  // Multiplied in 64 bits so that a large mel count cannot wrap. With 80 mels this skips 80 * 201
  // * 4 = 64320 bytes.
  in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4, "the mel filters");

  const std::int32_t n_tokens = in.i32("the vocabulary");
  if (n_tokens < 0) throw Fail{"negative vocabulary count"};
  // Decoding looks the blank token up by its text.
  bool blank = false;
  // The count needs no upper limit, because a count too large runs into the end of the file. Only
  // tokens of one byte are read; others are skipped unread. The length is unsigned, so a stored -2
  // becomes 4294967294 and fails in skip.
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t len = 0;
    in.bytes(&len, sizeof len, "the vocabulary");
    if (len == 1) {
      char c = 0;
      in.bytes(&c, 1, "the vocabulary");
      blank = blank || c == ' ';
    } else {
      in.skip(len, "the vocabulary");
    }
  }
  if (!blank) throw Fail{"the vocabulary has no blank token"};

  const std::int64_t s = n_audio_state;
  std::map<std::string, Expected> expected;
  // Adds one tensor to the table. Dimensions that are not given stay 1, so {s} becomes [s, 1, 1,
  // 1]; the list may hold at most four.
  auto want = [&](std::string name, std::initializer_list<std::int64_t> ne, ggml_type type) {
    Expected e;
    std::size_t i = 0;
    for (std::int64_t d : ne) e.ne[i++] = d;
    e.type = type;
    expected.emplace(std::move(name), e);
  };
  // Adds the tensors of one layer; the prefix p must end in a dot, as in "encoder.blocks.0.". An
  // encoder layer gets 9 attention and 6 mlp tensors, 15 in all, and a decoder layer 9 more for
  // cross attention, 24.
  auto block = [&](const std::string& p, bool cross) {
    for (const std::string_view a : {std::string_view("attn"), std::string_view("cross_attn")}) {
      if (a == "cross_attn" && !cross) continue;
      const std::string q = p + std::string(a);
      want(q + "_ln.weight", {s}, GGML_TYPE_F32);
      want(q + "_ln.bias", {s}, GGML_TYPE_F32);
      for (const char* m : {".query", ".key", ".value", ".out"}) want(q + m + ".weight", {s, s}, wtype);
      // The key projection is left out: it has a weight but no bias, and a file that holds one is
      // refused as having an unknown tensor.
      for (const char* m : {".query", ".value", ".out"}) want(q + m + ".bias", {s}, GGML_TYPE_F32);
    }
    want(p + "mlp_ln.weight", {s}, GGML_TYPE_F32);
    want(p + "mlp_ln.bias", {s}, GGML_TYPE_F32);
    want(p + "mlp.0.weight", {s, 4 * s}, wtype);
    want(p + "mlp.0.bias", {4 * s}, GGML_TYPE_F32);
    want(p + "mlp.2.weight", {4 * s, s}, wtype);
    want(p + "mlp.2.bias", {s}, GGML_TYPE_F32);
  };
  want("encoder.positional_embedding", {s, n_audio_ctx}, GGML_TYPE_F32);
  want("encoder.conv1.weight", {3, n_mels, s}, vtype);
  // The convolution biases are two-dimensional, [1, s]. The comparison is exact, so [s] would not
  // match.
  want("encoder.conv1.bias", {1, s}, GGML_TYPE_F32);
  want("encoder.conv2.weight", {3, s, s}, vtype);
  want("encoder.conv2.bias", {1, s}, GGML_TYPE_F32);
  want("encoder.ln_post.weight", {s}, GGML_TYPE_F32);
  want("encoder.ln_post.bias", {s}, GGML_TYPE_F32);
  for (std::int32_t i = 0; i < n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  want("decoder.positional_embedding", {s, n_text_ctx}, GGML_TYPE_F32);
  want("decoder.token_embedding.weight", {s, n_vocab}, wtype);
  want("decoder.ln.weight", {s}, GGML_TYPE_F32);
  want("decoder.ln.bias", {s}, GGML_TYPE_F32);
  for (std::int32_t i = 0; i < n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), true);

  std::size_t seen = 0;
  // The library stops at a tensor header it cannot read whole.
  while (in.left() >= 12) {
    // Three 32-bit fields make up the 12 bytes asked for by the loop condition. Fewer bytes at the
    // end are ignored, but 12 or more must form a valid record.
    const std::int32_t n_dims = in.i32("a tensor header");
    const std::int32_t length = in.i32("a tensor header");
    const std::int32_t ttype = in.i32("a tensor header");
    // Bounds the index into ne, which has room for four.
    if (n_dims < 1 || n_dims > 4) throw Fail{fmt::format("tensor with {} dimensions", n_dims)};
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t i = 0; i < n_dims; ++i) ne[static_cast<std::size_t>(i)] = in.i32("a tensor header");
    // Checked before the string is allocated, so a damaged length cannot request more memory than
    // the file has bytes. The test for less than 1 comes first because a negative length would
    // turn into a huge unsigned one.
    if (length < 1 || static_cast<std::uint64_t>(length) > in.left()) throw Fail{"bad tensor name length"};
    std::string name(static_cast<std::size_t>(length), '\0');
    in.bytes(name.data(), name.size(), "a tensor name");
    auto it = expected.find(name);
    if (it == expected.end()) throw Fail{fmt::format("unknown tensor {}", base::utf8::quoted_excerpt(name))};
    Expected& e = it->second;
    if (e.seen) throw Fail{fmt::format("tensor {} appears twice", base::utf8::quoted_excerpt(name))};
    if (ne != e.ne) {
      throw Fail{fmt::format("tensor {} has shape [{}, {}, {}, {}], expected [{}, {}, {}, {}]",
                             base::utf8::quoted_excerpt(name), ne[0], ne[1],
                             ne[2], ne[3], e.ne[0], e.ne[1], e.ne[2], e.ne[3])};
    }
    // Compared as integers, so a number from the file is never turned into a ggml_type.
    if (ttype != static_cast<std::int32_t>(e.type)) {
      throw Fail{fmt::format("tensor {} has type {}, expected {}",
                             base::utf8::quoted_excerpt(name), ttype, static_cast<int>(e.type))};
    }
    // Quantized types store a row as whole blocks, so the byte count is elements / block size *
    // bytes per block. For F32 the block is one element: [64, 64] gives 4096 elements and 16384
    // bytes.
    const std::int64_t block_size = ggml_blck_size(e.type);
    if (ne[0] % block_size != 0) throw Fail{fmt::format("tensor {} rows do not fill whole blocks",
                                                        base::utf8::quoted_excerpt(name))};
    const std::uint64_t elements = static_cast<std::uint64_t>(ne[0] * ne[1] * ne[2] * ne[3]);
    in.skip(elements / static_cast<std::uint64_t>(block_size) * ggml_type_size(e.type), "tensor data");
    e.seen = true;
    ++seen;
  }
  // Unknown and repeated names were refused above, so equal counts mean that every expected tensor
  // was found. Otherwise the first missing one in name order is reported.
  if (seen != expected.size()) {
    for (const auto& [name, e] : expected) {
      if (!e.seen) throw Fail{fmt::format("tensor {} is missing ({} of {} present)",
                                          base::utf8::quoted_excerpt(name), seen, expected.size())};
    }
  }
}

}  // namespace

// An empty result means the file passed. Only Fail becomes a reason; other exceptions, such as
// running out of memory, go through to the caller.
std::optional<std::string> check_model_file(const fs::path& path) {
  try {
    check(path);
    return std::nullopt;
  } catch (const Fail& f) {
    return f.reason;
  }
}

#else

// Without the library every path is answered with a reason, so no file counts as usable.
std::optional<std::string> check_model_file(const fs::path&) {
  return std::string("this build has no whisper library (its sources were not fetched by scripts/setup.sh)");
}

#endif

}  // namespace kiv::whisper
