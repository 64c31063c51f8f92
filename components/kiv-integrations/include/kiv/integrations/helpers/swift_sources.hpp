// The Swift texts compiled into the library from src/helpers/*.swift and src/accounts/*.swift:
// the helper programs (one command word and its arguments on the command line, one JSON document
// on standard output; the natural-language helper reads its text on standard input) and the
// internet-accounts script (run with `swift -e`).
#pragma once

#include <string_view>

namespace kiv::integrations {

extern const std::string_view EVENTKIT_HELPER_SWIFT;
extern const std::string_view CONTACTS_HELPER_SWIFT;
extern const std::string_view NLP_HELPER_SWIFT;
extern const std::string_view ACCOUNTS_SWIFT;

}  // namespace kiv::integrations
