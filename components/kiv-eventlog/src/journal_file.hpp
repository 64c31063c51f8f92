// Whole-file writes of a journal, used by compaction.
#pragma once

#include <deque>
#include <filesystem>

#include "kiv/eventlog/event.hpp"

namespace kiv::eventlog::detail {

// Writes the events, one JSON line each, to a new file at `path` (permission bits 0600; a file
// or link already there is removed first, never followed) and flushes it to stable storage.
// Throws std::system_error on failure, leaving whatever was written for the caller to remove.
void write_journal_file(const std::filesystem::path& path, const std::deque<Event>& events);

// Best effort: makes a rename inside `dir` durable.
void sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace kiv::eventlog::detail
