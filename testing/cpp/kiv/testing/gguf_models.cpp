// Tiny GGUF model files for tests.
#include <cstddef>
