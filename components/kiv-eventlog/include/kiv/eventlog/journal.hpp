// kiv::eventlog journal writer — the thread that appends an event log's lines to its file.
//
// A `JournalWriter` owns the sending end of an unbounded first-in-first-out channel of lines
// and the writer thread that receives them. Sending never blocks. The thread opens the journal
// for appending on its first line (creating it with permission bits 0600), appends each line
// and its line feed with a single write, and keeps the file open until the channel closes. If
// the file cannot be opened it logs one warning (target "kiv_eventlog") and discards the lines
// of that writer. A file whose last line was cut short (a crash in mid-write) first gets a line
// feed, so the broken line stays on its own and the next line is whole.
//
// `stop` closes the channel, waits until every queued line is written and joins the thread; a
// second stop does nothing. Destroying a writer stops it.
//
// Thread safety: one owner calls send/stop (the event log does so under its lock). The writer
// thread shares nothing with the owner but the channel.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace kiv::eventlog {

namespace detail {
struct LineChannel;
}  // namespace detail

class JournalWriter {
 public:
  // A writer that holds neither a sending end nor a thread (as after a failed start).
  JournalWriter() noexcept;
  ~JournalWriter();
  JournalWriter(JournalWriter&& other) noexcept;
  JournalWriter& operator=(JournalWriter&& other) noexcept;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Whether the writer still holds its sending end.
  bool has_sender() const noexcept { return channel_ != nullptr; }
  // Whether the writer holds a thread that has not been joined.
  bool has_thread() const noexcept { return thread_.joinable(); }

  // Queues one line (without its line feed). Returns false, dropping the line, when the writer
  // has no sending end or its thread is gone.
  bool send(std::string line);

  // Closes the channel and waits for the thread to write what is queued and end.
  void stop() noexcept;

 private:
  friend JournalWriter spawn_journal_writer(const std::filesystem::path& path);

  std::shared_ptr<detail::LineChannel> channel_;
  std::thread thread_;
};

// Starts a writer thread for `path`. Never fails: when the thread cannot be started a warning
// is logged and an empty writer is returned.
JournalWriter spawn_journal_writer(const std::filesystem::path& path);

// Same as writer.stop().
void stop_journal_writer(JournalWriter& writer) noexcept;

// The sibling through which compaction rewrites a journal: the file name with its extension
// replaced by "compact-tmp", or with ".compact-tmp" added when the name has no extension (a
// name whose only dot is its first character has none).
std::filesystem::path compaction_temp_path(const std::filesystem::path& journal);

// The name of the writer thread as the system shows it (at most 15 bytes).
inline constexpr const char* kJournalThreadName = "kiv-eventlog-jw";

}  // namespace kiv::eventlog
