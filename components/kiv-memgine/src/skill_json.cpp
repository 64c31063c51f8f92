// JSON forms of the skill records.
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/memgine/skill.hpp"

namespace kiv::memgine {

// Both fields are plain, with no fallback chained on, unlike the optional parts of SkillTrigger
// below.
KIV_JSON_DEFINE(StructuredTrigger, "StructuredTrigger",
                field("kind", &StructuredTrigger::kind),
                field("signature", &StructuredTrigger::signature));

// A trigger may give just some of its parts, since each field has a default. An empty structured
// part is left out on writing instead of appearing as null.
KIV_JSON_DEFINE(SkillTrigger, "SkillTrigger",
                field("persona", &SkillTrigger::persona).or_default(),
                field("url_pattern", &SkillTrigger::url_pattern).or_default(),
                field("task_keywords", &SkillTrigger::task_keywords).or_default(),
                field("structured", &SkillTrigger::structured).or_default().skip_if_none());

// These strings are stored inside the content of skill nodes, so changing one makes stored skills
// with that status unreadable.
KIV_JSON_DEFINE_ENUM(SkillStatus, "SkillStatus", {SkillStatus::active, "active"},
                     {SkillStatus::provisional, "provisional"});

namespace {

// RFC 3339, relaxed as the timestamp reader is, and also ending in the letters UTC in any case.
void read_last_used(json::Reader& r, std::optional<json::Timestamp>& v) {
  if (r.read_null()) {
    v.reset();
    return;
  }
  std::string text = r.read_string("a string");
  if (text.size() >= 3) {
    // Upper-casing works on a copy of the last three bytes, so the rest of the text reaches the
    // parser unchanged. For example, an ending of 10:00:00utc becomes 10:00:00Z.
    std::string tail = text.substr(text.size() - 3);
    for (char& c : tail) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (tail == "UTC") text.replace(text.size() - 3, 3, "Z");
  }
  try {
    v = json::parse_rfc3339(text);
  } catch (const json::Error& e) {
    // The parser knows nothing of the reader, so its message is raised again through the reader
    // that holds the input.
    r.fail(e.message());
  }
}

void write_last_used(json::Writer& w, const std::optional<json::Timestamp>& v) {
  if (v) w.string(json::format_rfc3339(*v));
  else w.null_value();
}

}  // namespace

// The four fields without a default have to be in every stats object, while the others are left
// out when empty. The last use goes through the two functions above, which accept more on reading
// than they write.
KIV_JSON_DEFINE(SkillStats, "SkillStats",
                field("success_count", &SkillStats::success_count),
                field("fail_count", &SkillStats::fail_count),
                field("degraded", &SkillStats::degraded),
                field("broken_for_repair", &SkillStats::broken_for_repair),
                field("completion_rate", &SkillStats::completion_rate).or_default().skip_if_none(),
                field("complaint_count", &SkillStats::complaint_count).or_default().skip_if_none(),
                field("last_used_at", &SkillStats::last_used_at).or_default().skip_if_none().with(&read_last_used, &write_last_used));

// This is the form kept as the content of skill nodes. A record without a version reads as version
// 1 and one without a status as active, so a challenger must have its provisional status written
// out.
KIV_JSON_DEFINE(SkillMeta, "SkillMeta",
                field("name", &SkillMeta::name),
                field("code", &SkillMeta::code),
                field("platform", &SkillMeta::platform),
                field("description", &SkillMeta::description),
                field("trigger", &SkillMeta::trigger),
                field("scope", &SkillMeta::scope).or_default(),
                field("when_to_apply", &SkillMeta::when_to_apply).or_default(),
                field("stats", &SkillMeta::stats).or_default(),
                field("version", &SkillMeta::version).default_value(std::uint64_t{1}),
                field("tenant_id", &SkillMeta::tenant_id).or_default(),
                field("status", &SkillMeta::status).default_value(SkillStatus::active),
                field("incumbent", &SkillMeta::incumbent).or_default().skip_if_none(),
                field("deployment_tier", &SkillMeta::deployment_tier).or_default().skip_if_none());

// Stricter than SkillMeta: scope and when_to_apply have no default here, and just the code may be
// absent.
KIV_JSON_DEFINE(DistilledSkill, "DistilledSkill",
                field("name", &DistilledSkill::name),
                field("description", &DistilledSkill::description),
                field("when_to_apply", &DistilledSkill::when_to_apply),
                field("scope", &DistilledSkill::scope),
                field("source", &DistilledSkill::source),
                field("domain", &DistilledSkill::domain),
                field("trigger", &DistilledSkill::trigger),
                field("code", &DistilledSkill::code).or_default());

namespace {

// Shared by the string form and the object form, so both report an unknown name with the same list
// of choices.
json::ErrorDetail unknown_scope(std::string_view name) { return json::unknown_variant_error(name, {"global", "domain"}); }

}  // namespace

// "global", {"global": null} or {"domain": name}.
void kiv_json_read(json::Reader& r, SkillScope& scope) {
  if (r.peek() == json::Reader::Kind::string) {
    std::string name = r.read_string("variant identifier");
    if (name == "global") {
      scope = SkillScope::global();
      return;
    }
    // The name is known here but its value is missing, so the error speaks of the wrong form
    // rather than of an unknown variant.
    if (name == "domain") r.fail(json::described_invalid_type_error("unit variant", "newtype variant"));
    r.fail(unknown_scope(name));
  }
  if (r.peek() != json::Reader::Kind::object) r.fail_invalid_type("enum SkillScope");
  r.begin_object("enum SkillScope");
  std::string key;
  if (!r.next_key(key)) r.fail("expected value");
  // Filled apart from the caller's scope, which is replaced only once the whole object has been
  // accepted. The global branch leaves it as constructed, so a default SkillScope has to mean
  // global.
  SkillScope read;
  if (key == "global") {
    if (!r.read_null()) r.fail_invalid_type("unit");
  } else if (key == "domain") {
    read.domain = r.read_string("a string");
  } else {
    r.fail(unknown_scope(key));
  }
  // Exactly one key is allowed, so an object holding both domain and global fails here.
  if (r.next_key(key)) r.fail("expected value");
  scope = std::move(read);
}

// Global is written in the short string form only; the object form with null is accepted on
// reading but never produced.
void kiv_json_write(json::Writer& w, const SkillScope& scope) {
  if (scope.is_global()) {
    w.string("global");
    return;
  }
  w.begin_object();
  w.key("domain");
  w.string(*scope.domain);
  w.end_object();
}

std::string skill_meta_to_json(const SkillMeta& meta) {
  std::string out;
  out.reserve(128);
  json::write(out, meta);
  return out;
}

// Text that does not fit raises json::Error, which read_skill in skills.cpp turns into an empty
// result.
SkillMeta skill_meta_from_json(std::string_view text) { return json::read<SkillMeta>(text); }

std::vector<DistilledSkill> distilled_skills_from_json(std::string_view text) {
  return json::read<std::vector<DistilledSkill>>(text);
}

}  // namespace kiv::memgine
