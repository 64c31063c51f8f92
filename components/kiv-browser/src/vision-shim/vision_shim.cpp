// KivVision on Debian's libraries: the image is read and checked here and decoded by leptonica;
// text is recognised by a tesseract engine kept per thread, faces found by OpenCV's cascade
// detector (also kept per thread) and barcodes read by zbar.
#include "kiv/browser/vision_shim.h"
#include "vision-shim/engine_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <zbar.h>  // declares its C interface inside namespace zbar

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/vision_ocr.hpp"
#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"

// From the OpenMP runtime the engine runs on (libgomp), declared here so that the build does not
// depend on the compiler's own OpenMP support.
extern "C" void omp_set_dynamic(int dynamic_threads);

namespace kiv::browser::vision_shim {

// The reply records of faces and barcodes: boxes as fractions of the image, origin lower left.
struct FaceObservation {
  float confidence = 0.0f;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
};
KIV_JSON_DECLARE(FaceObservation);

struct BarcodeObservation {
  std::string payload;
  std::string symbology;
  float confidence = 0.0f;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
};
KIV_JSON_DECLARE(BarcodeObservation);

namespace {
void read_f32(kiv::json::Reader& r, float& v) { kiv::json::read_into(r, v); }
void write_f32(kiv::json::Writer& w, const float& v) { w.f32_shortest(v); }
}  // namespace

KIV_JSON_DEFINE(FaceObservation, "FaceObservation",
                field("confidence", &FaceObservation::confidence).with(&read_f32, &write_f32),
                field("x", &FaceObservation::x),
                field("y", &FaceObservation::y),
                field("w", &FaceObservation::w),
                field("h", &FaceObservation::h));

KIV_JSON_DEFINE(BarcodeObservation, "BarcodeObservation",
                field("payload", &BarcodeObservation::payload),
                field("symbology", &BarcodeObservation::symbology),
                field("confidence", &BarcodeObservation::confidence).with(&read_f32, &write_f32),
                field("x", &BarcodeObservation::x),
                field("y", &BarcodeObservation::y),
                field("w", &BarcodeObservation::w),
                field("h", &BarcodeObservation::h));

}  // namespace kiv::browser::vision_shim

namespace {

using kiv::browser::Observation;
namespace vision_shim = kiv::browser::vision_shim;

constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;
constexpr std::size_t kEnginesPerThread = 4;

// The two ways a call fails; `text` is what reaches the caller.
struct VisionError {
  std::string text;
  static VisionError image_open_failed(std::string_view message) {
    return {"open image failed: " + std::string(message)};
  }
  static VisionError request_failed(std::string_view message) {
    return {"vision request failed: " + std::string(message)};
  }
};

void hand_out(char** slot, const std::string& text) {
  if (slot != nullptr) *slot = ::strdup(text.c_str());
}

int32_t fail(char** out_err, const VisionError& error) {
  hand_out(out_err, error.text);
  return 2;
}

void silence_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

std::uint64_t max_pixels() {
  const char* raw = std::getenv("KIV_VISION_MAX_PIXELS");
  if (raw == nullptr || *raw == '\0') return kDefaultMaxPixels;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(raw, &end, 10);
  if (errno != 0 || *end != '\0' || raw[0] == '-' || value == 0) return kDefaultMaxPixels;
  return value;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Reads the whole file, refusing anything but a regular file before a byte is read (a FIFO
// opened without O_NONBLOCK would block, a device could be endless).
std::optional<std::vector<l_uint8>> read_regular_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<l_uint8>> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.emplace();
    bytes->reserve(static_cast<std::size_t>(st.st_size));
    l_uint8 buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        bytes.reset();
        break;
      }
      bytes->insert(bytes->end(), buffer, buffer + n);
    }
  }
  ::close(fd);
  return bytes;
}

