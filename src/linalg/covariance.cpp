#include "linalg/covariance.h"

#include <cmath>

#include "memory/allocation_failure.h"

namespace lumbra {

using Index = Eigen::Index;

Eigen::MatrixXd weighted_covariance(const Eigen::Map<Eigen::MatrixXd>& X, const Eigen::Map<Eigen::VectorXd>& w,
                                    double lambda, bool correlation, const product_settings& settings) {
  const Index n = X.rows(), p = X.cols();
  Eigen::VectorXd means(p);
  const int team = X.size() < (Index(1) << 20) ? 1 : settings.threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < p; ++j) means[j] = X.col(j).dot(w);
  const double q = w.squaredNorm();

  // Both factors read X in place: element (j, i) is x_ij - mu_j, the left one
  // weighted by w_i.
  product_factor centred = factor_of_transpose(X);
  centred.offset = means.data();
  centred.offset_by_inner = false;
  product_factor weighted = centred;
  weighted.scale = w.data();
  Eigen::MatrixXd C = result_matrix(p, p);
  C.setZero();
  blocked_product(weighted, centred, p, p, n, true, settings, C.data(), p);

  // Scaled on the lower triangle and mirrored, so the result stays exactly symmetric.
  const double factor = 1.0 - lambda, denominator = 1.0 - q;
  for (Index k = 0; k < p; ++k)
    for (Index j = k; j < p; ++j) C(j, k) = C(j, k) * factor / denominator;
  if (correlation) {
    Eigen::VectorXd r(p);
    for (Index j = 0; j < p; ++j) r[j] = 1.0 / std::sqrt(C(j, j));
    for (Index k = 0; k < p; ++k)
      for (Index j = k; j < p; ++j) C(j, k) = r[j] * C(j, k) * r[k];
  }
  for (Index j = 0; j < p; ++j) C(j, j) += lambda;
  mirror_lower(C.data(), p, p);
  return C;
}

}  // namespace lumbra
