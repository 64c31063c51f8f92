// The native helper programs (Contacts, EventKit and NaturalLanguage), compiled from Swift on
// first use into a per-user cache and run once per call.
//
// Helper directory D: the setting KIV_NATIVE_HELPER_DIR when set (unchanged; an empty value is
// the working directory), else HOME/Library/Application Support/KIV/NativeHelpers, else
// {temporary directory}/kiv-native-helpers-{uid}. Missing directories are created 0700. D must
// be a directory owned by this user and writable by nobody else; otherwise every call fails with
// "helper cache: {D} ..." and nothing is built or run there.
//
// In D a helper has its bundle "KIV {Name} Helper {tag}.app" (executable Contents/MacOS/KIV
// {Name} Helper, Contents/Info.plist) and, beside it, its source and entitlements files. Tags:
// "v4" for Contacts; "v6-" and the 16-digit SipHash-1-3 content digest of the source for
// EventKit, "v1-" and that digest for NaturalLanguage, so any change of those sources builds a new
// bundle. A helper without an entitlement (NaturalLanguage asks for no privacy permission) is
// signed with an empty entitlements list.
//
// Ensure: an existing executable is returned as it is. Otherwise the files are written into a
// private directory D/.build-XXXXXX (0700), compiled there (swiftc: source, "-o", executable,
// "-Xlinker" "-sectcreate" "-Xlinker" "__TEXT" "-Xlinker" "__info_plist" "-Xlinker" Info.plist)
// and signed (codesign: "--force" "--sign" "-" "--entitlements" entitlements bundle); only then
// are the source, the entitlements and last the bundle renamed into D. A failed step leaves
// nothing in D to run, and the private directory is removed. When another builder renamed its
// bundle in first, that one is used. The compiler's and the signing tool's output is captured
// and reported as a warning diagnostic (target kiv_integrations::helpers), never written to
// this process's streams.
//
// Programs by the program rule: swiftc, codesign and swift from KIV_SWIFTC_BIN,
// KIV_CODESIGN_BIN and KIV_SWIFT_BIN (as given), else on macOS from PATH, else /usr/bin. On
// other platforms only through the settings.
//
// Every child of the helpers (compiler, helper, the accounts script) gets the compiler
// environment: SWIFT_MODULE_CACHE_PATH and CLANG_MODULE_CACHE_PATH under the temporary
// directory (TMPDIR, else the user's temporary directory on macOS, else /tmp).
//
// Failures are the `Backend` kind of IntegrationError; system errors read "{text} (os error
// {n})", exit statuses "exit status: {n}" or "signal: {n} ({NAME})".
//
// Blocking, no time limit (the helpers bound their own waits for permission prompts). No state
// in this process; calls may run on any threads at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/process.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {

// What sets one helper apart from the other.
struct HelperDefinition {
  std::string name;         // "KIV Contacts Helper": bundle and executable name
  std::string file_stem;    // "kiv-contacts-helper": source and entitlements file names
  std::string word;         // "contacts": the word that begins its messages
  std::string tag;          // cache tag
  std::string bundle_id;    // the application identifier + ".contacts-helper"
  std::vector<std::string> usage_keys;
  std::string usage_text;
  std::string entitlement;  // the entitlement key; empty: none
  std::string_view source;  // the Swift text
};

HelperDefinition contacts_helper();
HelperDefinition eventkit_helper();
HelperDefinition nlp_helper();
// "v6-" and the content digest of `source` as 16 lowercase hexadecimal digits.
std::string eventkit_helper_tag(std::string_view source);
// "v1-" and the content digest of `source`.
std::string nlp_helper_tag(std::string_view source);

struct HelperPaths {
  std::filesystem::path bundle;
  std::filesystem::path executable;
  std::filesystem::path info_plist;
  std::filesystem::path source;
  std::filesystem::path entitlements;
};
HelperPaths helper_paths(const HelperDefinition& helper, const std::filesystem::path& directory);

// The property lists written for a helper.
std::string helper_info_plist(const HelperDefinition& helper);
std::string helper_entitlements(const HelperDefinition& helper);

std::filesystem::path temporary_directory();
std::map<std::string, std::string> compiler_environment();

// A macOS program by the program rule: the setting KIV_<NAME>_BIN as given, else on macOS the
// search path, else /usr/bin/<name>; none on other platforms without the setting.
std::optional<std::filesystem::path> macos_program(std::string_view name);
// The programs by the program rule; none where the platform has no such program.
std::optional<std::filesystem::path> swiftc_path();
std::optional<std::filesystem::path> codesign_path();
std::optional<std::filesystem::path> swift_path();
// Whether the helpers can be used here: on macOS, or with KIV_SWIFTC_BIN set.
bool native_helpers_supported();

// D, created and checked (see above).
IntegrationResult<std::filesystem::path> helper_directory();

// The executable of a helper, built first when missing. With `cancel`, a cancelled token kills
// and reaps the running build tool, and the build fails with "{tool} cancelled".
IntegrationResult<std::filesystem::path> ensure_helper(const HelperDefinition& helper,
                                                       const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<std::filesystem::path> ensure_native_helper();
IntegrationResult<std::filesystem::path> ensure_eventkit_helper();

// Signs a freshly built bundle ad hoc with its entitlements.
IntegrationResult<std::monostate> codesign_helper(const HelperDefinition& helper, const std::filesystem::path& bundle,
                                                  const std::filesystem::path& entitlements,
                                                  const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<std::monostate> codesign_native_helper(const std::filesystem::path& bundle,
                                                         const std::filesystem::path& entitlements);
IntegrationResult<std::monostate> codesign_eventkit_helper(const std::filesystem::path& bundle,
                                                           const std::filesystem::path& entitlements);

// Ensures the helper, runs it with `args` (stdin `input` through a pipe, else the null device)
// and returns its standard output: "swift: {}" when it cannot start, "{word} swift failed:
// {trimmed stderr}" when it ends without success. With `cancel`, a cancelled token kills the
// helper's group and reaps it (or the build tool, see ensure_helper): "{word} helper cancelled".
IntegrationResult<std::string> run_helper(const HelperDefinition& helper, const std::vector<std::string>& args,
                                          const kiv::base::CancellationToken* cancel = nullptr,
                                          std::optional<std::string> input = std::nullopt);

// run_helper, then the whole output read as R; "{word} json: {}" when it is not.
template <class R>
IntegrationResult<R> run_helper_json(const HelperDefinition& helper, const std::vector<std::string>& args,
                                     const kiv::base::CancellationToken* cancel = nullptr) {
  IntegrationResult<std::string> out = run_helper(helper, args, cancel);
  if (!out) return out.error();
  kiv::base::Outcome<R> read = read_integration_result<R>(out.value());
  if (!read) return IntegrationError::backend(helper.word + " json: " + read.error());
  return std::move(read).value();
}

// Runs a child to completion as kiv::base::run_process does (throwing ProcessError when it cannot
// start). With a token, the run is polled every 25 ms: once the token is cancelled the child's
// group is killed and the child reaped, and the answer is nothing.
std::optional<kiv::base::ProcessResult> run_child(const kiv::base::ProcessSpec& spec,
                                                  const kiv::base::CancellationToken* cancel);

// Texts shared with the accounts script runner and the HealthKit probe.
std::string os_error_text(int error_number);
// "exit status: {n}" or "signal: {n} ({NAME})".
std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal);

}  // namespace kiv::integrations
