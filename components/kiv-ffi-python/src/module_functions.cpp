// The module-level functions: one row per entry; bodies live with their family.
#include "bodies.hpp"
#include "entries.hpp"
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kModuleFunctions[] = {
    entry<&body::execute>(
        "execute",
        "Run an action proposal in this process and return its ProposalResult as JSON text.\n\n"
        "Every tool call that is not built in goes to tool_fn(name, parameters_json), which must\n"
        "return the tool's result as JSON text. Each call gets a fresh engine: state, events and\n"
        "caches do not carry over between calls. The interpreter lock is released while the\n"
        "proposal runs and taken only around each call of tool_fn."),
    entry<&body::protocol_version>("protocol_version", "The version of the wire protocol spoken with the kiv daemon."),
};

}  // namespace

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<kModuleFunctions, std::size(kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
