// The helper cache: directory, tags, property lists, the private build with compile and sign,
// and one run of a helper.
#include "kiv/integrations/helpers/native_helper.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kiv/base/application.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/helpers/swift_sources.hpp"
#include "kiv/json/siphash.hpp"

namespace kiv::integrations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kiv_integrations::helpers";

#ifdef __APPLE__
constexpr bool kMacOs = true;
#else
constexpr bool kMacOs = false;
#endif

IntegrationError helper_error(std::string detail) { return IntegrationError::backend(std::move(detail)); }

std::string process_error_text(const kiv::base::ProcessError& e) {
  if (e.error_number() != 0) return os_error_text(e.error_number());
  return e.what();
}

std::string file_error_text(const kiv::base::FileError& e) {
  if (e.error_number() != 0) return os_error_text(e.error_number());
  return e.what();
}

std::string plist_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& [key, value] : entries) {
    out += "  <key>" + key + "</key>\n";
    out += "  " + value + "\n";
  }
  out += "</dict>\n</plist>\n";
  return out;
}

std::string plist_string(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

// Refuses a cache directory that someone else could fill.
std::optional<IntegrationError> check_directory(const fs::path& dir) {
  const fs::path shown = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(shown.c_str(), &st) != 0) return helper_error("helper cache: " + os_error_text(errno));
  const std::string quoted = kiv::base::utf8::excerpt(shown.native());
  if (!S_ISDIR(st.st_mode)) return helper_error("helper cache: " + quoted + " is not a directory");
  if (st.st_uid != ::geteuid()) return helper_error("helper cache: " + quoted + " is not owned by this user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return helper_error("helper cache: " + quoted + " is writable by other users");
  }
  return std::nullopt;
}

// Runs a build tool to completion with its output captured; the output goes to a warning.
IntegrationResult<kiv::base::ProcessResult> run_tool(std::string_view tool, const std::optional<fs::path>& program,
                                                     std::vector<std::string> args,
                                                     const kiv::base::CancellationToken* cancel) {
  if (!program) return helper_error(std::string(tool) + ": " + os_error_text(ENOENT));
  kiv::base::ProcessSpec spec;
  spec.program = program->string();
  spec.args = std::move(args);
  spec.env = compiler_environment();
  spec.stdin_mode = kiv::base::Stdio::null;
  std::optional<kiv::base::ProcessResult> run;
  try {
    run = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return helper_error(std::string(tool) + ": " + process_error_text(e));
  }
  if (!run) return helper_error(std::string(tool) + " cancelled");
  kiv::base::ProcessResult& result = *run;
  if (!result.stdout_data.empty() || !result.stderr_data.empty()) {
    const std::string out = kiv::base::utf8::lossy(result.stdout_data);
    const std::string err = kiv::base::utf8::lossy(result.stderr_data);
    kiv::base::diag::warn(kTarget, "helper build tool output", {{"tool", tool}, {"stdout", out}, {"stderr", err}});
  }
  return std::move(result);
}

// Removes the private build directory on every way out.
struct BuildDirectory {
  fs::path path;
  ~BuildDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

constexpr std::chrono::milliseconds kHelperPoll{25};

}  // namespace

std::optional<kiv::base::ProcessResult> run_child(const kiv::base::ProcessSpec& spec,
                                                  const kiv::base::CancellationToken* cancel) {
  if (cancel == nullptr) return kiv::base::run_process(spec);
  if (cancel->is_cancelled()) return std::nullopt;
  kiv::base::Process child = kiv::base::Process::spawn(spec);
  const auto next_poll = [] { return std::chrono::steady_clock::now() + kHelperPoll; };
  std::optional<kiv::base::ExitStatus> status;
  while (!(status = child.wait(next_poll()))) {
    if (cancel->is_cancelled()) {
      child.send_signal(SIGKILL);
      (void)child.wait();
      return std::nullopt;
    }
  }
  kiv::base::ProcessResult result;
  result.exit_code = status->exit_code;
  result.signal = status->signal;
  for (auto [stream, into] : {std::pair{kiv::base::OutputStream::out, &result.stdout_data},
                              std::pair{kiv::base::OutputStream::err, &result.stderr_data}}) {
    while (true) {
      kiv::base::StreamRead read = child.read_to_end(stream, next_poll());
      *into += read.text;
      if (read.status != kiv::base::StreamRead::Status::timed_out) break;
      // A descendant still holds the output open.
      if (cancel->is_cancelled()) return std::nullopt;
    }
  }
  return result;
}


