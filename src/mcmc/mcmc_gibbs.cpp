// The Gibbs loop. Draw order within an iteration: coefficients of every term, the
// term variances, the residual variance, then one draw per missing observation.
#include <cmath>
#include <cstdio>

#include "mcmc/mcmc_model.h"

namespace lumbra {

template <class M>
void MCMC<M>::iterate(int iteration) {
  // All terms work on the same residual vector, so term order matters: a later term is sampled
  // against the residuals as the earlier ones left them.
  for (effects& term : terms)
    term.method_object->sample_effects(*kernel, term.xtx, term.estimates, term.residuals, term.variances, term.s2e,
                                       rng, thread_blocks);
  for (effects& term : terms)
    term.method_object->sample_variance(term.variances, term.scale, term.df, term.estimates, term.ncol, rng,
                                        term.variance_samples, iteration);
  // Nothing recomputes the residuals here, so the sum of squares relies on the sweeps having kept
  // them current. It includes the values last drawn for missing observations, which matches the
  // count n.
  const double ss = residuals.squaredNorm();
  s2e = rng.draw_variance(ss, static_cast<int>(n), df_e, scale_e);
  s2e_samples[iteration] = s2e;
  if (has_missing) {
    const double sd = std::sqrt(s2e);
    // Uses the variance just drawn; the next iteration's sweeps then start from these values.
    for (Eigen::Index m : missing) residuals[m] = rng.rnorm(0.0, sd);
  }
  // Iterations count from 0, so burnin 10 with niter 100 keeps iterations 11 to 99, which is 89
  // samples.
  if (iteration > burnin) {
    for (effects& term : terms)
      term.method_object->update_means(term.estimates_sum, term.estimates, term.variances_sum, term.variances);
    ++n_samples;
    s2e_sum += s2e;
  }
  if (verbose) {
    char line[96];
    std::snprintf(line, sizeof line, "\nIteration: %d   s2e: %g", iteration, s2e);
    console += line;
  }
}

template <class M>
bool MCMC<M>::gibbs(chain_clock::time_point deadline) {
  // A closed chain returns at once, so a repeated call neither samples further nor adds a second
  // closing newline.
  if (chain_closed_) return true;
  while (next_iteration < niter) {
    iterate(next_iteration);
    ++next_iteration;
    if (chain_clock::now() >= deadline) break;
  }
  if (next_iteration >= niter) {
    chain_closed_ = true;
    if (verbose) console += "\n";
  }
  return chain_closed_;
}

// The template members are defined in this source file, so each kernel type needs its
// instantiation here or other files would fail to link.
template void MCMC<base_methods_st>::iterate(int);
template bool MCMC<base_methods_st>::gibbs(chain_clock::time_point);
template void MCMC<base_methods_mp>::iterate(int);
template bool MCMC<base_methods_mp>::gibbs(chain_clock::time_point);

}  // namespace lumbra
