// ToolRegistry: the tools a runtime knows, by exact name, each with its parameters' JSON Schema
// compiled once at registration (kiv/engine/tools/tool_schemas.hpp).
//
// Not synchronised itself; the `Runtime` keeps it behind a readers-writer lock
// (`ToolSurface::tools`): registration (kiv/engine/runtime.hpp) inserts or replaces entries under the
// write side, validation and verification read it under the read side.
#pragma once

#include "kiv/engine/tools/tool_schemas.hpp"

namespace kiv::engine {

using ToolRegistry = ToolSchemaTable;

}  // namespace kiv::engine