std::optional<fs::path> macos_program(std::string_view name) {
  const std::string setting = kiv::base::program_setting_name(name);
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') return fs::path(value);
  if (!kMacOs) return std::nullopt;
  if (auto found = kiv::base::find_program(name)) return found;
  return fs::path("/usr/bin") / std::string(name);
}

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal) {
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  if (!signal) return "exit status: unknown";
  static const std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
      {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
      {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
      {SIGSYS, "SIGSYS"},
  };
  std::string text = "signal: " + std::to_string(*signal);
  for (const auto& [number, name] : kNames) {
    if (number == *signal) return text + " (" + name + ")";
  }
  return text;
}

std::string eventkit_helper_tag(std::string_view source) {
  return "v6-" + kiv::json::hex_digest16(kiv::json::content_digest(source));
}

std::string nlp_helper_tag(std::string_view source) {
  return "v1-" + kiv::json::hex_digest16(kiv::json::content_digest(source));
}

HelperDefinition contacts_helper() {
  return {.name = "KIV Contacts Helper",
          .file_stem = "kiv-contacts-helper",
          .word = "contacts",
          .tag = "v4",
          .bundle_id = std::string(kiv::base::kApplicationId) + ".contacts-helper",
          .usage_keys = {"NSContactsUsageDescription"},
          .usage_text = "KIV reads contacts when an agent uses the contacts capability.",
          .entitlement = "com.apple.security.personal-information.addressbook",
          .source = CONTACTS_HELPER_SWIFT};
}

HelperDefinition eventkit_helper() {
  return {.name = "KIV EventKit Helper",
          .file_stem = "kiv-eventkit-helper",
          .word = "eventkit",
          .tag = eventkit_helper_tag(EVENTKIT_HELPER_SWIFT),
          .bundle_id = std::string(kiv::base::kApplicationId) + ".eventkit-helper",
          .usage_keys = {"NSCalendarsUsageDescription", "NSCalendarsFullAccessUsageDescription"},
          .usage_text = "KIV reads calendars when an agent uses the calendar capability.",
          .entitlement = "com.apple.security.personal-information.calendars",
          .source = EVENTKIT_HELPER_SWIFT};
}

HelperDefinition nlp_helper() {
  return {.name = "KIV NaturalLanguage Helper",
          .file_stem = "kiv-naturallanguage-helper",
          .word = "naturallanguage",
          .tag = nlp_helper_tag(NLP_HELPER_SWIFT),
          .bundle_id = std::string(kiv::base::kApplicationId) + ".naturallanguage-helper",
          .usage_keys = {},
          .usage_text = {},
          .entitlement = {},
          .source = NLP_HELPER_SWIFT};
}

HelperPaths helper_paths(const HelperDefinition& helper, const fs::path& directory) {
  HelperPaths paths;
  paths.bundle = directory / (helper.name + " " + helper.tag + ".app");
  paths.executable = paths.bundle / "Contents" / "MacOS" / helper.name;
  paths.info_plist = paths.bundle / "Contents" / "Info.plist";
  paths.source = directory / (helper.file_stem + "-" + helper.tag + ".swift");
  paths.entitlements = directory / (helper.file_stem + "-" + helper.tag + ".entitlements");
  return paths;
}

std::string helper_info_plist(const HelperDefinition& helper) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"CFBundleIdentifier", plist_string(helper.bundle_id)},
      {"CFBundleExecutable", plist_string(helper.name)},
      {"CFBundleName", plist_string(helper.name)},
      {"CFBundlePackageType", plist_string("APPL")},
      {"CFBundleShortVersionString", plist_string("0.9.0")},
      {"CFBundleVersion", plist_string("1")},
  };
  for (const std::string& key : helper.usage_keys) entries.emplace_back(key, plist_string(helper.usage_text));
  return plist_text(entries);
}

