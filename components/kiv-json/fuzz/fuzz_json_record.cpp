// Fuzz target: the record reader (object and array forms, enumerations, a
// tagged union, a flattened record) on arbitrary bytes, from text and from a
// parsed value; whatever reads must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/json/timestamp.hpp"

namespace fuzz {

enum class Mode { fast, slow, other_mode };
struct Step {
  std::string tool;
  std::uint32_t retries = 0;
  std::optional<std::int64_t> delta;
  double weight = 1.0;
};
struct Wait {
  std::uint64_t ms = 0;
};
// Has no members, so inside the union its tag is the whole content.
struct Stop {};
using Op = std::variant<Step, Wait, Stop>;
struct Status {
  bool available = false;
  std::optional<std::string> reason;
};
struct Plan {
  std::string id;
  Mode mode = Mode::fast;
  std::vector<Op> ops;
  std::map<std::string, kiv::json::Value> params;
  std::optional<kiv::json::Timestamp> at;
  std::vector<std::uint8_t> bytes;
  Status status;
};

// These declarations must sit in the namespace of the types, since the codec finds the read and
// write functions by argument-dependent lookup. That also works for Op, an alias of std::variant,
// because its template arguments belong to this namespace.
KIV_JSON_DECLARE(Mode);
KIV_JSON_DECLARE(Step);
KIV_JSON_DECLARE(Wait);
KIV_JSON_DECLARE(Stop);
KIV_JSON_DECLARE(Op);
KIV_JSON_DECLARE(Status);
KIV_JSON_DECLARE(Plan);

KIV_JSON_DEFINE_ENUM(Mode, "Mode", {Mode::fast, "fast"}, {Mode::slow, "slow"}, {Mode::other_mode, "other_mode"});
KIV_JSON_DEFINE(Step, "Step", field("tool", &Step::tool), field("retries", &Step::retries).or_default(),
                field("delta", &Step::delta), field("weight", &Step::weight).default_value(1.0));
KIV_JSON_DEFINE(Wait, "Wait", field("ms", &Wait::ms));
KIV_JSON_DEFINE(Stop, "Stop");
KIV_JSON_DEFINE_TAGGED(Op, "Op", "op", variant<Step>("step", "Step"), variant<Wait>("wait", "Wait"),
                       variant<Stop>("stop", "Stop"));
KIV_JSON_DEFINE(Status, "Status", field("available", &Status::available), field("reason", &Status::reason));
// Flattening puts the members of Status, available and reason, beside id and ops instead of under
// a key of their own.
KIV_JSON_DEFINE(Plan, "Plan", field("id", &Plan::id), field("mode", &Plan::mode).or_default(),
                field("ops", &Plan::ops).or_default(), field("params", &Plan::params).or_default(),
                field("at", &Plan::at).or_default().skip_if_none(), field("bytes", &Plan::bytes).or_default(),
                flatten(&Plan::status));

}  // namespace fuzz

namespace {

// Reads the input as T along two paths, from text and from a parsed Value. Input that is refused
// is normal; an abort marks a broken rule.
template <class T>
void check(std::string_view text) {
  T a{};
  bool text_ok = true;
  try {
    a = kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    if (e.message().empty()) std::abort();
    text_ok = false;
  }
  if (text_ok) {
    // Texts are compared because these structs define no equality. This block lies outside the
    // try, so an Error while reading back the written text escapes and ends the run.
    const std::string out = kiv::json::write(a);
    const T b = kiv::json::read<T>(out);  // must not throw
    if (kiv::json::write(b) != out) std::abort();
    (void)kiv::json::to_value(a);
    (void)kiv::json::write_pretty(a);
  }
  // Text that does not parse ends in the outer catch and is ignored; a Value that does not fit T
  // reaches the inner one.
  try {
    const kiv::json::Value v = kiv::json::parse(text);
    try {
      const T c = kiv::json::from_value<T>(v);
      (void)kiv::json::write(c);
    } catch (const kiv::json::Error& e) {
      // A parsed Value no longer knows lines or columns, so an error that claims a position is
      // wrong.
      if (e.has_position()) std::abort();
    }
  } catch (const kiv::json::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes are tried as a record, a union and a list.
  check<fuzz::Plan>(text);
  check<fuzz::Op>(text);
  check<std::vector<fuzz::Step>>(text);
  return 0;
}
