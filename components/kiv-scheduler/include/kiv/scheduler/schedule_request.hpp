// ScheduleReq: a request to run a command on a cadence, and its Cadence, with
// their JSON decoding.
//
// `name`, `program` and `cadence` are required; `durable` defaults to true.
// A Cadence may hold both members or neither when read: the scheduling entry
// decides which combinations it accepts. JSON null is accepted only by the
// optional members. Unknown members are skipped, duplicates fail, and both
// records also read from a JSON array of their members in order (a ScheduleReq
// needs its first four, a Cadence both, null allowed).
//
// Plain values; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::scheduler {

struct Cadence {
  std::optional<std::uint64_t> interval_secs;
  std::optional<std::string> cron;

  bool operator==(const Cadence&) const = default;
};

struct ScheduleReq {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  Cadence cadence;
  bool durable = true;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env;  // a key given twice keeps its last value
  std::optional<std::uint64_t> timeout_secs;

  bool operator==(const ScheduleReq&) const = default;
};

KIV_JSON_DECLARE(Cadence);
KIV_JSON_DECLARE(ScheduleReq);

}  // namespace kiv::scheduler
