// Permission status: whether the running process may use a protected facility of the system
// (the privacy permissions of macOS), and what the user must do when it may not.
//
// Ten domains, in this order (`all_permission_domains`): browser, contacts, calendar, mail,
// accessibility, screen_capture, automation, camera, microphone, health_read. Names are matched
// exactly, letter case included. Statuses: granted, denied, not_determined, restricted,
// not_applicable, restart_required (granted, but the process must be relaunched first),
// signature_changed (the grant belongs to an earlier code signature of the binary).
//
// `probe_permission_status` never asks the user and never changes a grant:
// - "browser": "granted" when `base::find_chromium_browser` finds a browser, else "denied";
// - "mail": always "not_applicable";
// - macOS: "accessibility" asks AXIsProcessTrusted and "screen_capture" the screen-capture
//   preflight ("granted" on true, else "not_determined"); the other six domains are always
//   "not_determined", whatever the real grant;
// - other platforms: every domain but "browser" is "not_applicable": the rest are macOS privacy
//   permissions, which do not exist there.
//
// `explain_permission` probes, then picks the message and the fix (the remedy, none for
// "granted" and "not_applicable") by the status, and for "denied", "not_determined" and
// "restricted" by the domain (`permission_explanation`). On other platforms a "not_applicable"
// domain other than "mail" is explained as a macOS permission that does not exist there.
// The target bundle identifier is accepted and not consulted.
//
// `PermissionError` belongs to the result type only: no probe fails today.
//
// No state, no locks: every call looks at the file system and the environment afresh, from any
// thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/base/expected.hpp"

namespace kiv::permissions {

enum class PermissionDomain {
  browser,
  contacts,
  calendar,
  mail,
  accessibility,
  screen_capture,
  automation,
  camera,
  microphone,
  health_read,
};

enum class PermissionStatus {
  granted,
  denied,
  not_determined,
  restricted,
  not_applicable,
  restart_required,
  signature_changed,
};

std::string_view permission_domain_name(PermissionDomain domain);
std::string_view permission_status_name(PermissionStatus status);
// The domain named exactly `name` (no trimming, no case folding).
std::optional<PermissionDomain> parse_permission_domain(std::string_view name);

// The ten domains in enumeration order.
const std::array<PermissionDomain, 10>& all_permission_domains();

struct PermissionExplanation {
  PermissionDomain domain;
  PermissionStatus status;
  std::string message;
  std::optional<std::string> fix;
};

class PermissionError {
 public:
  enum class Kind { unavailable, backend };
  static PermissionError unavailable(std::string detail) { return {Kind::unavailable, std::move(detail)}; }
  static PermissionError backend(std::string detail) { return {Kind::backend, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "permission subsystem unavailable: {}" or "backend error: {}".
  std::string text() const;

 private:
  PermissionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using PermissionResult = base::Expected<T, PermissionError>;

PermissionResult<PermissionStatus> probe_permission_status(PermissionDomain domain);

PermissionResult<PermissionExplanation> explain_permission(PermissionDomain domain,
                                                           std::optional<std::string_view> target_bundle_id);

// The macOS texts for a domain in a status (the tables behind `explain_permission`).
PermissionExplanation permission_explanation(PermissionDomain domain, PermissionStatus status);

}  // namespace kiv::permissions
