/*
 * Splits n rows into contiguous, near-equal blocks, one per thread and at least one: 10 rows on 4
 * threads give lengths 2, 3, 2, 3.
 */
#include "methods/design_views.h"

namespace lumbra {

thread_blocks_t make_thread_blocks(std::int64_t n, int threads) {
  const std::int64_t T = threads > 0 ? threads : 1;
  thread_blocks_t blocks(static_cast<std::size_t>(T));
  for (std::int64_t t = 0; t < T; ++t) {
    thread_block& block = blocks[static_cast<std::size_t>(t)];
    block.start = t * n / T;
    block.end = t == T - 1 ? n : (t + 1) * n / T;
    block.length = block.end - block.start;
  }
  return blocks;
}

}  // namespace lumbra
