// Logistic regression of a 0/1 outcome on a small dense design whose last column is
// the tested term: the maximum-likelihood fit by Newton-Raphson, and Firth's
// penalised fit (the log-likelihood plus half the log-determinant of the Fisher
// information), which stays finite under separation.
#ifndef LUMBRA_ASSOCIATION_LOGISTIC_REGRESSION_H
#define LUMBRA_ASSOCIATION_LOGISTIC_REGRESSION_H

#include "eigen.h"

namespace lumbra {

struct logistic_limits {
  int iterations = 25;        // Newton-Raphson steps before the fit counts as not converged
  int firth_iterations = 100;
  // A fit has converged when its last step moved no coefficient by more than the
  // tolerance times (1 + |coefficient|): Newton-Raphson converges quadratically, so its
  // estimates are then about the square of its tolerance from the maximum; Firth's steps
  // (which leave out the derivative of the penalty) converge only linearly.
  double newton_tolerance = 1e-7;
  double tolerance = 1e-10;
  // A linear predictor beyond this (fitted probabilities within about 1e-13 of 0 or 1)
  // counts as separation: the likelihood has no finite maximum in that direction.
  double separation_predictor = 30.0;
  double largest_step = 5.0;  // Firth steps are cut to this, as in Heinze and Schemper's method
};

// The tested (last) coefficient: estimate, standard error from the inverse information
// at the estimate, and the likelihood-ratio statistic against the fit without it.
struct logistic_term {
  double estimate;
  double se;
  double likelihood_ratio;
};

// Per-thread storage for the fits of one design shape; reused from marker to marker.
class logistic_fitter {
 public:
  logistic_fitter(const Eigen::Map<Eigen::VectorXd>& y, Eigen::Index columns, const logistic_limits& limits);

  // The maximum-likelihood fit of y on `design` (n x columns) from `start`; the likelihood
  // ratio is taken against `null_loglik`, the log-likelihood of the fit without the last
  // column. False when the fit did not converge or separates; `out` is then unspecified.
  bool fit(const Eigen::MatrixXd& design, const Eigen::VectorXd& start, double null_loglik, logistic_term& out);

  // Firth's fit, its Wald standard error and the penalised likelihood-ratio statistic
  // against Firth's fit with the last coefficient held at 0 (the information of the
  // whole design in the penalty). False when either fit did not converge.
  bool firth(const Eigen::MatrixXd& design, const Eigen::VectorXd& start, logistic_term& out);

 private:
  // Fitted probabilities, weights, log-likelihood, information and score at `beta`; the
  // penalty and the modified score with `penalised`. False when the information is not
  // positive definite or a value is not finite.
  bool evaluate(const Eigen::MatrixXd& design, const Eigen::VectorXd& beta, bool penalised);
  bool firth_fit(const Eigen::MatrixXd& design, Eigen::VectorXd& beta, bool restricted, double& penalised_loglik);

  const Eigen::Map<Eigen::VectorXd>& y_;
  logistic_limits limits_;
  Eigen::VectorXd eta_, mu_, residual_, weights_, score_, step_, trial_;
  Eigen::MatrixXd weighted_, information_, hat_;
  Eigen::LLT<Eigen::MatrixXd> cholesky_;
  double loglik_ = 0.0;
  double log_determinant_ = 0.0;
};

// Log-likelihood of 0/1 outcomes at linear predictors `eta`, stable for large |eta|.
double logistic_loglik(const Eigen::Map<Eigen::VectorXd>& y, const Eigen::VectorXd& eta);

}  // namespace lumbra

#endif
