/*
 * Runs the data-augmentation part of a probit chain: whole-number categories are turned into
 * continuous liabilities, which the rest of the model then fits as if they were the response. A
 * start sets thresholds, liabilities and residuals; each iteration then redraws the liabilities
 * around the current linear predictor and moves the free thresholds. The linear predictor is never
 * stored: it is recovered as liability minus residual, so the caller's residual vector and the
 * liabilities kept here must stay in step. Accumulation adds up thresholds, category probabilities
 * and log-likelihood, which the accessors divide by the number of accumulated states.
 */
#include "mcmc/ordinal_response.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "methods/ordinal.h"

namespace lumbra {

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
}

void ordinal_response::start(const double* values, Eigen::Index n, int niter, const std::string& phenotype_name,
                             double* residuals) {
  n_ = n;
  category_.assign(static_cast<std::size_t>(n), 0);
  categories_ = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) continue;
    // Tested before the cast to int, so fractions, infinities and values outside 1 to 1000 never
    // reach it. The upper bound also limits the columns allocated per category below.
    if (!(v >= 1.0 && v <= 1000.0 && v == std::floor(v)))
      throw std::invalid_argument(phenotype_name + " has the value " + std::to_string(v) +
                                  " at " + std::to_string(i + 1) + "; an ordinal response takes the categories 1, 2, ...");
    category_[static_cast<std::size_t>(i)] = static_cast<int>(v);
    categories_ = std::max(categories_, static_cast<int>(v));
  }
  if (categories_ < 2)
    throw std::invalid_argument(phenotype_name + " has fewer than 2 categories; an ordinal response needs at least 2");
  // With 4 categories the starting thresholds are -inf, 0, 1, 2, +inf.
  thresholds_.assign(static_cast<std::size_t>(categories_ + 1), 0.0);
  thresholds_[0] = -infinity;
  for (int c = 1; c < categories_; ++c) thresholds_[c] = c - 1.0;
  thresholds_[categories_] = infinity;
  liabilities_ = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const int c = category_[static_cast<std::size_t>(i)];
    if (c == 0) continue;
    // The two end categories have an infinite side, so an interval of width 1 stands in for it.
    // With 4 categories the starting liabilities are -0.5, 0.5, 1.5 and 2.5; missing entries keep
    // 0.
    const double lower = c == 1 ? thresholds_[1] - 1.0 : thresholds_[c - 1];
    const double upper = c == categories_ ? thresholds_[c - 1] + 1.0 : thresholds_[c];
    liabilities_[i] = 0.5 * (lower + upper);
  }
  for (Eigen::Index i = 0; i < n; ++i) residuals[i] = liabilities_[i];
  threshold_samples_ = Eigen::MatrixXd::Zero(niter, categories_ - 1);
  threshold_sums_ = Eigen::VectorXd::Zero(categories_ - 1);
  probability_sums_ = Eigen::MatrixXd::Zero(n, categories_);
  log_likelihood_sum_ = 0.0;
}

void ordinal_response::draw(double* residuals, sampler& rng, int iteration) {
  for (Eigen::Index i = 0; i < n_; ++i) {
    // Sweeps change only the residuals, so the old liability minus the current residual gives the
    // updated linear predictor. It must be read before either is overwritten.
    const double eta = liabilities_[i] - residuals[i];
    const int c = category_[static_cast<std::size_t>(i)];
    const double liability = c == 0 ? eta + rng.rnorm(0.0, 1.0)
                                    : draw_truncated_normal(eta, thresholds_[c - 1], thresholds_[c], rng);
    residuals[i] = liability - eta;
    liabilities_[i] = liability;
  }
  // t[c] for c = 2 ... C - 1 lies between the largest liability of category c and
  // the smallest of category c + 1, and between its neighbours.
  if (categories_ > 2) {
    std::vector<double> largest(static_cast<std::size_t>(categories_ + 1), -infinity);
    std::vector<double> smallest(static_cast<std::size_t>(categories_ + 1), infinity);
    for (Eigen::Index i = 0; i < n_; ++i) {
      const int c = category_[static_cast<std::size_t>(i)];
      if (c == 0) continue;
      largest[c] = std::max(largest[c], liabilities_[i]);
      smallest[c] = std::min(smallest[c], liabilities_[i]);
    }
    // Starts at 2 because t[1] stays at 0 to fix the location of the scale. Going upwards, each
    // draw is bounded below by the neighbour just redrawn and above by the one not yet redrawn,
    // which keeps the thresholds ordered.
    for (int c = 2; c < categories_; ++c) {
      const double lower = std::max(largest[c], thresholds_[c - 1]);
      const double upper = std::min(smallest[c + 1], thresholds_[c + 1]);
      // An empty category next to an open end leaves one side unbounded: the
      // threshold keeps its value there.
      if (std::isfinite(lower) && std::isfinite(upper)) thresholds_[c] = lower + rng.runif() * (upper - lower);
    }
  }
  for (int c = 1; c < categories_; ++c) threshold_samples_(iteration, c - 1) = thresholds_[c];
}

void ordinal_response::accumulate(const double* residuals) {
  for (int c = 1; c < categories_; ++c) threshold_sums_[c - 1] += thresholds_[c];
  for (Eigen::Index i = 0; i < n_; ++i) {
    const double eta = liabilities_[i] - residuals[i];
    double below = 0.0;
    for (int c = 1; c <= categories_; ++c) {
      // The last category from its own tail, which keeps its precision when small.
      const double up = c == categories_ ? 1.0 : normal_cdf(thresholds_[c] - eta);
      // For 3 categories with thresholds 0 and 1 and eta 0, this gives about 0.500, 0.341 and
      // 0.159.
      const double p = c == categories_ ? normal_cdf(eta - thresholds_[c - 1]) : up - below;
      probability_sums_(i, c - 1) += p;
      // A missing entry has category 0, which matches no c: it gets probabilities but adds nothing
      // to the log-likelihood.
      if (category_[static_cast<std::size_t>(i)] == c) log_likelihood_sum_ += std::log(p);
      below = up;
    }
  }
}

Eigen::MatrixXd ordinal_response::probabilities(int n_samples) const {
  return probability_sums_ / static_cast<double>(n_samples);
}

Eigen::VectorXd ordinal_response::threshold_means(int n_samples) const {
  return threshold_sums_ / static_cast<double>(n_samples);
}

}  // namespace lumbra
