#pragma once
// Calling a Python callable from any thread with two str arguments and a str
// result, as the tool and agent adapters do. The interpreter lock is taken only
// for the call itself; no Python exception is left set afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/expected.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

struct PendingException;

struct CallFailure {
  // "{qualified type name}: {str(exception)}", or the conversion's message when
  // the callable returned something other than a str.
  std::string message;
  // The exception itself when the callable raised KeyboardInterrupt or SystemExit
  // (or a subclass): a request to stop rather than a failure of the call.
  std::shared_ptr<PendingException> stop_request;
};

// Calls callable(first, second). Safe on any thread, with or without the lock.
kiv::base::Expected<std::string, CallFailure> call_text_function(const PyRef& callable, std::string_view first,
                                                                 std::string_view second);
// The same call by a thread that holds the interpreter lock through this layer (GilAcquire).
kiv::base::Expected<std::string, CallFailure> call_text_function_held(const PyRef& callable, std::string_view first,
                                                                      std::string_view second);

// Marks the calling thread, while it lives, as running a Python callable for the engine or a
// multi-agent pattern (a tool or an agent turn): inside_tool_call() is then true, and a blocking
// entry called from that callable is refused instead of waiting on the runtime that runs it.
class ToolCallMark {
 public:
  ToolCallMark() noexcept;
  ~ToolCallMark();
  ToolCallMark(const ToolCallMark&) = delete;
  ToolCallMark& operator=(const ToolCallMark&) = delete;
};

// The text of the pending Python exception, consumed: "TypeName: message".
// Requires the interpreter lock.
std::string take_exception_text();

}  // namespace kiv::ffi_python
