// The exact mixed-model test of every marker on rotated data: the variance ratio
// delta = sigma_e^2 / sigma_g^2 is re-estimated by REML with the marker among the
// covariates, then the marker is tested by weighted least squares at that ratio.
// After the rotation by the relationship matrix's eigenvectors the covariance is
// sigma_g^2 diag(s + delta), so one restricted likelihood costs O(n).
#ifndef LUMBRA_ASSOCIATION_MARKER_REML_H
#define LUMBRA_ASSOCIATION_MARKER_REML_H

#include <vector>

#include "eigen.h"

namespace lumbra {

struct marker_reml_inputs {
  Eigen::Ref<const Eigen::VectorXd> y;         // rotated phenotype, n
  Eigen::Ref<const Eigen::MatrixXd> fixed;     // rotated covariates, n x c
  Eigen::Ref<const Eigen::VectorXd> values;    // eigenvalues s, n
  Eigen::Ref<const Eigen::MatrixXd> markers;   // rotated markers, n x m
  std::vector<double> grid;                    // log delta, increasing, at least 2 points
};

// Per marker: estimate, standard error (residual variance on n - c - 1 df) and the
// REML delta; NaN where the marker is collinear with the covariates. The search
// evaluates the grid, then refines the best point by Brent's method within its
// neighbours, so a likelihood with several maxima keeps the highest one found on the
// grid.
struct marker_reml_fits {
  Eigen::VectorXd estimate, se, delta;
};

marker_reml_fits marker_reml_scan(const marker_reml_inputs& in, int team);

}  // namespace lumbra

#endif
