// The shared bridge result and its JSON helpers.
#include "kiv/ffi_common/bridge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "kiv/json/value.hpp"

namespace kiv::ffi_common {
namespace bridge_test {

struct Unwritable {};
[[maybe_unused]] void kiv_json_write(json::Writer&, const Unwritable&) {
  throw std::runtime_error("value out of range");
}

TEST(Decode, FailuresCarryTheReaderMessageAloneOrUnderTheirRole) {
  struct Case {
    std::string_view text, role;
    const char* message;
  };
  const Case cases[] = {
      {"not json", "", "expected ident at line 1 column 2"},
      {"not json", "proposal", "invalid proposal JSON: expected ident at line 1 column 2"},
      {"[1]", "initial state", "invalid initial state JSON: invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = decode<std::map<std::string, json::Value>>(c.text, c.role);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::value_error);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Decode, ReadsTheValue) {
  auto r = decode<std::map<std::string, json::Value>>(R"({"b":1,"a":[true]})", "state");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("a"), json::parse("[true]"));
}

TEST(WriteJson, WritesCompactTextAndTurnsAWriterFailureIntoARuntimeError) {
  EXPECT_EQ(write_json(json::parse(R"({ "b" : [1, 2], "a" : "x y" })")), BridgeResult(R"({"a":"x y","b":[1,2]})"));
  EXPECT_EQ(write_json(Unwritable{}), BridgeResult(runtime_error("value out of range")));
}

TEST(Result, WithKindReKindsOnlyFailures) {
  EXPECT_EQ(with_kind(BridgeResult(value_error("bad")), ErrorKind::runtime_error), BridgeResult(runtime_error("bad")));
  EXPECT_EQ(with_kind(BridgeResult(std::string("ok")), ErrorKind::runtime_error), BridgeResult(std::string("ok")));
}

}  // namespace
}  // namespace kiv::ffi_common
