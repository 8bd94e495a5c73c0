// Weighted covariance (or correlation) of the columns of a data matrix, shrunk
// towards the identity.
#ifndef LUMBRA_LINALG_COVARIANCE_H
#define LUMBRA_LINALG_COVARIANCE_H

#include "linalg/blocked_product.h"
#include "eigen.h"

namespace lumbra {

// With mu = w' X and q = sum(w^2): C = Z' diag(w) Z (1 - lambda) / (1 - q), Z = X - 1 mu;
// with `correlation`, C is scaled to unit diagonal; then lambda is added to the
// diagonal. w holds one weight per row of X; the result is exactly symmetric.
Eigen::MatrixXd weighted_covariance(const Eigen::Map<Eigen::MatrixXd>& X, const Eigen::Map<Eigen::VectorXd>& w,
                                    double lambda, bool correlation, const product_settings& settings);

}  // namespace lumbra

#endif
