#include "linalg/shifted_step.h"

namespace lumbra {

using Eigen::Index;

void shifted_step(const double* solution, const double* direction, const double* residual, Index rows,
                  const int* columns, Index count, const double* a, const double* z, const double* b,
                  double* solution_out, double* direction_out, int threads) {
  const int team = threads > 1 ? threads : 1;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && count > 1)
  for (Index i = 0; i < count; ++i) {
    const double* x = solution + i * rows;
    const double* p = direction + i * rows;
    const double* r = residual + static_cast<Index>(columns[i]) * rows;
    double* x_out = solution_out + i * rows;
    double* p_out = direction_out + i * rows;
    const double ai = a[i], zi = z[i], bi = b[i];
    for (Index k = 0; k < rows; ++k) {
      x_out[k] = x[k] + ai * p[k];
      p_out[k] = zi * r[k] + bi * p[k];
    }
  }
}

}  // namespace lumbra
