// A finished model's result, in the order R receives it.
#ifndef LUMBRA_MCMC_MODEL_RESULTS_H
#define LUMBRA_MCMC_MODEL_RESULTS_H

#include <string>
#include <vector>

#include "methods/prior.h"

namespace lumbra {

struct term_result {
  std::string type;
  std::string method;
  double scale_prior = 0.0;
  double df_prior = 0.0;
  named_values posterior;
  // Saved draws, one column per saved iteration, with a thinned chain only.
  bool has_samples = false;
  Eigen::MatrixXd estimate_samples;
  bool has_variance_samples = false;  // terms with a variance per coefficient
  Eigen::MatrixXd variance_samples;
  // With the "covariance" setting: the covariance matrix of the kept draws.
  bool has_covariance = false;
  Eigen::MatrixXd estimates_covariance;
};

struct residual_result {
  double posterior_mean = 0.0;
  Eigen::VectorXd posterior;
  double scale_prior = 0.0;
  double df_prior = 0.0;
};

struct model_result {
  std::string name;
  residual_result residual_variance;
  Eigen::VectorXd predicted;
  std::vector<term_result> terms;  // Effect_1 (fixed), Effect_2, ...
  bool thinned = false;
  Eigen::VectorXd predicted_sd;  // with a thinned chain only
  // With all kinds: the mean over the kept iterations of the log-likelihood of the
  // observed values.
  bool has_log_likelihood = false;
  double log_likelihood_mean = 0.0;
  // An ordinal response: posterior mean probability of each category for every
  // observation, and the thresholds t[1] ... t[C - 1].
  bool ordinal = false;
  Eigen::MatrixXd category_probabilities;
  Eigen::VectorXd threshold_means;
  Eigen::MatrixXd threshold_samples;
};

}  // namespace lumbra

#endif
