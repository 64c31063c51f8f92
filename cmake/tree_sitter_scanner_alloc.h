// Included before the source of every grammar's external scanner. A scanner that asks calloc
// for no elements and then uses one (the Swift scanner keeps its state in `calloc(0, size)`)
// gets one, zeroed: it then reads and writes no memory outside its block, and starts every parse
// from the same state, whatever the heap held before.
#pragma once

#include <stdlib.h>

static inline void* kiv_scanner_calloc(size_t count, size_t size) { return calloc(count == 0 ? 1 : count, size); }

#define calloc(count, size) kiv_scanner_calloc(count, size)
