/*
 * Reads a GGUF file into memory in two passes and answers lookups of its metadata and tensors.
 * GgufFile::read first parses the header and tensor directory, checks each tensor's range against
 * the file's size, and then fills one buffer with the tensor data. A LogCapture is alive during
 * the read, so what the library logs can become the text of the GgufError. The returned object
 * owns the metadata, the tensor context and the buffer beneath it.
 */
#include "backend/gguf_file.hpp"

#include <ggml.h>
#include <gguf.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::inference::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Buffers from 32 MiB upwards are aligned to 2 MiB and offered for huge pages.
constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;

thread_local LogCapture* current_capture = nullptr;
// Both pointers are per thread, so a capture collects the lines logged on its own thread and not
// those of a parallel load.
thread_local std::string* capture_sink = nullptr;

void log_callback(ggml_log_level level, const char* text, void*) {
  // Everything but debug and info is kept, which includes warnings and continuation lines.
  if (capture_sink && level != GGML_LOG_LEVEL_DEBUG && level != GGML_LOG_LEVEL_INFO) capture_sink->append(text);
}

void install_logger() {
  static std::once_flag once;
  // The callback is global to the library and stays installed; with no capture alive on the
  // thread, it drops the line.
  std::call_once(once, [] { ggml_log_set(log_callback, nullptr); });
}

}  // namespace

// Captures can nest: the newest receives the lines and its destructor hands back to the previous
// one. They must therefore end in reverse order, on the thread that made them.
LogCapture::LogCapture() : previous_(current_capture) {
  install_logger();
  current_capture = this;
  capture_sink = &lines_;
}

LogCapture::~LogCapture() {
  current_capture = previous_;
  capture_sink = previous_ ? &previous_->lines_ : nullptr;
}

