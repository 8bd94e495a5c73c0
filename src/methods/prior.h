// The prior of a term's coefficients: which prior variance each coefficient gets,
// whether and how it is drawn every iteration, which running sums are kept and what
// the term reports. The sweep itself knows nothing of priors: they reach it only
// through `variances`.
#ifndef LUMBRA_METHODS_PRIOR_H
#define LUMBRA_METHODS_PRIOR_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eigen.h"
#include "methods/sampler.h"

namespace lumbra {

// A term's posterior summary: named numeric vectors in result order (a number is a
// vector of length 1).
using named_values = std::vector<std::pair<std::string, Eigen::VectorXd>>;

// The chain state of one term's coefficients.
struct coefficient_state {
  int ncol = 0;
  double scale = 0.0;  // prior scale of the variance(s)
  double df = 0.0;     // prior degrees of freedom
  Eigen::VectorXd xtx;  // column sums of squares
  Eigen::VectorXd estimates;
  Eigen::VectorXd estimates_sum;
  Eigen::VectorXd variances;  // prior variance of every coefficient
  Eigen::VectorXd variances_sum;
  // Per iteration: the shared variance, or the mean of the coefficients' own
  // variances (BayesA, BayesB, BL).
  std::vector<double> variance_samples;
  // A learned BayesA scale (or BL lambda^2): its Gamma prior, its draw of every
  // iteration and the sums over the kept ones.
  bool learn_scale = false;
  double scale_shape = 0.0;
  double scale_rate = 0.0;
  std::vector<double> scale_samples;
  double scale_sum = 0.0;
  double scale_squares = 0.0;
  // Spike and slab (BayesB, BayesC): the prior inclusion probability pi, learned
  // under a Beta(pi_shape1, pi_shape2) prior when learn_pi, and the indicators.
  bool selects = false;
  double pi = 1.0;
  bool learn_pi = false;
  double pi_shape1 = 1.0;
  double pi_shape2 = 1.0;
  std::vector<int> included;
  std::vector<double> pi_samples;
  double pi_sum = 0.0;
  double pi_squares = 0.0;
  // Sums of squares over the kept iterations, for posterior standard deviations,
  // and the count of kept iterations in which each coefficient was included.
  Eigen::VectorXd estimates_squares;
  Eigen::VectorXd variances_squares;
  Eigen::VectorXd included_sum;
};

class prior {
 public:
  virtual ~prior() = default;
  // Starting variances (and their sums) for `ncol` coefficients.
  virtual void start(coefficient_state& state, double var_y, int term_count) const = 0;
  // Draws the variance(s) given the coefficients just drawn.
  virtual void draw_variances(coefficient_state& state, sampler& rng, int iteration) const = 0;
  // Adds the current state to the running sums.
  virtual void accumulate(coefficient_state& state) const = 0;
  virtual named_values summary(const coefficient_state& state, int n_samples) const = 0;
  // Whether the variance sums hold one shared variance (entry 0) rather than one per
  // coefficient; a flat prior has none.
  virtual bool shared_variance() const { return true; }
  virtual bool has_variances() const { return true; }
};

// "fixed" (variance 1000 * var(y), never drawn), "random" (one shared variance) or
// "BayesA" (one variance per coefficient, and optionally the scale of their prior);
// with `all_kinds` also "BayesB", "BayesC" (spike and slab) and "BL" (Bayesian
// LASSO). Null for any other name.
std::unique_ptr<prior> make_prior(const std::string& method, bool all_kinds = false);

// The kinds make_prior knows, as a message lists them.
std::string prior_kinds_text(bool all_kinds);

}  // namespace lumbra

#endif
