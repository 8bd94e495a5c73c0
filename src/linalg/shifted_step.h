// One step of a shifted system in multi-shift conjugate gradients: the shifted
// solution and search direction follow the seed system's residual by per-column
// scalars, so a step is two fused column updates.
#ifndef LUMBRA_LINALG_SHIFTED_STEP_H
#define LUMBRA_LINALG_SHIFTED_STEP_H

#include "eigen.h"

namespace lumbra {

// For column i of the shifted system (rows x count, column-major), whose seed
// residual is column columns[i] of `residual`:
//   solution_out[, i]  = solution[, i] + a[i] direction[, i]
//   direction_out[, i] = z[i] residual[, columns[i]] + b[i] direction[, i]
// on `threads` threads (by column). The outputs do not alias the inputs.
void shifted_step(const double* solution, const double* direction, const double* residual, Eigen::Index rows,
                  const int* columns, Eigen::Index count, const double* a, const double* z, const double* b,
                  double* solution_out, double* direction_out, int threads);

}  // namespace lumbra

#endif
