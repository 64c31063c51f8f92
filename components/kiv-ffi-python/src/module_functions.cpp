// The module-level functions: one row per entry; bodies live with their family.
#include "bodies.hpp"
#include "entries.hpp"
#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kModuleFunctions[] = {
    {"protocol_version", "()", "The version of the wire protocol spoken with the kiv daemon.", &body::protocol_version},
};

}  // namespace

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<kModuleFunctions, std::size(kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
