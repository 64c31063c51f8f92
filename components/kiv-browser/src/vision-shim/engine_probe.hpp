// What the recognition client asks of the shim besides its C functions.
#pragma once

namespace kiv::browser::vision_shim {

// Whether a recognition engine with English data starts on this machine (a fresh engine,
// started and ended on the calling thread).
bool english_engine_starts();

}  // namespace kiv::browser::vision_shim
