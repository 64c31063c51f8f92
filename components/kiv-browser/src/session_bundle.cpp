/*
 * Reads a session's cookies, headers and local storage from JSON text through one record
 * definition, in which each of the three fields may be absent.
 */
#include "kiv/browser/session_bundle.hpp"

#include "kiv/json/record.hpp"

namespace kiv::browser {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(SessionBundle, "SessionBundle",
                field("cookies", &SessionBundle::cookies).or_default(),
                field("headers", &SessionBundle::headers).or_default(),
                field("local_storage", &SessionBundle::local_storage).or_default());

SessionBundle read_session_bundle(std::string_view text) { return kiv::json::read<SessionBundle>(text); }

}  // namespace kiv::browser
