#include "association/logistic_regression.h"

#include <algorithm>
#include <cmath>

#if defined(__GNUC__) && !defined(__clang__)
#define LUMBRA_UNROLL _Pragma("GCC unroll 8")
#elif defined(__clang__)
#define LUMBRA_UNROLL _Pragma("unroll")
#else
#define LUMBRA_UNROLL
#endif

namespace lumbra {
namespace {

using Eigen::Index;

// log(1 + exp(eta)) without overflow, from t = exp(-|eta|) <= 1; log(1 + t) in place of
// the slower log1p(t) costs an absolute error of about 1e-16, which is all a sum of
// log-likelihood terms keeps.
double log_one_plus_exp(double eta, double t) { return (eta > 0 ? eta : 0.0) + std::log(1.0 + t); }

bool small_step(const Eigen::VectorXd& step, const Eigen::VectorXd& beta, double tolerance) {
  for (Index k = 0; k < step.size(); ++k)
    if (!(std::abs(step[k]) <= tolerance * (1.0 + std::abs(beta[k])))) return false;
  return true;
}

// A log-likelihood that fell by more than rounding explains.
bool fell(double now, double before) { return !(now >= before - 1e-12 * (1.0 + std::abs(before))); }

// score = X'r and the lower triangle of X'WX, columns of `information` k apart, in one
// pass over the rows of X; for a design of K columns (0: any) the sums stay in
// registers rather than in memory.
template <int K>
void weighted_sums(const Eigen::MatrixXd& design, const Eigen::VectorXd& weights, const Eigen::VectorXd& residual,
                   double* score, double* information) {
  const Index n = design.rows();
  const Index k = K > 0 ? K : design.cols();
  if (K == 0) {
    for (Index i = 0; i < n; ++i)
      for (Index c = 0; c < k; ++c) {
        const double x = design(i, c);
        score[c] += x * residual[i];
        const double wx = weights[i] * x;
        for (Index l = c; l < k; ++l) information[c * k + l] += wx * design(i, l);
      }
    return;
  }
  constexpr int size = K > 0 ? K : 1;
  double sums[size] = {};
  double products[size * (size + 1) / 2] = {};
  const double* columns[size];
  for (int c = 0; c < size; ++c) columns[c] = design.data() + c * n;
  // Unrolled completely, the fixed-size sums become registers.
  for (Index i = 0; i < n; ++i) {
    double x[size];
    LUMBRA_UNROLL
    for (int c = 0; c < size; ++c) x[c] = columns[c][i];
    int at = 0;
    LUMBRA_UNROLL
    for (int c = 0; c < size; ++c) {
      sums[c] += x[c] * residual[i];
      const double wx = weights[i] * x[c];
      LUMBRA_UNROLL
      for (int l = c; l < size; ++l) products[at++] += wx * x[l];
    }
  }
  int at = 0;
  for (int c = 0; c < size; ++c) {
    score[c] = sums[c];
    for (int l = c; l < size; ++l) information[c * k + l] = products[at++];
  }
}

// Step halvings before a step counts as failed.
constexpr int halvings = 25;

}  // namespace

double logistic_loglik(const Eigen::Map<Eigen::VectorXd>& y, const Eigen::VectorXd& eta) {
  double sum = 0.0;
  for (Index i = 0; i < eta.size(); ++i) sum += y[i] * eta[i] - log_one_plus_exp(eta[i], std::exp(-std::abs(eta[i])));
  return sum;
}

logistic_fitter::logistic_fitter(const Eigen::Map<Eigen::VectorXd>& y, Index columns, const logistic_limits& limits)
    : y_(y), limits_(limits) {
  const Index n = y.size();
  eta_.resize(n);
  mu_.resize(n);
  residual_.resize(n);
  weights_.resize(n);
  score_.resize(columns);
  step_.resize(columns);
  trial_.resize(columns);
  weighted_.resize(n, columns);
  information_.resize(columns, columns);
  hat_.resize(columns, n);
}

bool logistic_fitter::evaluate(const Eigen::MatrixXd& design, const Eigen::VectorXd& beta, bool penalised) {
  const Index n = design.rows();
  const Index k = design.cols();
  eta_.noalias() = design * beta;
  // Without the penalty the score and the lower triangle of the information are summed
  // in the pass that makes the probabilities; the log-likelihood, which Newton-Raphson
  // needs only at its end, is summed only for the penalised fit.
  double loglik = 0.0;
  if (!penalised) {
    score_.setZero();
    information_.setZero();
  }
  double* score = score_.data();
  double* information = information_.data();
  for (Index i = 0; i < n; ++i) {
    const double eta = eta_[i];
    const double t = std::exp(-std::abs(eta));
    const double mu = eta >= 0 ? 1.0 / (1.0 + t) : t / (1.0 + t);
    mu_[i] = mu;
    weights_[i] = mu * (1.0 - mu);
    residual_[i] = y_[i] - mu;
    if (penalised) loglik += y_[i] * eta - log_one_plus_exp(eta, t);
  }
  if (!penalised) {
    switch (k) {
      case 2: weighted_sums<2>(design, weights_, residual_, score, information); break;
      case 3: weighted_sums<3>(design, weights_, residual_, score, information); break;
      case 4: weighted_sums<4>(design, weights_, residual_, score, information); break;
      case 5: weighted_sums<5>(design, weights_, residual_, score, information); break;
      case 6: weighted_sums<6>(design, weights_, residual_, score, information); break;
      default: weighted_sums<0>(design, weights_, residual_, score, information); break;
    }
  }
  loglik_ = loglik;
  if (penalised) {
    weighted_ = design.array().colwise() * weights_.array().sqrt();
    information_.noalias() = weighted_.transpose() * weighted_;
  }
  cholesky_.compute(information_);
  if (cholesky_.info() != Eigen::Success) return false;
  if (penalised) {
    const Eigen::MatrixXd& factor = cholesky_.matrixL();
    log_determinant_ = 2.0 * factor.diagonal().array().log().sum();
    // Leverages h_i = w_i x_i' I^-1 x_i, the squared columns of L^-1 (W^1/2 X)'.
    hat_ = weighted_.transpose();
    cholesky_.matrixL().solveInPlace(hat_);
    for (Index i = 0; i < n; ++i) residual_[i] += hat_.col(i).squaredNorm() * (0.5 - mu_[i]);
    score_.noalias() = design.transpose() * residual_;
  }
  return std::isfinite(loglik_) && score_.allFinite();
}

bool logistic_fitter::fit(const Eigen::MatrixXd& design, const Eigen::VectorXd& start, double null_loglik,
                          logistic_term& out) {
  Eigen::VectorXd beta = start;
  if (!evaluate(design, beta, false)) return false;
  bool converged = false;
  // As glm.fit, a step is halved only when it leads where the fit cannot be evaluated.
  for (int iteration = 0; iteration < limits_.iterations && !converged; ++iteration) {
    step_ = cholesky_.solve(score_);
    for (int cut = 0;; ++cut) {
      trial_ = beta + step_;
      if (evaluate(design, trial_, false)) break;
      if (cut == halvings) return false;
      step_ *= 0.5;
    }
    beta = trial_;
    if (eta_.cwiseAbs().maxCoeff() > limits_.separation_predictor) return false;
    converged = small_step(step_, beta, limits_.newton_tolerance);
  }
  if (!converged) return false;
  const Index last = beta.size() - 1;
  Eigen::VectorXd unit = Eigen::VectorXd::Zero(beta.size());
  unit[last] = 1.0;
  out.estimate = beta[last];
  out.se = std::sqrt(cholesky_.solve(unit)[last]);
  out.likelihood_ratio = std::max(0.0, 2.0 * (logistic_loglik(y_, eta_) - null_loglik));
  return std::isfinite(out.se);
}

bool logistic_fitter::firth_fit(const Eigen::MatrixXd& design, Eigen::VectorXd& beta, bool restricted,
                                double& penalised_loglik) {
  if (!evaluate(design, beta, true)) return false;
  double current = loglik_ + 0.5 * log_determinant_;
  const Index free = restricted ? beta.size() - 1 : beta.size();
  for (int iteration = 0; iteration < limits_.firth_iterations; ++iteration) {
    if (restricted) {
      step_.head(free) = information_.topLeftCorner(free, free).llt().solve(score_.head(free));
      step_[free] = 0.0;
    } else {
      step_ = cholesky_.solve(score_);
    }
    const double largest = step_.cwiseAbs().maxCoeff();
    if (!std::isfinite(largest)) return false;
    if (largest > limits_.largest_step) step_ *= limits_.largest_step / largest;
    int cut = 0;
    double trial_value;
    for (;; ++cut) {
      trial_ = beta + step_;
      if (evaluate(design, trial_, true)) {
        trial_value = loglik_ + 0.5 * log_determinant_;
        if (!fell(trial_value, current)) break;
      }
      if (cut == halvings) return false;
      step_ *= 0.5;
    }
    beta = trial_;
    current = trial_value;
    if (small_step(step_, beta, limits_.tolerance)) {
      penalised_loglik = current;
      return true;
    }
  }
  return false;
}

bool logistic_fitter::firth(const Eigen::MatrixXd& design, const Eigen::VectorXd& start, logistic_term& out) {
  const Index last = start.size() - 1;
  Eigen::VectorXd beta = start;
  double full, restricted;
  if (!firth_fit(design, beta, false, full)) return false;
  Eigen::VectorXd unit = Eigen::VectorXd::Zero(beta.size());
  unit[last] = 1.0;
  out.estimate = beta[last];
  out.se = std::sqrt(cholesky_.solve(unit)[last]);
  beta = start;
  beta[last] = 0.0;
  if (!firth_fit(design, beta, true, restricted)) return false;
  out.likelihood_ratio = std::max(0.0, 2.0 * (full - restricted));
  return std::isfinite(out.estimate) && std::isfinite(out.se);
}

}  // namespace lumbra
