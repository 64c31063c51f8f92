// Skill library and evolution methods of KivRuntime.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "daemon_bodies.hpp"

namespace kiv::ffi_python::body {

using kiv::json::Value;

// The daemon's number for the new skill; a reply that is not an unsigned integer of 32 bits is
// a shape error.
Output ingest_skill(Self self, Text<"name"> name, Text<"code"> code, Text<"platform"> platform,
                    Text<"persona"> persona, Text<"url_pattern"> url_pattern, Texts<"task_keywords"> task_keywords,
                    Text<"description"> description, OptionalText<"supersedes"> supersedes) {
  // The arguments go in by position and most are plain texts, so two swapped ones would still
  // compile and land under the wrong member. Each text is moved out of its view and must not be
  // read again after this.
  std::string params = proxy::write_params<proxy::SkillIngestParams>(
      std::move(*name), std::move(*code), std::move(*platform), std::move(*persona), std::move(*url_pattern),
      std::move(*task_keywords), std::move(*description), std::move(*supersedes));
  // The raw reply text is taken here, not the finished output of daemon::run as in the other
  // bodies, because the number is checked below before it is returned.
  std::string reply = daemon::call_row<proxy::skill_ingest>(self, std::move(params));
  Value result = daemon::parse(reply, "parse ingest_skill response: {}");
  // A reply of 7 gives 7 and 4294967295 still passes; 4294967296, -1, "7" and null go on to the
  // throw.
  if (result.is_unsigned() && result.raw_u64() <= proxy::kU32Max) return result.raw_u64();
  // The message carries the reply written back as JSON, so the caller sees what came instead of a
  // number.
  throw runtime_error("ingest_skill returned non-numeric: " + kiv::json::to_string(result));
}

// Any failure of the call gives "null".
Output find_skill(Self self, Text<"persona"> persona, Text<"url"> url, Text<"task"> task,
                  OptionalU32<"max_results"> max_results) {
  // The call sits inside the lambda so that or_else can catch what it throws. The lambda moves the
  // captured texts out, so it can run only once; a second run would send emptied strings.
  return daemon::or_else(
      [&] {
        return daemon::run<proxy::skill_find>(self, std::move(*persona), std::move(*url), std::move(*task),
                                              *max_results);
      },
      std::string("null"));
}

// No fallback here, unlike find_skill: a failed report raises, so the caller knows that the
// outcome was not taken.
Output report_outcome(Self self, Text<"skill_name"> skill_name, Text<"outcome"> outcome) {
  return daemon::run<proxy::skill_report>(self, std::move(*skill_name), std::move(*outcome));
}

// Without a domain the params are null; with one (even "") they are {"domain": domain}.
Output list_skills(Self self, OptionalText<"domain"> domain) {
  std::optional<std::string> params;
  // The first dereference gives the optional, the second its string. The test is for presence, not
  // for content, which is why "" still produces an object.
  if (*domain) params = proxy::write_params<proxy::SkillsListParams>(std::move(**domain));
  return daemon::run<proxy::skills_list>(self, std::move(params));
}

Output skill_meta(Self self, Text<"key"> key) { return daemon::run<proxy::skill_meta>(self, std::move(*key)); }

Output repair_skill(Self self, Text<"skill_name"> skill_name) {
  return daemon::run<proxy::skill_repair>(self, std::move(*skill_name));
}

Output export_skill(Self self, Text<"key"> key) { return daemon::run<proxy::skill_export>(self, std::move(*key)); }

Output import_skill(Self self, Text<"markdown"> markdown) {
  return daemon::run<proxy::skill_import>(self, std::move(*markdown));
}

// The events travel as text; this body does not parse them, so malformed JSON is not noticed
// before the call.
Output distill_skills(Self self, Text<"events_json"> events_json) {
  return daemon::run<proxy::skills_distill>(self, std::move(*events_json));
}

Output evolve_skills(Self self, Text<"events_json"> events_json, Text<"domain"> domain) {
  return daemon::run<proxy::skills_evolve>(self, std::move(*events_json), std::move(*domain));
}

Output ingest_distilled_skills(Self self, Text<"skills_json"> skills_json) {
  return daemon::run<proxy::skills_ingest_distilled>(self, std::move(*skills_json));
}

// A missing tenant is handed on as missing, not turned into "", so the two stay distinct up to the
// call.
Output ingest_provisional_skills(Self self, Text<"skills_json"> skills_json, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::skills_ingest_provisional>(self, std::move(*skills_json), std::move(*tenant));
}

// Any failure of the call, a reply of the wrong shape included, gives [].
Output domains_needing_evolution(Self self, OptionalF64<"threshold"> threshold) {
  // An empty list therefore means either that no domain was reported or that the call failed; a
  // caller that must tell them apart cannot do so from the result.
  return daemon::or_else([&] { return daemon::run<proxy::skills_domains_needing_evolution>(self, *threshold); },
                         std::vector<std::string>());
}

}  // namespace kiv::ffi_python::body
