/*
 * Checks status codes against their full status lines, including codes without a standard phrase,
 * and the bare phrase lookup.
 */
#include <gtest/gtest.h>

#include "kiv/http/status.hpp"

namespace kiv::http {
namespace status_test {

TEST(StatusLine, StandardPhrasesAndUnknownCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(status_line(status), line);
  EXPECT_EQ(canonical_reason(404), "Not Found");
  // Without a known phrase this lookup gives empty text, whereas status_line fills in a
  // placeholder.
  EXPECT_TRUE(canonical_reason(0).empty());
}

}  // namespace
}  // namespace kiv::http
