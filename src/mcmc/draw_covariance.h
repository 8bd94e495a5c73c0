// The sample covariance matrix of a chain's coefficient vectors, for posterior
// standard deviations of linear maps of them (genetic values of a kernel, marker
// effects solved back from eigen coefficients, an intercept beside centred
// covariates). Draws are collected in blocks and folded in with one rank-k update
// per block (Chan's pairwise combination of centred scatters), so the cost is a
// matrix-matrix product's per draw and the sums stay centred.
#ifndef LUMBRA_MCMC_DRAW_COVARIANCE_H
#define LUMBRA_MCMC_DRAW_COVARIANCE_H

#include "eigen.h"

namespace lumbra {

class draw_covariance {
 public:
  // Draws of `size` coefficients; no memory is taken for size 0.
  void start(Eigen::Index size);
  void add(const Eigen::VectorXd& draw);
  // The covariance (divisor count - 1) of the draws added so far.
  Eigen::MatrixXd covariance() const;

 private:
  static void fold(const Eigen::MatrixXd& block, Eigen::Index used, Eigen::MatrixXd& scatter, Eigen::VectorXd& mean,
                   double& count);

  Eigen::MatrixXd block_;    // size x block width, the draws not yet folded in
  Eigen::Index pending_ = 0;
  Eigen::MatrixXd scatter_;  // lower triangle of the centred sum of squares and products
  Eigen::VectorXd mean_;
  double count_ = 0.0;
};

}  // namespace lumbra

#endif
