#include "tools/file_tool_helpers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kiv/base/utf8.hpp"
#include "kiv/engine/tools/substrate.hpp"

namespace kiv::engine {

namespace {

using WalkOutcome = Outcome<std::monostate>;

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

WalkOutcome walk_dir(const std::string& dir_path,
                     const std::function<void(const std::string&)>& visit) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    return WalkOutcome::failure(fmt::format("failed to read dir {}: {}",
                                            base::utf8::quoted_excerpt(utf8_lossy(dir_path)),
                                            os_error_text(errno)));
  }
  DirCloser closer{dir};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return WalkOutcome::failure(
            fmt::format("failed to read dir entry: {}", os_error_text(errno)));
      }
      break;
    }
    const std::string_view raw_name(entry->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    if (is_ignored_dir_name(utf8_lossy(raw_name))) continue;
    const std::string full = join_path(dir_path, raw_name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      return WalkOutcome::failure(fmt::format("failed to read metadata for {}: {}",
                                              base::utf8::quoted_excerpt(utf8_lossy(full)),
                                              os_error_text(errno)));
    }
    if (S_ISREG(st.st_mode)) {
      visit(full);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto sub = walk_dir(full, visit); !sub) return sub;
    }
  }
  return WalkOutcome::success({});
}

RE2::Options regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

Outcome<std::monostate> walk_files(std::string_view path,
                                   const std::function<void(const std::string&)>& visit) {
  const std::string start(path);
  struct stat st {};
  if (start.find('\0') == std::string::npos && ::stat(start.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    visit(start);
    return WalkOutcome::success({});
  }
  if (start.find('\0') != std::string::npos) {
    return WalkOutcome::failure(fmt::format("failed to read dir {}: file name contained an "
                                            "unexpected NUL byte",
                                            base::utf8::quoted_excerpt(utf8_lossy(start))));
  }
  return walk_dir(start, visit);
}

bool is_ignored_dir_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  return name == "target" || name == "__pycache__" || name == "node_modules";
}

Outcome<std::shared_ptr<const re2::RE2>> compile_regex(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                        regex_options());
  if (!re->ok()) return Outcome<std::shared_ptr<const re2::RE2>>::failure(re->error());
  return Outcome<std::shared_ptr<const re2::RE2>>::success(std::move(re));
}

Outcome<std::shared_ptr<const re2::RE2>> glob_to_regex(std::string_view pattern) {
  std::string expr = "^";
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
        expr += "(?:.*/)?";
        i += 3;
      } else {
        expr += ".*";
        i += 2;
      }
    } else if (c == '*') {
      expr += "[^/]*";
      ++i;
    } else if (c == '?') {
      expr += "[^/]";
      ++i;
    } else {
      // One character, which may span several bytes: quote the whole run of bytes up to the
      // next glob character (QuoteMeta leaves UTF-8 sequences intact).
      std::size_t end = i + 1;
      while (end < pattern.size() && pattern[end] != '*' && pattern[end] != '?') ++end;
      expr += RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, end - i));
      i = end;
    }
  }
  expr += "$";
  auto compiled = compile_regex(expr);
  if (!compiled) {
    return Outcome<std::shared_ptr<const re2::RE2>>::failure(
        fmt::format("invalid glob pattern: {}", compiled.error()));
  }
  return compiled;
}

std::string path_match_text(bool relative, std::string_view path, std::string_view root) {
  if (!relative) {
    const auto sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
  }
  std::string p(path);
  std::string r(root);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  std::string_view rest(p);
  if (rest.size() >= r.size() && rest.substr(0, r.size()) == r) rest.remove_prefix(r.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool is_searchable_text_file(std::string_view path) noexcept {
  static constexpr std::array<std::string_view, 27> kExtensions = {
      "c",   "h",   "cc",  "cs",  "go",  "js",  "kt",   "md",   "py",   "rb",   "rs",   "sh",  "ts",
      "cpp", "css", "ini", "jsx", "sql", "tsx", "txt",  "xml",  "yml",  "html", "java", "json",
      "toml", "yaml"};
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name whose only dot is its first character ("."-files) has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  for (const auto candidate : kExtensions) {
    if (ext == candidate) return true;
  }
  return false;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool looks_like_line_number_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_start) return false;
  return i < text.size() && text[i] == '\t';
}

bool regex_search(const re2::RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool regex_full_match(const re2::RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace kiv::engine
