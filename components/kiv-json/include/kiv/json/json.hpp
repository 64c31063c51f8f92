// kiv::json — umbrella header: Value, parse/write, the typed codec, timestamps.
// Prefer the narrower headers in widely included headers.
#pragma once

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"
