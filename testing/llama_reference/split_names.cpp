// Split-file naming of the llama library, which its model loader links to: never used for a
// single-file vocabulary.
#include "llama.h"

int32_t llama_split_path(char*, size_t, const char*, int32_t, int32_t) { return 0; }
int32_t llama_split_prefix(char*, size_t, const char*, int32_t, int32_t) { return 0; }
