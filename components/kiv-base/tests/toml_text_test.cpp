/*
 * Checks toml_string's quoting and escaping against a table, then append_toml_string on a string
 * already begun.
 */
#include "kiv/base/toml_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using kiv::base::toml_string;

TEST(TomlText, BasicStringsEscapeWhatTomlRequires) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL byte; a plain "\0" would convert to an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a "q" \ b)", R"("a \"q\" \\ b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1F\x7F"s + "\0"s, R"("\u0001\u001F\u007F\u0000")"},
      {"\xC3\xA9 \xFF", "\"\xC3\xA9 \xFF\""},  // other bytes as they are
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(toml_string(text), written) << written;
  // Starts non-empty, so overwriting instead of appending would fail.
  std::string out = "k = ";
  kiv::base::append_toml_string(out, "v");
  EXPECT_EQ(out, R"(k = "v")");
}

}  // namespace