std::uint32_t crc32(const l_uint8* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t big_endian(const l_uint8* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether the image data is whole, checked before the decoder sees it: a PNG needs every chunk
// complete with its checksum and an end chunk, a JPEG its end marker. The decoders would
// otherwise report a cut or damaged file on the process's standard error.
bool looks_complete(const std::vector<l_uint8>& bytes, l_int32 format) {
  if (format == IFF_PNG) {
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
      const std::uint32_t length = big_endian(&bytes[at]);
      if (length > bytes.size() - at - 12) return false;
      const l_uint8* type = &bytes[at + 4];
      if (crc32(type, 4 + std::size_t{length}) != big_endian(type + 4 + length)) return false;
      if (std::memcmp(type, "IEND", 4) == 0) return true;
      at += 12 + std::size_t{length};
    }
    return false;
  }
  if (format == IFF_JFIF_JPEG) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("\xFF\xD9", 2) != std::string_view::npos;
  }
  return true;
}

struct LoadedImage {
  PixPtr pix;
  int width = 0;
  int height = 0;
};

// Opens and decodes the first image of the file; the two failure texts follow the steps that
// make an image source (the file can be read and is a known image format) and then the image.
kiv::base::Expected<LoadedImage, VisionError> load_image(const char* path) {
  silence_libraries();
  const std::string shown = kiv::base::utf8::excerpt(path);
  const auto no_source = VisionError::image_open_failed("CGImageSourceCreateWithURL returned nil for " + shown);
  const auto no_image =
      VisionError::image_open_failed("CGImageSourceCreateImageAtIndex returned nil for " + shown);
  auto bytes = read_regular_file(path);
  if (!bytes || bytes->empty()) return no_source;
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(bytes->data(), bytes->size(), &format, &w, &h, &bps, &spp, &cmap) != 0) return no_source;
  if (w <= 0 || h <= 0) return no_image;
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > max_pixels()) return no_image;
  if (!looks_complete(*bytes, format)) return no_image;
  PixPtr pix(pixReadMem(bytes->data(), bytes->size()));
  if (!pix || pixGetWidth(pix.get()) <= 0 || pixGetHeight(pix.get()) <= 0) return no_image;
  LoadedImage image;
  image.width = pixGetWidth(pix.get());
  image.height = pixGetHeight(pix.get());
  image.pix = std::move(pix);
  return image;
}

// ---- options --------------------------------------------------------------------------------

struct OcrOptions {
  bool fast_path = false;
  std::vector<std::string> languages;
  bool language_correction = true;
  float minimum_text_height = 0.0f;
};

OcrOptions parse_ocr_options(const char* options_json) {
  OcrOptions options;
  kiv::json::Value root;
  try {
    root = kiv::json::parse(options_json == nullptr ? std::string_view("{}") : std::string_view(options_json));
  } catch (const kiv::json::Error&) {
    return options;
  }
  if (!root.is_object()) return options;
  if (const auto* v = root.find("fast_path"); v != nullptr && v->is_bool()) options.fast_path = v->as_bool();
  if (const auto* v = root.find("languages"); v != nullptr && v->is_array()) {
    std::vector<std::string> languages;
    bool all_strings = true;
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) {
        all_strings = false;
        break;
      }
      languages.push_back(item.as_string());
    }
    if (all_strings) options.languages = std::move(languages);
  }
  if (const auto* v = root.find("language_correction"); v != nullptr && v->is_bool()) {
    options.language_correction = v->as_bool();
  }
  if (const auto* v = root.find("minimum_text_height"); v != nullptr && v->is_number()) {
    options.minimum_text_height = static_cast<float>(v->as_f64());
  }
  return options;
}