std::string helper_entitlements(const HelperDefinition& helper) {
  if (helper.entitlement.empty()) return plist_text({});
  return plist_text({{helper.entitlement, "<true/>"}});
}

fs::path temporary_directory() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr) return fs::path(tmp);
#ifdef _CS_DARWIN_USER_TEMP_DIR
  char buffer[1024];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return fs::path(buffer);
#endif
  return fs::path("/tmp");
}

std::map<std::string, std::string> compiler_environment() {
  const fs::path tmp = temporary_directory();
  return {{"SWIFT_MODULE_CACHE_PATH", (tmp / "kiv-swift-module-cache").string()},
          {"CLANG_MODULE_CACHE_PATH", (tmp / "kiv-clang-module-cache").string()}};
}

std::optional<fs::path> swiftc_path() { return macos_program("swiftc"); }
std::optional<fs::path> codesign_path() { return macos_program("codesign"); }
std::optional<fs::path> swift_path() { return macos_program("swift"); }

bool native_helpers_supported() { return swiftc_path().has_value(); }

IntegrationResult<fs::path> helper_directory() {
  fs::path dir;
  if (const char* setting = std::getenv("KIV_NATIVE_HELPER_DIR"); setting != nullptr) {
    dir = setting;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    dir = fs::path(home) / "Library" / "Application Support" / "KIV" / "NativeHelpers";
  } else {
    dir = temporary_directory() / ("kiv-native-helpers-" + std::to_string(::geteuid()));
  }
  if (!dir.empty()) {
    // A file in the way is named by the check below.
    std::error_code ec;
    kiv::base::create_private_directories(dir, ec);
    if (ec && ec != std::errc::not_a_directory) return helper_error("helper cache: " + os_error_text(ec.value()));
  }
  if (auto refused = check_directory(dir)) return *refused;
  return dir;
}

IntegrationResult<std::monostate> codesign_helper(const HelperDefinition& helper, const fs::path& bundle,
                                                  const fs::path& entitlements,
                                                  const kiv::base::CancellationToken* cancel) {
  IntegrationResult<kiv::base::ProcessResult> run =
      run_tool("codesign", codesign_path(),
               {"--force", "--sign", "-", "--entitlements", entitlements.string(), bundle.string()}, cancel);
  if (!run) return run.error();
  if (!run.value().success()) {
    return helper_error(helper.word + " helper codesign failed with status " +
                exit_status_text(run.value().exit_code, run.value().signal));
  }
  return std::monostate{};
}

IntegrationResult<std::monostate> codesign_native_helper(const fs::path& bundle, const fs::path& entitlements) {
  return codesign_helper(contacts_helper(), bundle, entitlements);
}

IntegrationResult<std::monostate> codesign_eventkit_helper(const fs::path& bundle, const fs::path& entitlements) {
  return codesign_helper(eventkit_helper(), bundle, entitlements);
}

