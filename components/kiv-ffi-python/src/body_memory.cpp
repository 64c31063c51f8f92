// Memory methods of KivRuntime.
#include <optional>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"

namespace kiv::ffi_python::body {

Output add_fact(Self self, Text<"subject"> subject, Text<"body"> body, Text<"kind"> kind,
                OptionalF64<"_confidence"> confidence) {
  return daemon::run<proxy::memory_add_fact>(self, std::move(*subject), std::move(*body),
                                             std::optional<std::string>(std::move(*kind)), *confidence);
}

Output query_facts(Self self, Text<"query"> query, OptionalU32<"k"> k) {
  return daemon::run<proxy::memory_query>(self, std::move(*query), *k);
}

// The window is checked as an unsigned 32-bit int and not sent.
Output build_context(Self self, Text<"query"> query, OptionalU32<"model_context_window">) {
  return daemon::run<proxy::memory_build_context>(self, std::move(*query));
}

// Any failure of the call gives the empty text.
Output build_context_fast(Self self, Text<"query"> query, OptionalU32<"model_context_window"> window) {
  return daemon::or_else(
      [&] { return daemon::run<proxy::memory_build_context_fast>(self, std::move(*query), *window); },
      std::string());
}

Output persist_memory(Self self, Path<"path"> path) {
  return daemon::run<proxy::memory_persist>(self, std::move(*path));
}

Output load_memory(Self self, Path<"path"> path) {
  return daemon::run<proxy::memory_load>(self, std::move(*path));
}

Output set_utility_retrieval(Self self, F64<"utility_weight"> weight, OptionalF64<"utility_exploration"> exploration) {
  return daemon::run<proxy::memory_utility_set>(self, *weight, *exploration);
}

}  // namespace kiv::ffi_python::body
