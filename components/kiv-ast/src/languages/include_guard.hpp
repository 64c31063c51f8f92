// The whole-file include guard of a C or C++ header: «#ifndef X» (or «#if !defined(X)», with or
// without the parentheses), then «#define X», the rest of the file, and the closing «#endif»,
// with nothing but comments outside it. Its body is what the header declares, so the C and C++
// extractors read it as the file's top level; every other preprocessor conditional stays unread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "languages/mod.hpp"

namespace kiv::ast::languages {

// The guard's conditional node when the whole file is one include guard; absent otherwise (an
// «#ifdef», an «#else» or «#elif», a «#define» of another name or not first, a missing «#endif»,
// or anything but comments beside the conditional).
std::optional<TSNode> whole_file_include_guard(TSNode root, std::string_view source);

// Calls `visit(child)` for each top-level child: the children of the root, or, in a header that
// is one include guard, the children of the guard between its «#define» and its «#endif».
template <class Visit>
void for_each_top_level_child(TSNode root, std::string_view source, Visit&& visit) {
  const std::optional<TSNode> guard = whole_file_include_guard(root, source);
  if (!guard) {
    for_each_child(root, std::forward<Visit>(visit));
    return;
  }
  // The guard's own «#define» is its first "preproc_def"; its last child is the «#endif».
  const std::uint32_t last = ts_node_child_count(*guard) - 1;
  bool in_body = false;
  std::uint32_t index = 0;
  for_each_child(*guard, [&](TSNode child) {
    const std::uint32_t at = index++;
    if (!in_body) {
      in_body = node_kind(child) == "preproc_def";
      return;
    }
    if (at != last) visit(child);
  });
}

}  // namespace kiv::ast::languages
