#include "mcmc/term.h"

#include <stdexcept>
#include <utility>

#include "methods/threaded_sweep.h"
#include "memory/allocation_failure.h"
#include "linalg/sparse_block_product.h"

namespace lumbra {

term::term(const term_input& input, std::string name)
    : design_(input.design),
      settings_(input.settings),
      name_(std::move(name)),
      design_name_(input.design_name),
      settings_name_(input.settings_name) {}

void term::initialize(Eigen::Index n_observations, const std::string& phenotype_name,
                      double var_y, int term_count, int niter, int n_saved) {
  prior_.reset();
  // The kernels and the summary index the residual vector by design row.
  if (design_.rows != n_observations)
    throw std::invalid_argument("term " + name_ + ": " + design_name_ + " has " + std::to_string(design_.rows) +
                                " rows, " + phenotype_name + " has " + std::to_string(n_observations) + " entries");
  const std::string& method = settings_.method;
  std::unique_ptr<prior> created = make_prior(method);
  if (!created)
    throw std::invalid_argument("term " + name_ + ": " + settings_name_ + "$method is \"" + method +
                                "\"; it must be \"fixed\", \"random\" or \"BayesA\"");
  // A variance draw with fewer than one chi-square degree of freedom is undefined.
  const std::string df_setting = settings_name_ + "$df";
  if (method == "random")
    require_chi_square_degrees(static_cast<double>(design_.cols), settings_.df, df_setting,
                               "ncol " + std::to_string(design_.cols));
  else if (method == "BayesA")
    require_chi_square_degrees(1.0, settings_.df, df_setting, "1");
  prior_ = std::move(created);
  state_ = coefficient_state();
  state_.scale = settings_.scale;
  state_.df = settings_.df;
  state_.xtx = design_.sparse ? sums_of_squares(design_.sparse_view()) : sums_of_squares(design_.dense_view());
  state_.ncol = static_cast<int>(design_.cols);
  prior_->start(state_, var_y, term_count);
  state_.estimates = Eigen::VectorXd::Zero(state_.ncol);
  state_.estimates_sum = Eigen::VectorXd::Zero(state_.ncol);
  state_.variance_samples.assign(static_cast<std::size_t>(niter), 0.0);
  state_.learn_scale = settings_.learn_scale && method == "BayesA";
  if (state_.learn_scale) {
    state_.scale_shape = settings_.scale_shape;
    state_.scale_rate = settings_.scale_rate;
    state_.scale_samples.assign(static_cast<std::size_t>(niter), 0.0);
  }
  saved_ = -1;
  if (n_saved >= 0) {
    saved_ = 0;
    save_variances_ = method == "BayesA";
    estimate_samples_ = result_matrix(state_.ncol, n_saved, "matrix of saved samples");
    if (save_variances_) variance_samples_ = result_matrix(state_.ncol, n_saved, "matrix of saved samples");
  }
}

void term::save_sample() {
  estimate_samples_.col(saved_) = state_.estimates;
  if (save_variances_) variance_samples_.col(saved_) = state_.variances;
  ++saved_;
}

void term::sweep(const sweep_kernel& kernel, double* residuals, double s2e, sampler& rng) {
  if (design_.sparse)
    lumbra::sweep(design_.sparse_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng);
  else if (kernel.team)
    kernel.team->sweep(design_.dense_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng);
  else
    lumbra::sweep(kernel.passes, design_.dense_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e,
                  rng);
}

term_result term::summary(int n_samples) const {
  term_result result;
  result.type = settings_.sparse_or_dense;
  result.method = settings_.method;
  result.scale_prior = settings_.scale;
  result.df_prior = settings_.df;
  result.posterior = prior_->summary(state_, n_samples);
  if (saved_ >= 0) {
    result.has_samples = true;
    result.estimate_samples = estimate_samples_;
    if (save_variances_) result.variance_samples = variance_samples_;
  }
  return result;
}

void term::add_prediction(Eigen::VectorXd& predicted, int n_samples) const {
  const Eigen::VectorXd b = state_.estimates_sum / static_cast<double>(n_samples);
  if (design_.sparse) {
    sparse_times_block(design_.sparse_view(), b.data(), b.size(), 1, predicted.data(), predicted.size(),
                       block_output::accumulate);
  } else {
    predicted.noalias() += design_.dense_view() * b;
  }
}

}  // namespace lumbra
