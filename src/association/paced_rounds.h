// The marker scans' parallel loop over blocks of markers, in rounds: one parallel
// region per round, then a hook on the calling thread (progress, interrupts). A round
// is sized from the pace of the rounds before it to last about round_seconds: long
// enough that the end-of-region wait for the slowest thread is rare on a busy machine,
// short enough for a prompt interrupt. Rounds group whole blocks and never change a
// result. Nothing leaves the region: each thread's first failure is kept and rethrown
// once the region has ended.
#ifndef LUMBRA_ASSOCIATION_PACED_ROUNDS_H
#define LUMBRA_ASSOCIATION_PACED_ROUNDS_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {

constexpr double round_seconds = 0.2;

inline double wall_seconds() {
#ifdef _OPENMP
  return omp_get_wtime();
#else
  return 0.0;
#endif
}

inline int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// Calls scan(block, thread) for every block in [0, blocks) on `threads` threads, and
// after_round(blocks_done) after each round.
template <class Scan, class AfterRound>
void run_paced_rounds(std::int64_t blocks, int threads, Scan&& scan, AfterRound&& after_round) {
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
  std::int64_t round_blocks = threads;
  for (std::int64_t start = 0, end; start < blocks; start = end) {
    end = std::min(blocks, start + round_blocks);
    const double round_start = wall_seconds();
#pragma omp parallel num_threads(threads)
    {
      const int me = thread_number();
#pragma omp for schedule(dynamic, 1)
      for (std::int64_t block = start; block < end; ++block) {
        if (failures[me]) continue;
        try {
          scan(block, me);
        } catch (...) {
          failures[me] = std::current_exception();
        }
      }
    }
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    const double pace = static_cast<double>(end - start) / std::max(wall_seconds() - round_start, 1e-6);
    round_blocks = std::max<std::int64_t>(threads, static_cast<std::int64_t>(std::min(pace * round_seconds, 1e9)));
    after_round(end);
  }
}

}  // namespace lumbra

#endif
