// Model assembly: phenotype statistics, starting residual variance, row blocks and
// terms, then the seeded draw source.
#include <cmath>

#include "mcmc/mcmc_model.h"

namespace lumbra {

// Fills a model from the inputs and leaves it ready for its first iteration. The order matters:
// the terms are built last because they take the address of the residual vector and of s2e, so
// both must already hold their starting values and the residuals must not be reallocated while the
// terms exist.
template <class M>
void MCMC<M>::populate(const phenotype_input& phenotype, const term_input& fixed_term,
                       const std::vector<term_input>& random_terms, const chain_settings& control, int index,
                       int team_size) {
  niter = control.niter;
  burnin = control.burnin;
  full_output = control.full_output;
  verbose = control.verbose;
  scale_e = control.scale_e;
  df_e = control.df_e;
  seed = control.seed;
  name = "PHENOTYPE_" + std::to_string(static_cast<long long>(index) + 1);
  phenotype_name_ = phenotype.name;

  n = phenotype.length;
  y = Eigen::Map<const Eigen::VectorXd>(phenotype.values, n);
  require_chi_square_degrees(static_cast<double>(n), df_e, "`control$df_e`", "n " + std::to_string(n));
  s2e_samples = Eigen::VectorXd::Zero(niter);
  n_samples = 0;
  s2e_sum = 0.0;
  const std::size_t L = random_terms.size();
  // One less than the number of random terms, but at least 1: zero, one or two random terms give
  // 1, three give 2.
  term_count = L >= 2 ? static_cast<int>(L - 1) : 1;

  missing.clear();
  double sum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(y[i]))
      missing.push_back(i);
    else
      sum += y[i];
  }
  has_missing = !missing.empty();
  const double observed = static_cast<double>(n - static_cast<Eigen::Index>(missing.size()));
  y_mean = sum / observed;
  double squares = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    // The NaN marks are still needed in this second pass, so they are replaced only here. A
    // missing entry starts at 0, not at y_mean, and the observed values stay uncentred.
    if (std::isnan(y[i])) {
      y[i] = 0.0;
    } else {
      const double deviation = y[i] - y_mean;
      squares += deviation * deviation;
    }
  }
  var_y = squares / (observed - 1.0);
  // Starts at var_y * (1 - 1 / (2 * term_count)): half of var_y for a term_count of 1, three
  // quarters for 2.
  s2e = var_y - var_y / (2.0 * term_count);
  residuals = y;

  thread_blocks = make_thread_blocks(n, team_size);

  terms.clear();
  terms.reserve(L + 1);
  terms.emplace_back(fixed_term, residuals.data(), &s2e, var_y, term_count, niter, burnin, full_output, "Effect_1");
  for (std::size_t k = 0; k < L; ++k)
    terms.emplace_back(random_terms[k], residuals.data(), &s2e, var_y, term_count, niter, burnin, full_output,
                       "Effect_" + std::to_string(k + 2));

  // Every index gets its own stream: seed 42 with index 2 seeds 44. The sum is unsigned, so it
  // wraps instead of overflowing.
  rng.seed(static_cast<unsigned int>(index) + seed);
  next_iteration = 0;
  chain_closed_ = false;
  console.clear();
}

template <class M>
void MCMC<M>::initialize_terms() {
  for (effects& term : terms) term.initialize(*kernel, n, phenotype_name_);
}

template void MCMC<base_methods_st>::populate(const phenotype_input&, const term_input&, const std::vector<term_input>&,
                                       const chain_settings&, int, int);
template void MCMC<base_methods_st>::initialize_terms();
template void MCMC<base_methods_mp>::populate(const phenotype_input&, const term_input&, const std::vector<term_input>&,
                                       const chain_settings&, int, int);
template void MCMC<base_methods_mp>::initialize_terms();

}  // namespace lumbra
