// The result of a finished chain: residual variance, predicted values, one entry
// per term.
#include "mcmc/mcmc_model.h"

namespace lumbra {

template <class M>
model_result MCMC<M>::summary() const {
  model_result result;
  result.name = name;
  result.residual_variance.posterior_mean = s2e_sum / static_cast<double>(n_samples);
  result.residual_variance.posterior = s2e_samples;
  result.residual_variance.scale_prior = scale_e;
  result.residual_variance.df_prior = df_e;
  result.predicted = Eigen::VectorXd::Zero(n);
  for (const effects& term : terms) term.add_prediction(result.predicted, n_samples);
  result.terms.reserve(terms.size());
  for (const effects& term : terms) result.terms.push_back(term.get_summary(n_samples));
  return result;
}

template model_result MCMC<base_methods_st>::summary() const;
template model_result MCMC<base_methods_mp>::summary() const;

}  // namespace lumbra
