// Argument and result records of the Shortcuts and local-notification entries:
//   ListShortcutsArgs, RunShortcutArgs   read from the `args_json` argument
//   LocalNotificationArgs               read; NotificationResult written
//
// Read from one JSON text: an object (exact names, any order, unknown members
// ignored, duplicates refused, null only for "or null" members) or an array of
// the members in order ("invalid length {position}, expected struct ... with N
// elements" when a required one is missing). Contents are not checked here.
// NotificationResult is written with all three members in order.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/json/codec.hpp"

namespace kiv::automation {

struct ListShortcutsArgs {
  std::optional<std::string> folder;  // "--folder-name"
  bool with_identifiers = false;      // "--show-identifiers"
  bool operator==(const ListShortcutsArgs&) const = default;
};
KIV_JSON_DECLARE(ListShortcutsArgs);

struct RunShortcutArgs {
  std::string name_or_id;
  std::optional<std::string> input;
  std::optional<std::string> output_type;
  std::optional<std::uint64_t> timeout_ms;  // none: no limit
  bool operator==(const RunShortcutArgs&) const = default;
};
KIV_JSON_DECLARE(RunShortcutArgs);

struct LocalNotificationArgs {
  std::string title;
  std::string body;
  std::optional<std::string> subtitle;
  std::optional<std::string> sound;
  bool operator==(const LocalNotificationArgs&) const = default;
};
KIV_JSON_DECLARE(LocalNotificationArgs);

struct NotificationResult {
  bool delivered = true;
  std::string platform = "macos";
  std::string backend = "user-notification-apple-event";
  bool operator==(const NotificationResult&) const = default;
};
KIV_JSON_DECLARE(NotificationResult);

}  // namespace kiv::automation