// Trailing spaces and carriage returns go and blank lines are skipped, so the lines "bad header ",
// "" and "failed" give "bad header; failed".
std::string LogCapture::text() const {
  std::string out;
  std::size_t start = 0;
  while (start < lines_.size()) {
    std::size_t end = lines_.find('\n', start);
    if (end == std::string::npos) end = lines_.size();
    std::string_view line(lines_.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

std::string io_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

GgufFile GgufFile::read(std::FILE* file) {
  LogCapture capture;
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) throw GgufError(io_error_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  // The header and tensor directory first, without data: the directory is checked against the
  // file's size before any memory is set aside for the tensors.
  ggml_context* meta = nullptr;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = &meta;
  gguf_context* gguf = gguf_init_from_file_ptr(file, params);
  if (!gguf) {
    std::string reason = capture.text();
    if (reason.empty()) reason = std::ferror(file) ? io_error_text(errno) : "not a readable GGUF file";
    throw GgufError(reason);
  }
  // Ownership passes to out at once, so every throw below releases the metadata.
  GgufFile out(gguf, nullptr);
  std::unique_ptr<ggml_context, decltype(&ggml_free)> meta_holder(meta, ggml_free);

  const std::uint64_t data_offset = gguf_get_data_offset(gguf);
  const std::int64_t n_tensors = gguf_get_n_tensors(gguf);
  std::uint64_t data_bytes = 0;
  for (std::int64_t i = 0; i < n_tensors; ++i) {
    const std::uint64_t offset = gguf_get_tensor_offset(gguf, i), size = gguf_get_tensor_size(gguf, i);
    // Each subtraction is covered by the test before it, so the unsigned values cannot wrap, as a
    // plain sum of offsets from a damaged file could. With a 1000-byte file, data at 200, offset
    // 700 and size 150: 700 fits in 800, but 150 exceeds the 100 left, so the read fails.
    if (data_offset > file_size || offset > file_size - data_offset || size > file_size - data_offset - offset)
      throw GgufError(fmt::format("tensor {} lies beyond the end of the file ({} bytes)",
                                  gguf_get_tensor_name(gguf, i), file_size));
    // The sizes are summed padded, as the context aligns each tensor's data: with 16-byte
    // alignment, 100 bytes count as 112.
    data_bytes += GGML_PAD(size, GGML_MEM_ALIGN);
  }
  // One tensor header more than needed is counted, so the size is not zero even for a file without
  // tensors.
  const std::size_t mem_size = static_cast<std::size_t>(n_tensors + 1) * ggml_tensor_overhead() + data_bytes;
  // Weights are streamed whole for every token: in huge pages where the system grants them, the
  // kernels' reads miss the address translation caches far less often. Small files keep
  // ordinary pages.
  const bool huge = mem_size >= kHugePagesFrom;
  const std::size_t alignment = huge ? kHugePage : GGML_MEM_ALIGN;
  // std::aligned_alloc expects a size that is a multiple of the alignment; 33 MiB becomes 34 MiB
  // with 2 MiB pages.
  const std::size_t buffer_size = GGML_PAD(mem_size, alignment);
  void* memory = std::aligned_alloc(alignment, buffer_size);
  if (!memory) throw GgufError(fmt::format("cannot allocate {} bytes for the tensors", mem_size));
  // Stored before the next step that can throw, so the destructor frees the buffer on failure.
  out.memory_ = memory;
  // This is advice given before the pages are first written; if the system declines, ordinary
  // pages serve, so the result is not checked.
  if (huge) ::madvise(memory, buffer_size, MADV_HUGEPAGE);
  ggml_init_params data_params{};
  data_params.mem_size = buffer_size;
  data_params.mem_buffer = memory;
  data_params.no_alloc = false;
  out.data_ = ggml_init(data_params);
  if (!out.data_) throw GgufError("cannot set up the tensor context");
  for (ggml_tensor* t = ggml_get_first_tensor(meta); t; t = ggml_get_next_tensor(meta, t)) {
    // The duplicate takes type and shape from the directory entry but not its name or data, so
    // both are filled in here; later lookups go by that name.
    ggml_tensor* copy = ggml_dup_tensor(out.data_, t);
    ggml_set_name(copy, ggml_get_name(t));
    const std::int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
    const std::uint64_t at = data_offset + gguf_get_tensor_offset(gguf, id);
    if (::fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(copy->data, 1, ggml_nbytes(copy), file) != ggml_nbytes(copy))
      throw GgufError(fmt::format("cannot read tensor {}: {}", ggml_get_name(t),
                                  std::ferror(file) ? io_error_text(errno) : "unexpected end of file"));
  }
  return out;
}

GgufFile::GgufFile(GgufFile&& other) noexcept : gguf_(other.gguf_), data_(other.data_), memory_(other.memory_) {
  other.gguf_ = nullptr;
  other.data_ = nullptr;
  other.memory_ = nullptr;
}

GgufFile& GgufFile::operator=(GgufFile&& other) noexcept {
  if (this != &other) {
    // The handles held so far are released before the new ones are taken over. The self-assignment
    // test matters, because otherwise the object would free the handles it is about to copy.
    this->~GgufFile();
    gguf_ = other.gguf_;
    data_ = other.data_;
    memory_ = other.memory_;
    other.gguf_ = nullptr;
    other.data_ = nullptr;
    other.memory_ = nullptr;
  }
  return *this;
}

GgufFile::~GgufFile() {
  // The context lives inside memory_ but does not own it, since the buffer was supplied from
  // outside; it is freed first and the buffer after it. Moved-from objects hold nulls and release
  // nothing.
  if (data_) ggml_free(data_);
  std::free(memory_);
  if (gguf_) gguf_free(gguf_);
}

bool GgufFile::has_key(std::string_view key) const { return gguf_find_key(gguf_, std::string(key).c_str()) >= 0; }

// Describes a stored value for the type mismatch messages: asking u32 for a key that holds the
// 64-bit value 7 gives "not a u32 U64(7)".
std::string GgufFile::value_text(std::int64_t id) const {
  switch (gguf_get_kv_type(gguf_, id)) {
    case GGUF_TYPE_UINT8: return fmt::format("U8({})", gguf_get_val_u8(gguf_, id));
    case GGUF_TYPE_INT8: return fmt::format("I8({})", gguf_get_val_i8(gguf_, id));
    case GGUF_TYPE_UINT16: return fmt::format("U16({})", gguf_get_val_u16(gguf_, id));
    case GGUF_TYPE_INT16: return fmt::format("I16({})", gguf_get_val_i16(gguf_, id));
    case GGUF_TYPE_UINT32: return fmt::format("U32({})", gguf_get_val_u32(gguf_, id));
    case GGUF_TYPE_INT32: return fmt::format("I32({})", gguf_get_val_i32(gguf_, id));
    case GGUF_TYPE_FLOAT32: return fmt::format("F32({})", gguf_get_val_f32(gguf_, id));
    case GGUF_TYPE_UINT64: return fmt::format("U64({})", gguf_get_val_u64(gguf_, id));
    case GGUF_TYPE_INT64: return fmt::format("I64({})", gguf_get_val_i64(gguf_, id));
    case GGUF_TYPE_FLOAT64: return fmt::format("F64({})", gguf_get_val_f64(gguf_, id));
    case GGUF_TYPE_BOOL: return fmt::format("Bool({})", gguf_get_val_bool(gguf_, id));
    case GGUF_TYPE_STRING: {
      const std::string_view text = gguf_get_val_str(gguf_, id);
      return fmt::format("String({:?}){}", base::utf8::message_excerpt(text), base::utf8::excerpt_note(text));
    }
    case GGUF_TYPE_ARRAY: return fmt::format("Array(len {})", gguf_get_arr_n(gguf_, id));
    default: return "unknown";
  }
}

std::uint32_t GgufFile::u32(std::string_view key) const {
  const auto id = gguf_find_key(gguf_, std::string(key).c_str());
  if (id < 0) throw GgufError(fmt::format("cannot find {} in metadata", key));
  // The type must match exactly; a small value stored in another integer type is refused and not
  // converted.
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_UINT32) throw GgufError(fmt::format("not a u32 {}", value_text(id)));
  return gguf_get_val_u32(gguf_, id);
}

float GgufFile::f32(std::string_view key) const {
  const auto id = gguf_find_key(gguf_, std::string(key).c_str());
  if (id < 0) throw GgufError(fmt::format("cannot find {} in metadata", key));
  if (gguf_get_kv_type(gguf_, id) != GGUF_TYPE_FLOAT32) throw GgufError(fmt::format("not a f32 {}", value_text(id)));
  return gguf_get_val_f32(gguf_, id);
}

std::optional<std::string> GgufFile::string(std::string_view key) const {
  const auto id = gguf_find_key(gguf_, std::string(key).c_str());
  if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(gguf_, id));
}

std::optional<std::uint32_t> GgufFile::optional_u32(std::string_view key) const {
  const auto id = gguf_find_key(gguf_, std::string(key).c_str());
  if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_UINT32) return std::nullopt;
  return gguf_get_val_u32(gguf_, id);
}

bool GgufFile::has_tensor(std::string_view name) const {
  return data_ && ggml_get_tensor(data_, std::string(name).c_str()) != nullptr;
}

// The pointer refers to memory this object owns and is valid as long as that memory is held;
// moving the object keeps it valid, since the buffer itself stays in place.
ggml_tensor* GgufFile::tensor(std::string_view name) const {
  ggml_tensor* t = data_ ? ggml_get_tensor(data_, std::string(name).c_str()) : nullptr;
  if (!t) throw GgufError(fmt::format("cannot find tensor info for {}", name));
  return t;
}

}  // namespace kiv::inference::detail
