/* KivVision: image analysis of one image file per call, behind four C functions.
 *
 * Every function returns a status: 0 success, 1 null image path, 2 any other failure. On
 * success the reply (a JSON array of objects whose key order is not fixed) goes to *out_json;
 * on failure the error text goes to *out_err. Each is a fresh copy made with the C allocator,
 * owned by the caller, who releases it with free(). Only the slot the status names is written,
 * and what a slot held before is neither read nor freed. A null out-pointer drops its text; the
 * status stays the same.
 *
 * Text recognition runs on tesseract with its installed language data. Its options text (null:
 * "{}") may hold "fast_path" (boolean, default false), "languages" (array of language tags such
 * as "en-US", in order; default: English), "language_correction" (boolean, default true) and
 * "minimum_text_height" (fraction of the image height; lines lower than it are dropped; 0 or
 * less: none dropped). Malformed or mistyped options fall back to their defaults. A language
 * without installed data fails the request. Observations are text lines: "text", "confidence"
 * (0 to 1), and the box "x", "y", "w", "h" as fractions of the image size, origin lower left.
 *
 * Faces are found by OpenCV's cascade detector with the frontal-face data of Debian's opencv-data
 * (upright faces, looked for on a copy scaled down to 1280 pixels on its longer side): "confidence"
 * (above 0.5, higher when more of the detector's windows agree) and the box. Barcodes are read by
 * zbar with its default symbologies: "payload" (a code whose data is not UTF-8 text is left out),
 * "symbology" as zbar names it ("EAN-13", "QR-Code", "CODE-128", ...), "confidence" (1: zbar
 * reports a code only once its checks pass) and the box. Boxes are fractions of the image size,
 * origin lower left.
 *
 * Classification is not available on this platform (no trained image model is installed): after
 * the image is read it fails with status 2.
 *
 * Files that are not regular files, and images whose header gives more pixels than the setting
 * KIV_VISION_MAX_PIXELS (default 100,000,000), fail with status 2 before decoding. The
 * libraries' own diagnostics are silenced.
 *
 * Thread safety: calls may run on any threads at once. Each thread keeps its own started
 * engines (one per language, engine mode and correction setting) and face detector, so a second
 * call on a thread skips the start.
 */
#ifndef KIV_BROWSER_VISION_SHIM_H
#define KIV_BROWSER_VISION_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t vision_recognize_text(const char* image_path, const char* options_json, char** out_json,
                              char** out_err);
int32_t vision_detect_faces(const char* image_path, char** out_json, char** out_err);
int32_t vision_detect_barcodes(const char* image_path, char** out_json, char** out_err);
int32_t vision_classify_image(const char* image_path, int32_t max_results, char** out_json,
                              char** out_err);

#ifdef __cplusplus
}
#endif

#endif
