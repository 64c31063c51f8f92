// Record descriptions of the Shortcuts and notification records.
#include "kiv/automation/records.hpp"

#include "kiv/json/record.hpp"

namespace kiv::automation {

KIV_JSON_DEFINE(ListShortcutsArgs, "ListShortcutsArgs",
                field("folder", &ListShortcutsArgs::folder).or_default(),
                field("with_identifiers", &ListShortcutsArgs::with_identifiers).or_default());

KIV_JSON_DEFINE(RunShortcutArgs, "RunShortcutArgs",
                field("name_or_id", &RunShortcutArgs::name_or_id),
                field("input", &RunShortcutArgs::input).or_default(),
                field("output_type", &RunShortcutArgs::output_type).or_default(),
                field("timeout_ms", &RunShortcutArgs::timeout_ms).or_default());

KIV_JSON_DEFINE(LocalNotificationArgs, "LocalNotificationArgs",
                field("title", &LocalNotificationArgs::title),
                field("body", &LocalNotificationArgs::body),
                field("subtitle", &LocalNotificationArgs::subtitle).or_default(),
                field("sound", &LocalNotificationArgs::sound).or_default());

KIV_JSON_DEFINE(NotificationResult, "NotificationResult",
                field("delivered", &NotificationResult::delivered),
                field("platform", &NotificationResult::platform),
                field("backend", &NotificationResult::backend));

}  // namespace kiv::automation
