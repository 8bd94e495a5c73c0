// The steps of multi-shift conjugate gradients as fused column passes: the seed
// systems' residuals and directions, and the shifted systems' solutions and
// directions, which follow the seed's residual by per-column scalars.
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

// One step of the seed systems (A + s_i I) x_i = b_i of conjugate gradients, given
// AD = A D for the search directions D (rows x count, column-major): per column
//   curvature = d'(AD + s d), alpha = rr / curvature (0 unless positive),
//   r_out = r - alpha (AD + s d), updated = |r_out|^2,
//   beta = updated / rr (0 unless rr is positive), d_out = r_out + beta d,
// on `threads` threads (by column). The outputs do not alias the inputs.
struct seed_step_scalars {
  double alpha, updated, beta;
};
void seed_step(const double* direction, const double* product, const double* residual, Eigen::Index rows,
               Eigen::Index count, const double* shift, const double* rr, double* residual_out, double* direction_out,
               seed_step_scalars* scalars, int threads);

}  // namespace lumbra

#endif
