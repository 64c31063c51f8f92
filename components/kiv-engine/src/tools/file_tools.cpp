// The basic agent tools: their table, and the reading and writing tools.
#include "tools/file_tools.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "builtin_tools.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/tool_surface.hpp"
#include "tools/file_tools_internal.hpp"
#include "tools/calculate.hpp"
#include "tools/file_tool_helpers.hpp"
#include "tools/file_view.hpp"

namespace kiv::engine {

namespace asio = boost::asio;

namespace detail {

const std::string* string_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v == nullptr ? nullptr : v->get_string();
}

std::optional<std::uint64_t> count_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v == nullptr ? std::nullopt : v->get_u64();
}

bool flag_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::vector<std::string_view> split_view_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_terminated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string shell_path_operand(std::string_view path) {
  if (!path.empty() && std::string_view("-()!,").find(path.front()) != std::string_view::npos) {
    return "./" + std::string(path);
  }
  return std::string(path);
}

}  // namespace detail

namespace {

using detail::count_param;
using detail::flag_param;
using detail::string_param;

ToolOutcome fail(std::string text) { return ToolOutcome::failure(std::move(text)); }

// ---------------------------------------------------------------------------------------------
// read_file

asio::awaitable<ToolOutcome> read_file_tool(std::shared_ptr<Substrate> substrate,
                                            const json::Value& params,
                                            std::shared_ptr<SessionLedger> ledger) {
  const std::string* path = string_param(params, "path");
  if (path == nullptr) co_return fail("missing 'path' parameter");
  const std::uint64_t offset = count_param(params, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = count_param(params, "limit");

  auto text = co_await substrate->read_text(*path);
  if (!text) co_return ToolOutcome::failure_of(std::move(text));
  const std::string& content = text.value();

  const auto lines = detail::split_view_lines(content);
  const std::uint64_t count = lines.size();
  const std::uint64_t start = std::min(offset, count);
  std::uint64_t end = count;
  if (limit) {
    const std::uint64_t sum = *limit > std::numeric_limits<std::uint64_t>::max() - start
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + *limit;
    end = std::min(sum, count);
  }
  record_read(*ledger, *path, content, start == 0 && end == count);

  const std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                             lines.begin() + static_cast<std::ptrdiff_t>(end));
  const auto numbered = format_read_file_lines(window, start);
  std::string joined;
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += numbered[i];
  }
  json::Value out = json::Value::object();
  out.set("path", substrate->display_path(*path));
  out.set("content", std::move(joined));
  out.set("size_bytes", json::Value::from_u64(content.size()));
  out.set("total_lines", json::Value::from_u64(text_line_count(content)));
  co_return ToolOutcome::success(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// write_file

asio::awaitable<ToolOutcome> write_file_tool(std::shared_ptr<Substrate> substrate,
                                             const json::Value& params,
                                             std::shared_ptr<SessionLedger> ledger) {
  const std::string* path = string_param(params, "path");
  if (path == nullptr) co_return fail("missing 'path' parameter");
  const std::string* content = string_param(params, "content");
  if (content == nullptr) co_return fail("missing 'content' parameter");
  const bool append = flag_param(params, "append");

  const auto mutex = mutation_lock_for(*ledger, *path);
  auto guard = co_await mutex->lock();
  const std::string shown = substrate->display_path(*path);

  auto current = co_await substrate->read_text(*path);
  std::string new_content;
  if (!current) {
    auto exists = co_await substrate->exists(*path);
    if (!exists) {
      co_return fail(fmt::format("cannot determine whether {} is safe to create: {}",
                                 base::utf8::quoted_excerpt(shown),
                                 exists.error()));
    }
    if (exists.value()) {
      co_return fail(
          fmt::format("cannot modify existing file {} because it cannot be read as UTF-8: {}",
                      base::utf8::quoted_excerpt(shown), current.error()));
    }
    // A new file: nothing to have read.
    new_content = *content;
  } else {
    const std::string_view verb = append ? "appending to" : "overwriting";
    switch (read_status(*ledger, *path, current.value())) {
      case ReadStatus::never_read:
        co_return fail(must_read_first_message(shown, verb));
      case ReadStatus::changed:
        co_return fail(changed_since_read_message(shown));
      case ReadStatus::partial:
        co_return fail(must_read_full_message(shown, verb));
      case ReadStatus::current:
        break;
    }
    if (append) {
      new_content = std::move(current).value();
      new_content += *content;
    } else {
      new_content = *content;
    }
  }

  auto written = co_await substrate->write_text(*path, new_content);
  if (!written) co_return ToolOutcome::failure_of(std::move(written));
  record_read(*ledger, *path, new_content, true);

  json::Value out = json::Value::object();
  out.set("path", shown);
  out.set("bytes_written", json::Value::from_u64(content->size()));
  out.set("append", append);
  co_return ToolOutcome::success(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// edit_file

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, from)) {
    out.append(text.substr(from, pos - from));
    out.append(replacement);
    from = pos + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

asio::awaitable<ToolOutcome> edit_file_tool(std::shared_ptr<Substrate> substrate,
                                            const json::Value& params,
                                            std::shared_ptr<SessionLedger> ledger) {
  const std::string* path = string_param(params, "path");
  if (path == nullptr) co_return fail("missing 'path' parameter");
  const std::string* old_text = string_param(params, "old_text");
  if (old_text == nullptr) co_return fail("missing 'old_text' parameter");
  const std::string* new_text = string_param(params, "new_text");
  if (new_text == nullptr) co_return fail("missing 'new_text' parameter");
  const bool replace_all = flag_param(params, "replace_all");

  const auto mutex = mutation_lock_for(*ledger, *path);
  auto guard = co_await mutex->lock();
  const std::string shown = substrate->display_path(*path);

  auto current = co_await substrate->read_text(*path);
  if (!current) co_return ToolOutcome::failure_of(std::move(current));
  const std::string& content = current.value();

  bool full = true;
  switch (read_status(*ledger, *path, content)) {
    case ReadStatus::never_read:
      co_return fail(must_read_first_message(shown, "editing"));
    case ReadStatus::changed:
      co_return fail(changed_since_read_message(shown));
    case ReadStatus::partial:
      if (replace_all) {
        co_return fail(must_read_full_message(shown, "replacing every occurrence in"));
      }
      full = false;
      break;
    case ReadStatus::current:
      break;
  }

  if (old_text->empty()) {
    co_return fail(
        "old_text must be non-empty \u2014 pass the exact existing text to replace (use "
        "write_file to replace a whole file)");
  }
  const std::size_t n = count_occurrences(content, *old_text);
  if (n == 0) {
    std::string message = fmt::format("old_text not found in {}", base::utf8::quoted_excerpt(shown));
    if (looks_like_line_number_prefix(*old_text)) {
      message +=
          " \u2014 old_text looks like it includes read_file's line-number prefixes; strip them "
          "and retry";
    }
    co_return fail(std::move(message));
  }
  if (!replace_all && n > 1) {
    co_return fail(fmt::format(
        "old_text found {} times in {} and must match uniquely \u2014 pass `replace_all: true` "
        "to replace every occurrence, or add surrounding context to old_text so it matches one "
        "place",
        n, base::utf8::quoted_excerpt(shown)));
  }
  std::string updated = replace_occurrences(content, *old_text, *new_text);

  auto written = co_await substrate->write_text(*path, updated);
  if (!written) co_return ToolOutcome::failure_of(std::move(written));
  record_read(*ledger, *path, updated, full);

  json::Value out = json::Value::object();
  out.set("path", shown);
  out.set("replacements", json::Value::from_u64(n));
  out.set("diff_summary", fmt::format("replaced {} lines with {} lines",
                                      text_line_count(*old_text), text_line_count(*new_text)));
  co_return ToolOutcome::success(std::move(out));
}

asio::awaitable<ToolOutcome> calculate_tool(std::shared_ptr<Substrate>, const json::Value& params,
                                            std::shared_ptr<SessionLedger>) {
  co_return run_calculate_tool(params);
}

// Serves the basic tool `Body` for the dispatch: on the runtime's substrate, with the session's
// read ledger.
template <FileToolBody Body>
asio::awaitable<std::optional<ToolOutcome>> serve(BuiltinCall call) {
  ToolSurface& surface = call.surface;
  std::shared_ptr<Substrate> substrate = co_await surface.substrate.get();
  // A runtime without an installed substrate works on the local machine.
  if (!substrate) substrate = make_local_substrate();
  std::shared_ptr<ReadLedgers> ledgers = surface.read_ledgers;
  if (!ledgers) ledgers = new_read_ledgers();
  std::shared_ptr<SessionLedger> ledger = ledger_for_session(*ledgers, call.session_id);
  co_return co_await Body(std::move(substrate), call.parameters, std::move(ledger));
}

struct BasicTool {
  std::string_view name;
  FileToolBody body;
  BuiltinHandler handler;
};

template <FileToolBody Body>
constexpr BasicTool basic_tool(std::string_view name) {
  return BasicTool{name, Body, &serve<Body>};
}

// The basic tools: one row each.
constexpr std::array kBasicTools = {
    basic_tool<&read_file_tool>("read_file"),
    basic_tool<&write_file_tool>("write_file"),
    basic_tool<&edit_file_tool>("edit_file"),
    basic_tool<&detail::list_dir_tool>("list_dir"),
    basic_tool<&detail::find_files_tool>("find_files"),
    basic_tool<&detail::grep_files_tool>("grep_files"),
    basic_tool<&calculate_tool>("calculate"),
};

const BasicTool* find_basic_tool(std::string_view name) noexcept {
  for (const BasicTool& tool : kBasicTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace

void register_basic_file_tools(BuiltinTable& table) {
  for (const BasicTool& tool : kBasicTools) {
    table.add({BuiltinStage::after_executor, tool.name, tool.handler});
  }
}

bool is_basic_tool_name(std::string_view tool) noexcept { return find_basic_tool(tool) != nullptr; }

std::size_t text_line_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) {
    if (c == '\n') ++n;
  }
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

asio::awaitable<std::optional<ToolOutcome>> run_agent_basic_tool(
    std::shared_ptr<Substrate> substrate, std::string_view tool, const json::Value& parameters,
    std::shared_ptr<SessionLedger> ledger) {
  const BasicTool* basic = find_basic_tool(tool);
  if (basic == nullptr) co_return std::nullopt;
  co_return co_await basic->body(std::move(substrate), parameters, std::move(ledger));
}

}  // namespace kiv::engine
