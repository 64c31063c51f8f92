// Table helpers for record codec tests: each case is read from JSON text and
// from a parsed Value, and the two paths must agree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::testing {

// `in` read and written back gives exactly `out` (compact text).
struct RoundTrip {
  const char* in;
  const char* out;
};

// Reading `in` fails with `message` (without position). Cases that only
// exist in text (duplicate members, syntax) set text_only.
struct Failure {
  const char* in;
  const char* message;
  bool text_only = false;
};

template <class T>
std::string text_error(std::string_view text) {
  try {
    (void)kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    EXPECT_TRUE(e.has_position()) << e.what();
    return e.message();
  }
  return "(decoded without error)";
}

template <class T>
std::string value_error(std::string_view text) {
  const kiv::json::Value value = kiv::json::parse(text);
  try {
    (void)kiv::json::from_value<T>(value);
  } catch (const kiv::json::Error& e) {
    EXPECT_FALSE(e.has_position()) << e.what();
    return e.message();
  }
  return "(decoded without error)";
}

template <class T>
void expect_round_trips(const std::vector<RoundTrip>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const T from_text = kiv::json::read<T>(c.in);
    EXPECT_EQ(kiv::json::write(from_text), c.out);
    const T from_value = kiv::json::from_value<T>(kiv::json::parse(c.in));
    EXPECT_EQ(kiv::json::write(from_value), c.out);
    EXPECT_EQ(kiv::json::to_value(from_text), kiv::json::parse(c.out));
    // What was written reads back to the same record.
    EXPECT_EQ(kiv::json::write(kiv::json::read<T>(c.out)), c.out);
  }
}

template <class T>
void expect_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_error<T>(c.in), c.message);
    if (!c.text_only) {
      EXPECT_EQ(value_error<T>(c.in), c.message);
    }
  }
}

}  // namespace kiv::testing
