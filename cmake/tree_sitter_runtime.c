/* The tree-sitter runtime, built as one unit (as its own lib.c builds it), with the parser's work
 * on its parse table and on the nodes it makes counted on each thread. In error recovery the
 * parser looks up every token of the grammar in the state it recovers in, for each token it
 * passes over, and wraps what it passed over into ever larger error nodes: a few microseconds per
 * byte in a large grammar (Dart's, Java's), which the parser reports as a single step. Each
 * lookup counts what it may cost (`kiv_lookup_cost`), each new node eight for each of its
 * children (reading a child into the node's summary, and taking and releasing it, costs about
 * as much as eight entries of a lookup). kiv-ast reads the count (`kiv_tree_sitter_scans`) into
 * the work of the parse running on the thread, so that this work is stopped like the rest. */
#include <stdint.h>

static _Thread_local uint64_t kiv_scans;

uint64_t kiv_tree_sitter_scans(void) { return kiv_scans; }

#include "./alloc.c"
#include "./get_changed_ranges.c"
#include "./language.c"
#include "./lexer.c"
#include "./node.c"

/* What a lookup in `state` may cost: one entry of the table for a state with a row of its own,
 * and for the others (kept as groups of symbols sharing an action, searched in turn) the length
 * of the state's groups: where the next state's groups begin (the generator lays them out in
 * order), or for the last state the sum of its groups. Computed from the grammar's table alone. */
static uint64_t kiv_lookup_cost(const TSLanguage *self, TSStateId state) {
  if (state < self->large_state_count) return 1;
  const uint32_t small = state - self->large_state_count;
  const uint32_t begin = self->small_parse_table_map[small];
  if ((uint32_t)state + 1 < self->state_count) {
    const uint32_t next = self->small_parse_table_map[small + 1];
    if (next > begin) return next - begin;
  }
  const uint16_t *data = &self->small_parse_table[begin];
  uint64_t cost = 1;
  const uint16_t group_count = *(data++);
  for (unsigned i = 0; i < group_count; i++) {
    const uint16_t symbol_count = data[1];
    cost += 2 + (uint64_t)symbol_count;
    data += 2 + symbol_count;
  }
  return cost;
}

/* Every lookup the parser makes, counted (the definition above is left as it is). */
#define ts_language_table_entry(language, state, symbol, entry) \
  (kiv_scans += kiv_lookup_cost((language), (state)),       \
   ts_language_table_entry((language), (state), (symbol), (entry)))
/* And every child the parser wraps into a new node, which the node's summary reads (in error
 * recovery, ever larger error nodes are made again over the same children). */
#define ts_subtree_new_node(symbol, children, production_id, language) \
  (kiv_scans += 8 * (uint64_t)(children)->size, ts_subtree_new_node((symbol), (children), (production_id), (language)))
#define ts_subtree_new_error_node(children, extra, language) \
  (kiv_scans += 8 * (uint64_t)(children)->size, ts_subtree_new_error_node((children), (extra), (language)))
#include "./parser.c"
#undef ts_subtree_new_error_node
#undef ts_subtree_new_node
#undef ts_language_table_entry

#include "./query.c"
#include "./stack.c"
#include "./subtree.c"
#include "./tree_cursor.c"
#include "./tree.c"
#include "./wasm_store.c"
