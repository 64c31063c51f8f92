#include "kiv/permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::permissions {
namespace permissions_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using Domain = PermissionDomain;
using Status = PermissionStatus;

// Spelled out instead of being built from the library's table, so that a renamed or reordered row
// makes the comparison fail.
const std::vector<std::string> kDomainNames = {"browser",        "contacts",   "calendar", "mail",
                                               "accessibility",  "screen_capture", "automation", "camera",
                                               "microphone",     "health_read"};

TEST(PermissionNames, DomainsInOrderAndExactMatching) {
  std::vector<std::string> names;
  for (Domain d : all_permission_domains()) {
    names.emplace_back(permission_domain_name(d));
    // The round trip also catches a duplicated name: parsing returns the first match, so the
    // second domain with that name would come back as the first.
    EXPECT_EQ(parse_permission_domain(permission_domain_name(d)), d);
  }
  // One comparison covers the spelling, the order and the count.
  EXPECT_EQ(names, kDomainNames);
  // The list above compares text only; these two lines tie its ends to the enumerators themselves.
  EXPECT_EQ(all_permission_domains().front(), Domain::browser);
  EXPECT_EQ(all_permission_domains().back(), Domain::health_read);

  // Near misses, one for each kind of leniency the parser must not have: other letter case, a
  // space before or after, nothing at all, a hyphen for the underscore, and a mere prefix of
  // "screen_capture".
  for (std::string_view refused : {"Camera", "CALENDAR", " mail", "mail ", "", "health-read", "screen"}) {
    EXPECT_EQ(parse_permission_domain(refused), std::nullopt) << refused;
  }
}

