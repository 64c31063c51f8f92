// Table helpers for the platform records: a case reads its text as one record and compares
// either the text written for Python or the reading error (without its position).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/integrations/records/results.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::integrations::testing {

// The written text of `text` read as T, or "error: " and the reading message.
template <class T>
std::string outcome_of(std::string_view text) {
  try {
    return integration_json(kiv::json::read<T>(text, kiv::json::NullName::null));
  } catch (const kiv::json::Error& e) {
    EXPECT_TRUE(e.has_position()) << e.what();
    return "error: " + e.message();
  }
}

struct ReadCase {
  std::string (*read)(std::string_view);
  const char* in;
  const char* out;  // the written text, or "error: " and the message
};

inline void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

}  // namespace kiv::integrations::testing
