// Included before the source of every grammar's external scanner. Most scanners allocate through
// the runtime's allocator (tree_sitter/alloc.h); the few that call calloc and free themselves for
// their state (Bash's, Python's, Swift's) are sent there too, so that every block a scanner holds
// is its parse's: counted, and given back with a parse that is stopped inside the parser's work
// (which never reaches the scanner's destroy). That stop is a longjmp out of the runtime and the
// scanner, sound only because every scanner is C (KivTreeSitter.cmake refuses one in C++): the jump
// skips no destructor, and these blocks are all that a scanner holds. A scanner that asks calloc
// for no elements and then uses one (the Swift scanner keeps its state in `calloc(0, size)`) gets
// one, zeroed: it then reads and writes no memory outside its block, and starts every parse from
// the same state, whatever the heap held before.
#pragma once

#include <stdlib.h>

extern void *(*ts_current_calloc)(size_t count, size_t size);
extern void (*ts_current_free)(void *ptr);

static inline void* kiv_scanner_calloc(size_t count, size_t size) {
  return ts_current_calloc(count == 0 ? 1 : count, size);
}
static inline void kiv_scanner_free(void* memory) { ts_current_free(memory); }

#define calloc(count, size) kiv_scanner_calloc(count, size)
#define free(memory) kiv_scanner_free(memory)
