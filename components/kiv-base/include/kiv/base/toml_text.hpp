// TOML text: the one basic-string writer of every TOML file and argument this system writes.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// Appends `text` as a TOML basic string, quotation marks included: the quotation mark, the
// backslash and \b \t \n \f \r as two-byte escapes, the other control characters (DEL included)
// as \u00XX with upper-case hex digits; every other byte as it is.
void append_toml_string(std::string& out, std::string_view text);

// `text` as a TOML basic string, quotation marks included.
std::string toml_string(std::string_view text);

}  // namespace kiv::base
