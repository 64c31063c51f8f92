/*
 * Keeps action results in a map by key and, when a journal path is set, also appends them to a
 * file as JSON lines. Recording updates the map first, then hands a copy of the result to the
 * journal append, which encodes the line and writes it. Look-ups read only the map. The map's lock
 * and the path's read guard are both released before file work starts, so a slow disk does not
 * hold up look-ups.
 */
#include "execution/idempotency.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/json/record.hpp"

namespace kiv::engine {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(IdempotencyRecord, "IdempotencyRecord",
                field("key", &IdempotencyRecord::key),
                field("result", &IdempotencyRecord::result));

namespace {

constexpr std::string_view kIdempotencyTarget = "kiv_engine::executor";
// Journal files hold action outputs, which may be private: readable by the owner only.
constexpr mode_t kJournalMode = 0600;

// What went wrong with one journal write, or nothing.
struct JournalFailure {
  std::string error;
};

std::optional<JournalFailure> write_journal_line(const std::filesystem::path& path,
                                                 const std::string& line) {
  try {
    base::AppendFile file(path, kJournalMode);
    file.append_line(line);
    return std::nullopt;
  } catch (const base::FileError& e) {
    // Zero means there is no system error to translate, and the system text for 0 would read like
    // success, so the exception's own text is used instead. On Linux, 13 gives "Permission
    // denied".
    if (e.error_number() != 0) {
      return JournalFailure{std::system_category().message(e.error_number())};
    }
    return JournalFailure{e.what()};
  } catch (const std::exception& e) {
    return JournalFailure{e.what()};
  }
}

}  // namespace

std::optional<std::string> idempotency_journal_line(const IdempotencyRecord& record) {
  try {
    std::string line;
    line.reserve(128);
    // If encoding throws, the partly filled line is dropped, so callers get a whole line or
    // nullopt.
    json::write(line, record);
    return line;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<void> append_idempotency_journal(RunSettings& settings, std::string key,
                                                        std::optional<ir::ActionResult> result) {
  std::optional<std::filesystem::path> path;
  {
    auto guard = co_await settings.idempotency_journal_path.read();
    path = *guard;
  }
  if (!path) co_return;

  auto line = idempotency_journal_line(IdempotencyRecord{std::move(key), std::move(result)});
  if (!line) co_return;

  std::optional<JournalFailure> failure;
  if (base::AsyncRuntime::current() != nullptr) {
    // The job owns its path and line because it runs on another thread. The path is copied, not
    // moved, since the warning below still reads it.
    auto job = [p = *path, l = std::move(*line)] { return write_journal_line(p, l); };
    failure = co_await base::run_blocking(std::move(job));
  } else {
    failure = write_journal_line(*path, *line);
  }
  if (failure) {
    // A journal that cannot be written fails every result after this one too: said once per path.
    static constinit base::diag::OncePerCause said;
    const std::string path_text = path->string();
    said.emit(base::diag::Level::warn, kIdempotencyTarget, path_text,
              "idempotency journal write failed — durable dedup is NOT covering this result",
              {{"path", path_text}, {"error", failure->error}});
  }
}

// `key` is a view used after the wait for the lock, so its text must outlive the awaitable.
boost::asio::awaitable<std::optional<ir::ActionResult>> find_idempotent_result(
    Runtime& runtime, std::string_view key) {
  auto results = co_await runtime.idempotent_results.lock();
  auto it = results->find(std::string(key));
  if (it == results->end()) co_return std::nullopt;
  // The copy is made before `results` is destroyed, while the lock still protects the iterator.
  co_return it->second;
}

boost::asio::awaitable<void> record_idempotent_result(Runtime& runtime, std::string key,
                                                      const ir::ActionResult& result) {
  {
    auto results = co_await runtime.idempotent_results.lock();
    (*results)[key] = result;
  }
  std::optional<ir::ActionResult> line_result = result;
  co_await append_idempotency_journal(runtime.run_settings, std::move(key), std::move(line_result));
}

}  // namespace kiv::engine
