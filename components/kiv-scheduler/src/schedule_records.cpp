// Codecs of the schedule graph and command schedule request records.
#include "kiv/json/record.hpp"
#include "kiv/scheduler/schedule_graph.hpp"
#include "kiv/scheduler/schedule_request.hpp"

namespace kiv::scheduler {

KIV_JSON_DEFINE(ScheduleUnit, "ScheduleUnit",
                field("id", &ScheduleUnit::id),
                field("duration", &ScheduleUnit::duration).or_default(),
                field("depends_on", &ScheduleUnit::depends_on).or_default());

KIV_JSON_DEFINE(ScheduleGraph, "ScheduleGraph",
                field("units", &ScheduleGraph::units).or_default());

// Both members admit absence in the object form, yet the array form must
// carry both.
KIV_JSON_DEFINE(Cadence, "Cadence",
                field("interval_secs", &Cadence::interval_secs),
                field("cron", &Cadence::cron));

KIV_JSON_DEFINE(ScheduleReq, "ScheduleReq",
                field("name", &ScheduleReq::name),
                field("program", &ScheduleReq::program),
                field("args", &ScheduleReq::args).or_default(),
                field("cadence", &ScheduleReq::cadence),
                field("durable", &ScheduleReq::durable).default_value(true),
                field("working_dir", &ScheduleReq::working_dir).or_default(),
                field("env", &ScheduleReq::env).or_default(),
                field("timeout_secs", &ScheduleReq::timeout_secs).or_default());

}  // namespace kiv::scheduler