TEST(PermissionNames, Statuses) {
  const std::vector<std::pair<Status, std::string_view>> cases = {
      {Status::granted, "granted"},
      {Status::denied, "denied"},
      {Status::not_determined, "not_determined"},
      {Status::restricted, "restricted"},
      {Status::not_applicable, "not_applicable"},
      {Status::restart_required, "restart_required"},
      {Status::signature_changed, "signature_changed"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(permission_status_name(status), name);
}

// Runs four statuses over ten domains, 40 explanations, and expects the same text for every domain
// within a status.
TEST(PermissionExplanations, StatusTextsDoNotDependOnTheDomain) {
  struct Case {
    Status status;
    std::string message;
    // An absent fix differs from an empty one: nullopt states that there is no remedy to show.
    std::optional<std::string> fix;
  };
  const std::vector<Case> cases = {
      {Status::granted, "Granted.", std::nullopt},
      {Status::not_applicable, "Not applicable on macOS.", std::nullopt},
      {Status::restart_required,
       "Access was granted, but the running process must be relaunched before the capability takes effect. macOS "
       "ScreenCaptureKit in particular will return black frames until the host process restarts.",
       "Quit and relaunch the app holding this KivRuntime."},
      {Status::signature_changed,
       "The binary signature changed since this permission was granted. macOS TCC treats the new signature as a "
       "different app but does not reset the grant to NotDetermined, so a plain request() will not reprompt the "
       "user.",
       "Clear the stale grant with tccutil (e.g. `tccutil reset Accessibility com.your.bundle.id`) or toggle the "
       "entry in System Settings \u2192 Privacy & Security, then retry."},
  };
  for (const Case& c : cases) {
    // Mail can take part here because these four statuses never read the domain's row.
    for (Domain d : all_permission_domains()) {
      const PermissionExplanation e = permission_explanation(d, c.status);
      EXPECT_EQ(e.domain, d);
      EXPECT_EQ(e.status, c.status);
      // The streamed name tells which turn of the loop failed.
      EXPECT_EQ(e.message, c.message) << permission_domain_name(d);
      EXPECT_EQ(e.fix, c.fix) << permission_domain_name(d);
    }
  }
}

// Covers nine domains in three statuses, 27 explanations. Mail is left out because its row holds
// no texts.
TEST(PermissionExplanations, DomainTextsForTheStatusesThatNeedAction) {
  struct Case {
    Domain domain;
    std::string message;
    // A plain string, since each of these domains has a remedy. Compared with the optional in the
    // explanation, it also fails when that optional is empty.
    std::string fix;
  };
  const std::vector<Case> cases = {
      {Domain::browser, "Browser automation depends on a Chrome/Chromium binary being installed and launchable.",
       "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH."},
      {Domain::contacts, "macOS Contacts permission is required.",
       "System Settings \u2192 Privacy & Security \u2192 Contacts \u2192 enable access for the calling binary."},
      {Domain::calendar, "macOS Calendar permission is required.",
       "System Settings \u2192 Privacy & Security \u2192 Calendar \u2192 enable access."},
      {Domain::accessibility,
       "macOS Accessibility permission is required to synthesize input or read AX trees of other processes.",
       "System Settings \u2192 Privacy & Security \u2192 Accessibility \u2192 enable access."},
      {Domain::screen_capture,
       "macOS Screen Recording permission is required to capture pixels. Heads up: after granting, the host process "
       "must relaunch before ScreenCaptureKit actually returns non-black frames.",
       "System Settings \u2192 Privacy & Security \u2192 Screen Recording \u2192 enable access, then quit and "
       "relaunch the app."},
      {Domain::automation,
       "macOS Automation permission is per (caller, target app) pair. Supply the target bundle ID via "
       "Context::with_target when preflighting; otherwise you cannot tell whether your caller is authorized for the "
       "specific app it is about to control, and users will loop on prompts across multiple targets.",
       "System Settings \u2192 Privacy & Security \u2192 Automation \u2192 enable the specific target apps. A fresh "
       "target triggers a new prompt; the user must approve each."},
      {Domain::camera, "macOS Camera permission is required.",
       "System Settings \u2192 Privacy & Security \u2192 Camera \u2192 enable access."},
      {Domain::microphone, "macOS Microphone permission is required.",
       "System Settings \u2192 Privacy & Security \u2192 Microphone \u2192 enable access."},
      {Domain::health_read,
       "macOS HealthKit read access requires the app to request per-data-type authorization (sleep, workouts, HRV, "
       "etc.) and ship the com.apple.developer.healthkit entitlement in signed builds.",
       "From your app, call the HealthKit authorization API for each data type you need; the user chooses which to "
       "grant. Watch for partial grants \u2014 TCC doesn't block individual types, but reads return empty for the "
       "declined ones."},
  };
  for (const Case& c : cases) {
    // The three statuses share one branch, so the row's text must come back unchanged for each,
    // with only the status field differing.
    for (Status status : {Status::denied, Status::not_determined, Status::restricted}) {
      const PermissionExplanation e = permission_explanation(c.domain, status);
      EXPECT_EQ(e.status, status);
      EXPECT_EQ(e.message, c.message) << permission_domain_name(c.domain);
      EXPECT_EQ(e.fix, c.fix) << permission_domain_name(c.domain);
    }
  }
}

// Errors are built through the two factories because the constructor is private.
TEST(PermissionErrors, DisplayTexts) {
  EXPECT_EQ(PermissionError::unavailable("no TCC").text(), "permission subsystem unavailable: no TCC");
  EXPECT_EQ(PermissionError::backend("x").text(), "backend error: x");
}

void make_file(const fs::path& path) {
  // An output stream does not create missing directories, so they have to exist before the file is
  // opened.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the content is written out
  // before the mode changes. Mode 0755 then makes the file executable, as an installed program
  // would be.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

// Unwraps the result for the tests below. EXPECT is used because ASSERT returns without a value,
// which a function returning Status cannot do.
Status probe(Domain domain) {
  PermissionResult<Status> status = probe_permission_status(domain);
  EXPECT_TRUE(status.ok());
  return status.value();
}

// Asks for the browser several times in one process under different PATH values. The answer has to
// go from granted to denied, which a result remembered from the first call would not do.
TEST(PermissionProbe, BrowserFollowsTheSearchAtEachCall) {
  ::kiv::testing::TempDir dir;
  make_file(dir.path() / "bin" / "chromium");
  dir.mkdir("empty");
  {
    // The empty directory comes first, so reaching the planted file through PATH means going on
    // past an entry that has no browser.
    ScopedEnv path("PATH", (dir.path() / "empty").string() + ":" + (dir.path() / "bin").string());
    EXPECT_EQ(probe(Domain::browser), Status::granted);
    // A target is passed here and nullopt further down, so both forms of the argument are
    // exercised.
    PermissionResult<PermissionExplanation> e = explain_permission(Domain::browser, "com.example.app");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().status, Status::granted);
    EXPECT_EQ(e.value().message, "Granted.");
    EXPECT_EQ(e.value().fix, std::nullopt);
  }
  // On macOS the application bundles may hold a browser whatever PATH says.
  if (fs::exists("/Applications")) GTEST_SKIP() << "/Applications exists here";
  // Three ways for PATH to offer no browser: a directory without one, no value, and an empty
  // value. Each must end in denied, not in an error.
  for (std::optional<std::string> value : {std::optional<std::string>((dir.path() / "empty").string()),
                                           std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv path("PATH", value);
    EXPECT_EQ(probe(Domain::browser), Status::denied);
    PermissionResult<PermissionExplanation> e = explain_permission(Domain::browser, std::nullopt);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().status, Status::denied);
    // The literal message is pinned by the domain text test, so here it is enough that
    // explain_permission passes on the table's text.
    EXPECT_EQ(e.value().message, permission_explanation(Domain::browser, Status::denied).message);
    EXPECT_EQ(e.value().fix, "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH.");
  }
}

// Stands outside the platform guard because mail gets the same answer everywhere.
TEST(PermissionProbe, MailIsNeverApplicable) {
  EXPECT_EQ(probe(Domain::mail), Status::not_applicable);
  PermissionResult<PermissionExplanation> e = explain_permission(Domain::mail, "com.apple.mail");
  ASSERT_TRUE(e.ok());
  // Off macOS this checks that mail is kept out of the sentence about missing macOS permissions,
  // which the other not_applicable domains receive.
  EXPECT_EQ(e.value().message, "Not applicable on macOS.");
  EXPECT_EQ(e.value().fix, std::nullopt);
}

#ifndef __APPLE__
// Left out on macOS, where these domains are granted or not_determined. The eight cases are the
// ten domains less browser and mail.
TEST(PermissionProbe, TheMacOsPermissionsDoNotApplyHere) {
  const std::vector<std::pair<Domain, std::string>> cases = {
      {Domain::contacts, "Contacts"},
      {Domain::calendar, "Calendar"},
      {Domain::accessibility, "Accessibility"},
      {Domain::screen_capture, "Screen Recording"},
      {Domain::automation, "Automation"},
      {Domain::camera, "Camera"},
      {Domain::microphone, "Microphone"},
      {Domain::health_read, "HealthKit read access"},
  };
  // The facility can differ from the domain's name: screen_capture must produce a message
  // beginning "Screen Recording is a macOS privacy permission".
  for (const auto& [domain, facility] : cases) {
    EXPECT_EQ(probe(domain), Status::not_applicable) << permission_domain_name(domain);
    PermissionResult<PermissionExplanation> e = explain_permission(domain, "com.example.target");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().domain, domain);
    EXPECT_EQ(e.value().status, Status::not_applicable);
    EXPECT_EQ(e.value().message,
              facility + " is a macOS privacy permission; it does not exist on Linux, so there is nothing to grant.");
    EXPECT_EQ(e.value().fix, std::nullopt);
  }
}
#endif

}  // namespace
}  // namespace kiv::permissions