IntegrationResult<fs::path> ensure_helper(const HelperDefinition& helper, const kiv::base::CancellationToken* cancel) {
  IntegrationResult<fs::path> dir = helper_directory();
  if (!dir) return dir.error();
  const HelperPaths final_paths = helper_paths(helper, dir.value());
  struct stat st {};
  if (::stat(final_paths.executable.c_str(), &st) == 0) return final_paths.executable;

  // Everything is built in a private directory beside the cache and renamed in when complete.
  std::string templ = ((dir.value().empty() ? fs::path(".") : dir.value()) / ".build-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return helper_error("helper cache: " + os_error_text(errno));
  BuildDirectory build{fs::path(templ)};
  const HelperPaths paths = helper_paths(helper, build.path);

  std::error_code ec;
  fs::create_directories(paths.executable.parent_path(), ec);
  if (ec) return helper_error("helper cache: " + os_error_text(ec.value()));
  const auto write = [&](const fs::path& path, std::string_view text, const char* what) -> std::optional<IntegrationError> {
    try {
      kiv::base::write_file_atomic(path, text, {.mode = 0644});
    } catch (const kiv::base::FileError& e) {
      return helper_error(helper.word + " helper " + what + ": " + file_error_text(e));
    }
    return std::nullopt;
  };
  if (auto e = write(paths.source, helper.source, "source")) return *e;
  if (auto e = write(paths.info_plist, helper_info_plist(helper), "plist")) return *e;
  if (auto e = write(paths.entitlements, helper_entitlements(helper), "entitlements")) return *e;

  IntegrationResult<kiv::base::ProcessResult> compiled =
      run_tool("swiftc", swiftc_path(),
               {paths.source.string(), "-o", paths.executable.string(), "-Xlinker", "-sectcreate", "-Xlinker",
                "__TEXT", "-Xlinker", "__info_plist", "-Xlinker", paths.info_plist.string()},
               cancel);
  if (!compiled) return compiled.error();
  if (!compiled.value().success()) {
    return helper_error(helper.word + " helper compile failed with status " +
                exit_status_text(compiled.value().exit_code, compiled.value().signal));
  }
  IntegrationResult<std::monostate> signed_bundle = codesign_helper(helper, paths.bundle, paths.entitlements, cancel);
  if (!signed_bundle) return signed_bundle.error();

  for (const auto& [from, to] : {std::pair{paths.source, final_paths.source},
                                 std::pair{paths.entitlements, final_paths.entitlements}}) {
    if (::rename(from.c_str(), to.c_str()) != 0) return helper_error("helper cache: " + os_error_text(errno));
  }
  if (::rename(paths.bundle.c_str(), final_paths.bundle.c_str()) != 0) {
    const int error = errno;
    // Another builder's complete bundle is already in place: use it.
    if ((error != EEXIST && error != ENOTEMPTY) || ::stat(final_paths.executable.c_str(), &st) != 0) {
      return helper_error("helper cache: " + os_error_text(error));
    }
  }
  return final_paths.executable;
}

IntegrationResult<fs::path> ensure_native_helper() { return ensure_helper(contacts_helper()); }
IntegrationResult<fs::path> ensure_eventkit_helper() { return ensure_helper(eventkit_helper()); }

IntegrationResult<std::string> run_helper(const HelperDefinition& helper, const std::vector<std::string>& args,
                                          const kiv::base::CancellationToken* cancel, std::optional<std::string> input) {
  IntegrationResult<fs::path> executable = ensure_helper(helper, cancel);
  if (!executable) return executable.error();
  kiv::base::ProcessSpec spec;
  spec.program = executable.value().string();
  spec.args = args;
  spec.env = compiler_environment();
  spec.stdin_mode = kiv::base::Stdio::null;
  spec.stdin_data = std::move(input);
  std::optional<kiv::base::ProcessResult> run;
  try {
    run = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return helper_error("swift: " + process_error_text(e));
  }
  if (!run) return helper_error(helper.word + " helper cancelled");
  kiv::base::ProcessResult& result = *run;
  if (!result.success()) {
    const std::string errors = kiv::base::utf8::lossy(result.stderr_data);
    return helper_error(helper.word + " swift failed: " +
                kiv::base::utf8::excerpt(kiv::base::utf8::trim_white_space(errors)));
  }
  return std::move(result.stdout_data);
}

}  // namespace kiv::integrations
