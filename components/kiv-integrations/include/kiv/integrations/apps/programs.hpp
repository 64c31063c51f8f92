// The app programs: JavaScript-for-Automation texts compiled into the library from the files
// src/apps/*.js. Each defines `run(argv)`, which returns one JSON text: the envelope of its
// backend with its payload, also when the app cannot be used (available false, the exception
// as the reason, an empty payload). Programs with modes take the mode as argv[0]. The texts
// are sent on osascript's standard input; they are never written to disk.
#pragma once

#include <string_view>

namespace kiv::integrations {

// Notes: "accounts" (the default), or a search: argv = [mode, query, limit].
extern const std::string_view NOTES_JXA;
// Reminders: "lists" (the default), or the open reminders: argv = [mode, limit].
extern const std::string_view REMINDERS_JXA;
// Photos: the albums with their item counts; no arguments.
extern const std::string_view PHOTOS_JXA;
// Mail: "accounts" (the default), "inbox" with the account ids, or "send" with the request's
// JSON text: argv = [mode, ...].
extern const std::string_view MAIL_JXA;
// Messages: "services" (the default), "chats" with the limit, or "send" with the request's JSON
// text: argv = [mode, ...].
extern const std::string_view MESSAGES_JXA;

}  // namespace kiv::integrations