// The installed data name of a language tag ("en-US", "fr", "zh-Hans", or a data name such as
// "eng"); none for a tag this table does not know. Only lower-case letters and '_' come out,
// since the name becomes part of a file name.
std::optional<std::string> data_name(std::string_view tag) {
  std::string lower;
  for (const char c : tag) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : (c == '_' ? '-' : c);
  const auto dash = lower.find('-');
  const std::string primary = lower.substr(0, dash);
  const std::string rest = dash == std::string::npos ? "" : lower.substr(dash + 1);
  if (primary == "zh") {
    if (rest.find("hant") != std::string::npos || rest == "tw" || rest == "hk" || rest == "mo") return "chi_tra";
    return "chi_sim";
  }
  static const std::map<std::string, std::string, std::less<>> kTwoLetter = {
      {"af", "afr"}, {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"},
      {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"},
      {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"},
      {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"is", "isl"},
      {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"ms", "msa"},
      {"nb", "nor"}, {"nl", "nld"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"},
      {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"},
      {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"}};
  if (const auto it = kTwoLetter.find(primary); it != kTwoLetter.end()) return it->second;
  // A data name given as such: three lower-case letters, possibly with a variant ("chi_sim").
  std::string_view raw = tag;
  const auto letters = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  };
  const auto underscore = raw.find('_');
  if (letters(raw.substr(0, underscore)) && raw.substr(0, underscore).size() == 3 &&
      (underscore == std::string_view::npos || letters(raw.substr(underscore + 1)))) {
    return std::string(raw);
  }
  return std::nullopt;
}

// ---- engines --------------------------------------------------------------------------------

struct EngineKey {
  std::string data_dir;
  std::string languages;  // data names joined with '+'
  bool language_correction = true;
  auto operator<=>(const EngineKey&) const = default;
};

// The language data directory: the library's own setting TESSDATA_PREFIX, else where Debian's
// tesseract-ocr-* packages put the data.
std::string tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  std::string dir = prefix != nullptr && *prefix != '\0' ? prefix : "/usr/share/tesseract-ocr/5/tessdata";
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool has_data(const std::string& dir, std::string_view languages) {
  for (std::size_t at = 0; at <= languages.size();) {
    const auto plus = std::min(languages.find('+', at), languages.size());
    const std::string file = dir + std::string(languages.substr(at, plus - at)) + ".traineddata";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    at = plus + 1;
  }
  return true;
}

// The library's process-wide parameters (one value shared by every engine): set once, before
// the first engine starts, so that engines started on several threads at once never write them.
// A parameter set through any engine object sets the process-wide one of that name.
void set_process_parameters() {
  static std::once_flag once;
  std::call_once(once, [] {
    tesseract::TessBaseAPI setter;
    setter.SetVariable("debug_file", "/dev/null");  // the library's debug output goes nowhere
  });
}

std::unique_ptr<tesseract::TessBaseAPI> start_engine(const EngineKey& key) {
  // Checked here, since the library reports missing data on standard error.
  if (!has_data(key.data_dir, key.languages)) return nullptr;
  set_process_parameters();
  auto engine = std::make_unique<tesseract::TessBaseAPI>();
  std::vector<std::string> names;
  std::vector<std::string> values;
  if (!key.language_correction) {
    // The dictionaries are what corrects words towards the language; without them the
    // recogniser reports what it sees.
    for (const char* dawg : {"load_system_dawg", "load_freq_dawg", "load_punc_dawg", "load_number_dawg"}) {
      names.emplace_back(dawg);
      values.emplace_back("0");
    }
  }
  if (engine->Init(key.data_dir.c_str(), key.languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    return nullptr;
  }
  return engine;
}

// The engines started on this thread. Recognition with the LSTM engine keeps nothing from one
// image to the next, so a kept engine answers as a fresh one would.
tesseract::TessBaseAPI* engine_for(const EngineKey& key) {
  thread_local std::map<EngineKey, std::unique_ptr<tesseract::TessBaseAPI>> engines;
  if (const auto it = engines.find(key); it != engines.end()) return it->second.get();
  auto engine = start_engine(key);
  if (!engine) return nullptr;
  if (engines.size() >= kEnginesPerThread) engines.erase(engines.begin());
  return engines.emplace(key, std::move(engine)).first->second.get();
}

std::string trimmed_line(const char* text) {
  std::string_view s = text == nullptr ? std::string_view() : std::string_view(text);
  const auto last = s.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

kiv::base::Expected<std::vector<Observation>, VisionError> recognize(const LoadedImage& image, const OcrOptions& options) {
  EngineKey key;
  key.data_dir = tessdata_dir();
  key.language_correction = options.language_correction;
  if (options.languages.empty()) {
    key.languages = "eng";
  } else {
    for (const auto& tag : options.languages) {
      const auto name = data_name(tag);
      if (!name) {
        return VisionError::request_failed("unsupported recognition language: " + kiv::base::utf8::excerpt(tag));
      }
      if (!key.languages.empty()) key.languages += '+';
      key.languages += *name;
    }
  }
  tesseract::TessBaseAPI* engine = engine_for(key);
  if (engine == nullptr) {
    return VisionError::request_failed("no recognition data installed for languages: " + key.languages);
  }
  // The fast level skips the second pass over the inverted image (light text on dark ground).
  engine->SetVariable("tessedit_do_invert", options.fast_path ? "0" : "1");
  // The engine runs its network on a team of OpenMP threads. On a busy machine a team member
  // waiting for a core stalls the whole team (ten times slower and more); dynamic teams size
  // themselves to the idle cores. Set for this thread only; the results do not depend on it.
  omp_set_dynamic(1);
  engine->SetImage(image.pix.get());
  if (pixGetXRes(image.pix.get()) <= 0) engine->SetSourceResolution(96);
  struct Cleared {
    tesseract::TessBaseAPI* engine;
    ~Cleared() { engine->Clear(); }
  } cleared{engine};
  if (engine->Recognize(nullptr) != 0) return VisionError::request_failed("text recognition failed");

  std::vector<Observation> out;
  std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
  if (!it) return out;
  const double width = image.width;
  const double height = image.height;
  const auto level = tesseract::RIL_TEXTLINE;
  do {
    if (it->Empty(level)) continue;
    std::unique_ptr<char[]> raw(it->GetUTF8Text(level));
    std::string text = trimmed_line(raw.get());
    if (text.empty()) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
    const double h = (bottom - top) / height;
    if (options.minimum_text_height > 0 && h < options.minimum_text_height) continue;
    Observation o;
    o.text = std::move(text);
    o.confidence = it->Confidence(level) / 100.0f;
    o.x = left / width;
    o.y = 1.0 - bottom / height;
    o.w = (right - left) / width;
    o.h = h;
    out.push_back(std::move(o));
  } while (it->Next(level));
  return out;
}

// ---- faces and barcodes --------------------------------------------------------------------

// The detector data Debian's opencv-data installs: the frontal-face cascade with the fewest
// false finds of the ones shipped.
constexpr const char* kFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml";
// A face must be found by this many overlapping detection windows besides one.
constexpr int kFaceMinNeighbours = 3;
// Larger images are scaled down to this longest side before the search: the search time grows
// with the pixel count, and a face this small a part of a large picture is not looked for.
constexpr int kFaceLongestSide = 1280;

// An 8-bit grey copy of the image, rows from the top.
kiv::base::Expected<cv::Mat, VisionError> grey_image(const LoadedImage& image) {
  PixPtr grey(pixConvertTo8(image.pix.get(), 0));
  if (!grey) return VisionError::request_failed("the image cannot be converted to grey levels");
  cv::Mat out(image.height, image.width, CV_8UC1);
  const l_uint32* data = pixGetData(grey.get());
  const l_int32 words_per_line = pixGetWpl(grey.get());
  for (int y = 0; y < image.height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * words_per_line;
    auto* row = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.width; ++x) row[x] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
  }
  return out;
}

// The detector started on this thread (one detector must not search on two threads at once).
cv::CascadeClassifier* face_detector() {
  thread_local std::unique_ptr<cv::CascadeClassifier> detector;
  if (detector) return detector.get();
  struct stat st {};
  if (::stat(kFaceCascade, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto loaded = std::make_unique<cv::CascadeClassifier>();
  if (!loaded->load(kFaceCascade) || loaded->empty()) return nullptr;
  detector = std::move(loaded);
  return detector.get();
}

kiv::base::Expected<std::vector<vision_shim::FaceObservation>, VisionError> detect_faces(const LoadedImage& image) {
  cv::CascadeClassifier* detector = face_detector();
  if (detector == nullptr) return VisionError::request_failed(std::string("no face detector data installed: ") + kFaceCascade);
  auto grey = grey_image(image);
  if (!grey) return grey.error();
  cv::Mat searched = std::move(grey.value());
  const int longest = std::max(searched.cols, searched.rows);
  if (longest > kFaceLongestSide) {
    const double factor = static_cast<double>(kFaceLongestSide) / longest;
    cv::Mat smaller;
    cv::resize(searched, smaller, cv::Size(), factor, factor, cv::INTER_AREA);
    searched = std::move(smaller);
  }
  cv::equalizeHist(searched, searched);
  std::vector<cv::Rect> found;
  std::vector<int> windows;
  detector->detectMultiScale(searched, found, windows, 1.1, kFaceMinNeighbours, 0, cv::Size(24, 24));
  const double width = searched.cols;
  const double height = searched.rows;
  std::vector<vision_shim::FaceObservation> out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const cv::Rect& r = found[i];
    const float agreeing = i < windows.size() ? static_cast<float>(windows[i]) : 0.0f;
    vision_shim::FaceObservation face;
    // More agreeing windows, more certainty: above one half for every face reported.
    face.confidence = agreeing / (agreeing + static_cast<float>(kFaceMinNeighbours));
    face.x = r.x / width;
    face.y = 1.0 - (r.y + r.height) / height;
    face.w = r.width / width;
    face.h = r.height / height;
    out.push_back(face);
  }
  return out;
}

struct ScannerDeleter {
  void operator()(zbar::zbar_image_scanner_t* scanner) const { zbar::zbar_image_scanner_destroy(scanner); }
};
struct ZbarImageDeleter {
  void operator()(zbar::zbar_image_t* image) const { zbar::zbar_image_destroy(image); }
};

kiv::base::Expected<std::vector<vision_shim::BarcodeObservation>, VisionError> detect_barcodes(const LoadedImage& image) {
  auto grey = grey_image(image);
  if (!grey) return grey.error();
  const cv::Mat& pixels = grey.value();
  std::unique_ptr<zbar::zbar_image_scanner_t, ScannerDeleter> scanner(zbar::zbar_image_scanner_create());
  std::unique_ptr<zbar::zbar_image_t, ZbarImageDeleter> frame(zbar::zbar_image_create());
  if (!scanner || !frame) return VisionError::request_failed("the barcode scanner cannot start");
  zbar::zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(frame.get(), static_cast<unsigned>(pixels.cols), static_cast<unsigned>(pixels.rows));
  // Borrowed: no clean-up handler, the grey copy outlives the frame.
  zbar::zbar_image_set_data(frame.get(), pixels.data, pixels.total(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), frame.get()) < 0) return VisionError::request_failed("the barcode scan failed");
  const double width = pixels.cols;
  const double height = pixels.rows;
  std::vector<vision_shim::BarcodeObservation> out;
  for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(frame.get()); symbol != nullptr;
       symbol = zbar::zbar_symbol_next(symbol)) {
    const char* data = zbar::zbar_symbol_get_data(symbol);
    std::string payload(data == nullptr ? "" : data, data == nullptr ? 0 : zbar::zbar_symbol_get_data_length(symbol));
    // A payload that is not text (binary QR data) has no text value: the code is left out.
    if (!kiv::base::utf8::is_valid(payload)) continue;
    const unsigned corners = zbar::zbar_symbol_get_loc_size(symbol);
    if (corners == 0) continue;
    int left = zbar::zbar_symbol_get_loc_x(symbol, 0), right = left;
    int top = zbar::zbar_symbol_get_loc_y(symbol, 0), bottom = top;
    for (unsigned i = 1; i < corners; ++i) {
      left = std::min(left, zbar::zbar_symbol_get_loc_x(symbol, i));
      right = std::max(right, zbar::zbar_symbol_get_loc_x(symbol, i));
      top = std::min(top, zbar::zbar_symbol_get_loc_y(symbol, i));
      bottom = std::max(bottom, zbar::zbar_symbol_get_loc_y(symbol, i));
    }
    vision_shim::BarcodeObservation code;
    code.payload = std::move(payload);
    code.symbology = zbar::zbar_get_symbol_name(zbar::zbar_symbol_get_type(symbol));
    // zbar reports a code only once its check digits or error correction accept it.
    code.confidence = 1.0f;
    code.x = left / width;
    code.y = 1.0 - (bottom + 1) / height;
    code.w = (right + 1 - left) / width;
    code.h = (bottom + 1 - top) / height;
    out.push_back(std::move(code));
  }
  return out;
}

// The common flow of the analyses that take no options: the path, the image, the analysis.
template <class Analyse>
int32_t analyse_image(const char* image_path, char** out_json, char** out_err, Analyse analyse) {
  if (image_path == nullptr) {
    hand_out(out_err, "image path is null");
    return 1;
  }
  try {
    auto image = load_image(image_path);
    if (!image) return fail(out_err, image.error());
    auto result = analyse(image.value());
    if (!result) return fail(out_err, result.error());
    hand_out(out_json, kiv::json::write(result.value()));
    return 0;
  } catch (const std::exception& e) {
    return fail(out_err, VisionError::request_failed(e.what()));
  }
}

}  // namespace

extern "C" int32_t vision_recognize_text(const char* image_path, const char* options_json, char** out_json,
                                         char** out_err) {
  if (image_path == nullptr) {
    hand_out(out_err, "image path is null");
    return 1;
  }
  try {
    const OcrOptions options = parse_ocr_options(options_json);
    auto image = load_image(image_path);
    if (!image) return fail(out_err, image.error());
    auto result = recognize(image.value(), options);
    if (!result) return fail(out_err, result.error());
    hand_out(out_json, kiv::json::write(result.value()));
    return 0;
  } catch (const std::exception& e) {
    return fail(out_err, VisionError::request_failed(e.what()));
  }
}

extern "C" int32_t vision_detect_faces(const char* image_path, char** out_json, char** out_err) {
  return analyse_image(image_path, out_json, out_err, detect_faces);
}

extern "C" int32_t vision_detect_barcodes(const char* image_path, char** out_json, char** out_err) {
  return analyse_image(image_path, out_json, out_err, detect_barcodes);
}

// No trained image model is installed here, so classification has nothing to run; the image is
// still read, so its errors come first.
extern "C" int32_t vision_classify_image(const char* image_path, int32_t max_results, char** out_json,
                                         char** out_err) {
  (void)max_results;
  (void)out_json;
  if (image_path == nullptr) {
    hand_out(out_err, "image path is null");
    return 1;
  }
  auto image = load_image(image_path);
  if (!image) return fail(out_err, image.error());
  return fail(out_err, VisionError::request_failed("image classification is not available on this platform"));
}

namespace kiv::browser::vision_shim {

bool english_engine_starts() {
  silence_libraries();
  return start_engine(EngineKey{tessdata_dir(), "eng", true}) != nullptr;
}

}  // namespace kiv::browser::vision_shim
