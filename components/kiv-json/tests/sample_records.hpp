// Records used by the codec tests: one of each kind the description supports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::json::sample {

enum class Color { red, green, light_blue };

struct Point {
  std::uint32_t x = 0;
  std::int32_t y = 0;
};

// name required; count required; note optional (needs its array element);
// ratio, points, color, extra defaulted.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  double ratio = 0;
  std::vector<Point> points;
  Color color = Color::red;
  Value extra;
};

// Every integer width.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
};

struct Circle {
  double r = 0;
};
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::optional<std::string> label;
};
struct Empty {};
using Shape = std::variant<Circle, Rect, Empty>;

struct Layer {
  std::vector<Shape> shapes;
};
using Drawing = std::variant<Layer>;

struct Availability {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
};
struct Listing {
  std::vector<std::string> items;
  Availability availability;
};

struct Open {
  std::string id;
  std::map<std::string, Value> rest;
};

struct Strict {
  std::string a;
  std::optional<std::uint32_t> b;
};

struct Stamped {
  Timestamp at;
  std::optional<Timestamp> seen;
};

// Write-side options.
struct Written {
  std::optional<std::string> gone;
  std::optional<std::string> kept;
  std::vector<int> list;
  std::map<std::string, Value> params;
  std::string hidden = "h";
};

// An enumeration that also takes its position, and a union whose variant
// holds enumerations (read from buffered members).
enum class Provenance { internal, external };
struct Note {
  Provenance provenance = Provenance::internal;
  Color color = Color::red;
};
struct Unknown {};
using Memo = std::variant<Note, Unknown>;

KIV_JSON_DECLARE(Color);
KIV_JSON_DECLARE(Provenance);
KIV_JSON_DECLARE(Note);
KIV_JSON_DECLARE(Unknown);
KIV_JSON_DECLARE(Memo);
KIV_JSON_DECLARE(Point);
KIV_JSON_DECLARE(Sample);
KIV_JSON_DECLARE(Widths);
KIV_JSON_DECLARE(Circle);
KIV_JSON_DECLARE(Rect);
KIV_JSON_DECLARE(Empty);
KIV_JSON_DECLARE(Shape);
KIV_JSON_DECLARE(Layer);
KIV_JSON_DECLARE(Drawing);
KIV_JSON_DECLARE(Availability);
KIV_JSON_DECLARE(Listing);
KIV_JSON_DECLARE(Open);
KIV_JSON_DECLARE(Strict);
KIV_JSON_DECLARE(Stamped);
KIV_JSON_DECLARE(Written);

}  // namespace kiv::json::sample
