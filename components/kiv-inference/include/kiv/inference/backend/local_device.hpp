// LocalDevice: the device a caller asks a local model to run on. Only the processor can be
// loaded; Metal and CUDA are refused by the loaders (see local_model.hpp).
#pragma once

namespace kiv::inference {

enum class LocalDevice { cpu, metal, cuda };

}  // namespace kiv::inference
