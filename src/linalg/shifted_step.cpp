/*
 * Advances conjugate-gradient columns by fused passes over their rows, so that several vector
 * updates share one read of the data. Each loop iteration writes only to its own output columns
 * and its own scalars, which lets OpenMP divide the columns among threads without locks. The seed
 * step produces new residuals, and the shifted step reads residual columns through an index.
 */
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
    // Several shifted columns may name the same seed residual, since it is only read here.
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

void seed_step(const double* direction, const double* product, const double* residual, Index rows, Index count,
               const double* shift, const double* rr, double* residual_out, double* direction_out,
               seed_step_scalars* scalars, int threads) {
  const int team = threads > 1 ? threads : 1;
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && count > 1)
  for (Index i = 0; i < count; ++i) {
    const double* d = direction + i * rows;
    const double* ad = product + i * rows;
    const double* r = residual + i * rows;
    double* r_out = residual_out + i * rows;
    double* d_out = direction_out + i * rows;
    const double s = shift[i];
    double curvature = 0;
    // The shift enters through s * d, so the shifted matrix is never formed.
    for (Index k = 0; k < rows; ++k) curvature += d[k] * (ad[k] + s * d[k]);
    // A zero direction has zero curvature; alpha is then 0 instead of the result of 0 / 0.
    const double alpha = curvature > 0 ? rr[i] / curvature : 0;
    double updated = 0;
    for (Index k = 0; k < rows; ++k) {
      r_out[k] = r[k] - alpha * (ad[k] + s * d[k]);
      updated += r_out[k] * r_out[k];
    }
    // With rr = 4 and updated = 1, beta is 0.25; with rr = 0 the new direction is just the new
    // residual.
    const double beta = rr[i] > 0 ? updated / rr[i] : 0;
    for (Index k = 0; k < rows; ++k) d_out[k] = r_out[k] + beta * d[k];
    scalars[i] = {alpha, updated, beta};
  }
}

}  // namespace lumbra
