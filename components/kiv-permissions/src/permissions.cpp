/*
 * Answers permission questions from constant tables and a few live checks. Enumerator values serve
 * as indexes into the text and name tables, so the enums and those tables have to keep the same
 * order. Explaining takes two steps: a probe yields the status, then the status selects either a
 * fixed text or the domain's own row. Platform differences rest on one constant and the
 * preprocessor blocks, and the rest of the control flow is shared.
 */
#include "kiv/permissions/permissions.hpp"

#include "kiv/base/program.hpp"

#ifdef __APPLE__
#include <ApplicationServices/ApplicationServices.h>
#endif

namespace kiv::permissions {

namespace {

// A new domain has to be added here as well as to the enum and the text table, and the 10 raised
// along with the declaration in the header. A shorter list would still compile and fill its tail
// with value 0, which is browser. Parsing walks this list, so a domain missing here cannot be
// parsed.
constexpr std::array<PermissionDomain, 10> kDomains = {
    PermissionDomain::browser,        PermissionDomain::contacts,   PermissionDomain::calendar,
    PermissionDomain::mail,           PermissionDomain::accessibility, PermissionDomain::screen_capture,
    PermissionDomain::automation,     PermissionDomain::camera,     PermissionDomain::microphone,
    PermissionDomain::health_read,
};

// The views refer to string literals, so names can be handed out without copying and stay valid
// for the whole run.
struct DomainTexts {
  std::string_view name;
  std::string_view message;  // for denied, not_determined and restricted
  std::string_view fix;
  // Starts the sentence that explain_permission builds off macOS. The browser and mail values
  // never reach it: browser is never not_applicable, and mail is excluded there.
  std::string_view facility;  // what the permission is called in the system's settings
};

// Indexed by the domain's value.
constexpr DomainTexts kDomainTexts[] = {
    {"browser", "Browser automation depends on a Chrome/Chromium binary being installed and launchable.",
     "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH.", "Browser"},
    {"contacts", "macOS Contacts permission is required.",
     "System Settings \u2192 Privacy & Security \u2192 Contacts \u2192 enable access for the calling binary.",
     "Contacts"},
    {"calendar", "macOS Calendar permission is required.",
     "System Settings \u2192 Privacy & Security \u2192 Calendar \u2192 enable access.", "Calendar"},
    // Mail is never explained by domain: its status is always not_applicable.
    {"mail", "", "", "Mail"},
    {"accessibility",
     "macOS Accessibility permission is required to synthesize input or read AX trees of other processes.",
     "System Settings \u2192 Privacy & Security \u2192 Accessibility \u2192 enable access.", "Accessibility"},
    {"screen_capture",
     "macOS Screen Recording permission is required to capture pixels. Heads up: after granting, the host process "
     "must relaunch before ScreenCaptureKit actually returns non-black frames.",
     "System Settings \u2192 Privacy & Security \u2192 Screen Recording \u2192 enable access, then quit and relaunch "
     "the app.",
     "Screen Recording"},
    {"automation",
     "macOS Automation permission is per (caller, target app) pair. Supply the target bundle ID via "
     "Context::with_target when preflighting; otherwise you cannot tell whether your caller is authorized for the "
     "specific app it is about to control, and users will loop on prompts across multiple targets.",
     "System Settings \u2192 Privacy & Security \u2192 Automation \u2192 enable the specific target apps. A fresh "
     "target triggers a new prompt; the user must approve each.",
     "Automation"},
    {"camera", "macOS Camera permission is required.",
     "System Settings \u2192 Privacy & Security \u2192 Camera \u2192 enable access.", "Camera"},
    {"microphone", "macOS Microphone permission is required.",
     "System Settings \u2192 Privacy & Security \u2192 Microphone \u2192 enable access.", "Microphone"},
    {"health_read",
     "macOS HealthKit read access requires the app to request per-data-type authorization (sleep, workouts, HRV, "
     "etc.) and ship the com.apple.developer.healthkit entitlement in signed builds.",
     "From your app, call the HealthKit authorization API for each data type you need; the user chooses which to "
     "grant. Watch for partial grants \u2014 TCC doesn't block individual types, but reads return empty for the "
     "declined ones.",
     "HealthKit read access"},
};

// Indexed by the status's value: restricted is the fourth enumerator, value 3, and finds the
// fourth name. Needs one name per enumerator, in enum order.
constexpr std::string_view kStatusNames[] = {
    "granted", "denied", "not_determined", "restricted", "not_applicable", "restart_required", "signature_changed",
};

// The cast is the whole lookup, without a bounds check: camera has value 7 and takes the eighth
// row. The argument must be one of the named enumerators.
const DomainTexts& texts(PermissionDomain domain) { return kDomainTexts[static_cast<int>(domain)]; }

#ifdef __APPLE__
constexpr bool kMacOs = true;

// A false answer does not tell a refusal from a question never put to the user, so both are
// reported as not_determined.
PermissionStatus granted_or_not_determined(bool granted) {
  return granted ? PermissionStatus::granted : PermissionStatus::not_determined;
}
#else
constexpr bool kMacOs = false;
#endif

}  // namespace

std::string_view permission_domain_name(PermissionDomain domain) { return texts(domain).name; }

std::string_view permission_status_name(PermissionStatus status) { return kStatusNames[static_cast<int>(status)]; }

// Inverse of permission_domain_name. The first match wins, which is unambiguous as long as the
// names differ. An empty name matches no row and gives nullopt.
std::optional<PermissionDomain> parse_permission_domain(std::string_view name) {
  for (PermissionDomain domain : kDomains) {
    if (texts(domain).name == name) return domain;
  }
  return std::nullopt;
}

const std::array<PermissionDomain, 10>& all_permission_domains() { return kDomains; }

// Anything other than unavailable gets the backend prefix, so a third kind would need its own
// branch here.
std::string PermissionError::text() const {
  return (kind_ == Kind::unavailable ? "permission subsystem unavailable: " : "backend error: ") + detail_;
}

PermissionResult<PermissionStatus> probe_permission_status(PermissionDomain domain) {
  switch (domain) {
    case PermissionDomain::browser:
      // Only whether a browser was found matters; the result itself is dropped. The denied status
      // leads explain_permission to the install advice in the browser row.
      return base::find_chromium_browser() ? PermissionStatus::granted : PermissionStatus::denied;
    case PermissionDomain::mail:
      return PermissionStatus::not_applicable;
    default:
      break;
  }
  // Has to follow the switch: placed before it, a browser found off macOS would be reported as
  // not_applicable.
  if (!kMacOs) return PermissionStatus::not_applicable;
#ifdef __APPLE__
  // Both calls only read the current state. Their counterparts that request access can put up a
  // system prompt, which a probe must not do.
  if (domain == PermissionDomain::accessibility) return granted_or_not_determined(AXIsProcessTrusted());
  if (domain == PermissionDomain::screen_capture) return granted_or_not_determined(CGPreflightScreenCaptureAccess());
#endif
  return PermissionStatus::not_determined;
}

// Depends on its two arguments alone and probes nothing, so it can also explain statuses the probe
// does not return, such as restart_required. The switch has no default: a status added without a
// case would come out with an empty message.
PermissionExplanation permission_explanation(PermissionDomain domain, PermissionStatus status) {
  // The fix starts absent, and the branches that leave it so are those where the user has nothing
  // to do.
  PermissionExplanation out{domain, status, {}, std::nullopt};
  switch (status) {
    case PermissionStatus::granted:
      out.message = "Granted.";
      break;
    case PermissionStatus::not_applicable:
      out.message = "Not applicable on macOS.";
      break;
    case PermissionStatus::restart_required:
      out.message =
          "Access was granted, but the running process must be relaunched before the capability takes effect. macOS "
          "ScreenCaptureKit in particular will return black frames until the host process restarts.";
      out.fix = "Quit and relaunch the app holding this KivRuntime.";
      break;
    case PermissionStatus::signature_changed:
      out.message =
          "The binary signature changed since this permission was granted. macOS TCC treats the new signature as a "
          "different app but does not reset the grant to NotDetermined, so a plain request() will not reprompt the "
          "user.";
      out.fix =
          "Clear the stale grant with tccutil (e.g. `tccutil reset Accessibility com.your.bundle.id`) or toggle the "
          "entry in System Settings \u2192 Privacy & Security, then retry.";
      break;
    case PermissionStatus::denied:
    case PermissionStatus::not_determined:
    case PermissionStatus::restricted:
      out.message = std::string(texts(domain).message);
      out.fix = std::string(texts(domain).fix);
      break;
  }
  return out;
}

PermissionResult<PermissionExplanation> explain_permission(PermissionDomain domain,
                                                           std::optional<std::string_view> /*target_bundle_id*/) {
  PermissionResult<PermissionStatus> status = probe_permission_status(domain);
  // Carries the error over into the other result type, and must come before value() is read below.
  if (!status) return status.error();
  // Replaces the general macOS wording with a sentence made from the facility: camera gives
  // "Camera is a macOS privacy permission; ...". Mail is left out so that it keeps the general
  // text on every platform.
  if (!kMacOs && status.value() == PermissionStatus::not_applicable && domain != PermissionDomain::mail) {
    return PermissionExplanation{
        domain, status.value(),
        std::string(texts(domain).facility) +
            " is a macOS privacy permission; it does not exist on Linux, so there is nothing to grant.",
        std::nullopt};
  }
  return permission_explanation(domain, status.value());
}

}  // namespace kiv::permissions
