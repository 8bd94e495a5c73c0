#include "interface/threads.h"

#include "eigen.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include "interface/convert.h"

namespace lumbra {

int apply_thread_count(SEXP threads, eigen_threads mode) {
  const int requested = as_int(threads);
  const int team = requested > 0 ? requested : 1;
#ifdef _OPENMP
  omp_set_num_threads(team);
#endif
  if (mode == eigen_threads::products) {
    Eigen::setNbThreads(requested);
  } else {
    Eigen::initParallel();
    Eigen::setNbThreads(1);
  }
  return team;
}

int max_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

}  // namespace lumbra
