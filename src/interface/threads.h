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

// The largest team a call runs: four threads per processor, and no more than the
// OpenMP thread limit. Larger counts are reduced to it before they reach OpenMP,
// whose runtime ends the process when it cannot create a team.
int most_threads();

// Converts `threads`, reduces it to `most_threads()` and applies it; returns the team
// size in use (at least 1). Throws std::runtime_error naming the count when the
// system cannot run that many threads at once.
int apply_thread_count(SEXP threads, eigen_threads mode);

// The OpenMP default team size of the calling thread.
int max_threads();

// Sets the OpenMP default team size (1 .. most_threads()) and nothing else.
void set_default_team_size(int team);

}  // namespace lumbra

#endif
