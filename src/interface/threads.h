// Thread-count arguments. The OpenMP default team size and Eigen's thread count are
// process-wide and stay as the last call left them.
#ifndef LUMBRA_INTERFACE_THREADS_H
#define LUMBRA_INTERFACE_THREADS_H

#include "interface/r_api.h"

namespace lumbra {

enum class eigen_threads {
  // Eigen's parallel products follow the thread count.
  products,
  // The entry point runs its own OpenMP teams: Eigen stays on one thread and is
  // prepared for use from several threads.
  own_teams
};

// Converts `threads` and applies it; returns the team size in use (at least 1).
int apply_thread_count(SEXP threads, eigen_threads mode);

int max_threads();

}  // namespace lumbra

#endif
