/*
 * Binds the sample structs, enums and unions to JSON, so that the codec tests can read and write
 * them. Each definition lists a type's members with their read and write options, or, for a union,
 * the tag member and the text that selects each alternative. Definitions nest: a Drawing holds
 * Layers, a Layer holds Shapes, and a Shape picks one of three records by its tag.
 */
#include "sample_records.hpp"

#include "kiv/json/record.hpp"

namespace kiv::json::sample {

KIV_JSON_DEFINE_ENUM(Color, "Color", {Color::red, "red"}, {Color::green, "green"}, {Color::light_blue, "light_blue"});

KIV_JSON_DEFINE_ENUM_WITH_INDEX(Provenance, "Provenance", {Provenance::internal, "internal"},
                                {Provenance::external, "external"});
KIV_JSON_DEFINE(Note, "Note", field("provenance", &Note::provenance), field("color", &Note::color).or_default());
KIV_JSON_DEFINE(Unknown, "Unknown");
// Unknown has no members, so a Memo that lands on it keeps none of the other data in the text.
KIV_JSON_DEFINE_TAGGED(Memo, "Memo", "type", variant<Note>("note", "Note"), other_variant<Unknown>("other", "Other"));

KIV_JSON_DEFINE(Point, "Point", field("x", &Point::x), field("y", &Point::y).or_default());

// The default for ratio belongs to reading: text without it gives 0.5, while a fresh Sample{}
// holds 0. An empty points list is left out when written, so it also needs or_default() to be
// readable again.
KIV_JSON_DEFINE(Sample, "Sample",
                field("name", &Sample::name),
                field("count", &Sample::count),
                field("note", &Sample::note),
                field("ratio", &Sample::ratio).default_value(0.5),
                field("points", &Sample::points).or_default().skip_if_empty(),
                field("color", &Sample::color).or_default(),
                field("extra", &Sample::extra).or_default());

KIV_JSON_DEFINE(Widths, "Widths",
                field("u8", &Widths::u8).or_default(),
                field("u16", &Widths::u16).or_default(),
                field("u32", &Widths::u32).or_default(),
                field("u64", &Widths::u64).or_default(),
                field("i32", &Widths::i32).or_default(),
                field("i64", &Widths::i64).or_default(),
                field("f32", &Widths::f32).or_default());

KIV_JSON_DEFINE(Circle, "Circle", field("r", &Circle::r));
KIV_JSON_DEFINE(Rect, "Rect", field("w", &Rect::w), field("h", &Rect::h), field("label", &Rect::label).or_default());
KIV_JSON_DEFINE(Empty, "Empty");
// Empty adds no members, so its object carries the tag alone, as in {"kind":"empty"}.
KIV_JSON_DEFINE_TAGGED(Shape, "Shape", "kind",
                       variant<Circle>("circle", "Circle"),
                       variant<Rect>("rect", "Rect"),
                       variant<Empty>("empty", "Empty"));

KIV_JSON_DEFINE(Layer, "Layer", field("shapes", &Layer::shapes));
KIV_JSON_DEFINE_TAGGED(Drawing, "Drawing", "type", variant<Layer>("layer", "Layer"));

KIV_JSON_DEFINE(Availability, "Availability",
                field("available", &Availability::available),
                field("backend", &Availability::backend),
                field("reason", &Availability::reason));
// The members of availability stand beside items in the same object, not in an object of their
// own.
KIV_JSON_DEFINE(Listing, "Listing", field("items", &Listing::items), flatten(&Listing::availability));

KIV_JSON_DEFINE(Open, "Open", field("id", &Open::id), rest(&Open::rest));

KIV_JSON_DEFINE(Strict, "Strict", field("a", &Strict::a).alias("alpha"), field("b", &Strict::b), deny_unknown_fields());

KIV_JSON_DEFINE(Stamped, "Stamped", field("at", &Stamped::at), field("seen", &Stamped::seen).or_default());

// gone and kept have the same type and differ only in skip_if_none(), so with both unset, gone is
// left out and kept is still written.
KIV_JSON_DEFINE(Written, "Written",
                field("gone", &Written::gone).skip_if_none(),
                field("kept", &Written::kept),
                field("list", &Written::list).or_default().skip_if_empty(),
                field("params", &Written::params).or_default(),
                field("hidden", &Written::hidden).or_default().read_only());

}  // namespace kiv::json::sample
