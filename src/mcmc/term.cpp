/*
 * Carries one term through a chain: it validates the settings, sets up the coefficient state,
 * picks the sweep that suits the design's storage, and turns running sums into posterior
 * summaries. Initialization must come first, then preparation with the same kernel that will
 * sweep, since the Gram matrices built there are used by the block sweeps. During the chain,
 * sweeps update the coefficients and the shared residuals together, the prior redraws the
 * variances, and accumulation adds the current state to the sums. Summary and prediction read only
 * those sums and the saved draws, so the sample count they receive must equal the number of
 * accumulations.
 */
#include "mcmc/term.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "methods/coded_columns.h"
#include "methods/threaded_sweep.h"
#include "memory/allocation_failure.h"
#include "linalg/sparse_block_product.h"

namespace lumbra {

// Copies the descriptions only: the matrix pointers inside the design still refer to storage owned
// elsewhere, which must outlive the term. Checks and allocations wait for initialize().
term::term(const term_input& input, std::string name)
    : design_(input.design),
      settings_(input.settings),
      name_(std::move(name)),
      design_name_(input.design_name),
      settings_name_(input.settings_name) {}

// Can be called again to restart the term, as the coefficient state is replaced by a fresh one.
// The settings are checked before the new prior is stored, so a rejected term is left without a
// prior rather than with an old one.
void term::initialize(Eigen::Index n_observations, const std::string& phenotype_name,
                      double var_y, int term_count, int niter, int n_saved, bool all_kinds) {
  prior_.reset();
  // The kernels and the summary index the residual vector by design row.
  if (design_.rows != n_observations)
    throw std::invalid_argument("term " + name_ + ": " + design_name_ + " has " + std::to_string(design_.rows) +
                                " rows, " + phenotype_name + " has " + std::to_string(n_observations) + " entries");
  const std::string& method = settings_.method;
  std::unique_ptr<prior> created = make_prior(method, all_kinds);
  if (!created)
    throw std::invalid_argument("term " + name_ + ": " + settings_name_ + "$method is \"" + method +
                                "\"; it must be " + prior_kinds_text(all_kinds));
  // A variance draw with fewer than one chi-square degree of freedom is undefined.
  const std::string df_setting = settings_name_ + "$df";
  // The first argument is what the coefficients themselves contribute to a variance draw: all
  // columns when they share one variance, one when each has its own. BayesB and BayesC count 0, so
  // there the df setting must suffice alone.
  if (method == "random")
    require_chi_square_degrees(static_cast<double>(design_.cols), settings_.df, df_setting,
                               "ncol " + std::to_string(design_.cols));
  else if (method == "BayesA")
    require_chi_square_degrees(1.0, settings_.df, df_setting, "1");
  else if (method == "BayesB" || method == "BayesC")
    require_chi_square_degrees(0.0, settings_.df, df_setting, "0");
  const bool selects = method == "BayesB" || method == "BayesC";
  // Written as a negated range so that NaN is refused too. Zero is excluded because its log odds
  // would be minus infinity; 1 is allowed and includes every coefficient.
  if (selects && !(settings_.pi > 0.0 && settings_.pi <= 1.0))
    throw std::invalid_argument("term " + name_ + ": " + settings_name_ + "$pi is " + std::to_string(settings_.pi) +
                                "; it must be in (0, 1]");
  if (method == "BL" && !(settings_.scale > 0.0 && std::isfinite(settings_.scale)))
    throw std::invalid_argument("term " + name_ + ": " + settings_name_ + "$scale (lambda^2) is " +
                                std::to_string(settings_.scale) + "; it must be positive and finite");
  prior_ = std::move(created);
  state_ = coefficient_state();
  state_.scale = settings_.scale;
  state_.df = settings_.df;
  state_.xtx = design_.sparse  ? sums_of_squares(design_.sparse_view())
               : design_.coded ? sums_of_squares(design_.coded_view())
                               : sums_of_squares(design_.dense_view());
  state_.ncol = static_cast<int>(design_.cols);
  // The prior reads its scale, df, sums of squares and column count from the state, so these are
  // set first. It also has to run before the squares further down, which take their length from
  // variances_sum.
  prior_->start(state_, var_y, term_count);
  state_.estimates = Eigen::VectorXd::Zero(state_.ncol);
  state_.estimates_sum = Eigen::VectorXd::Zero(state_.ncol);
  state_.variance_samples.assign(static_cast<std::size_t>(niter), 0.0);
  // A request to learn the scale is ignored for the other methods.
  state_.learn_scale = settings_.learn_scale && (method == "BayesA" || method == "BL");
  extended_ = all_kinds;
  state_.selects = selects;
  if (selects) {
    state_.pi = settings_.pi;
    state_.learn_pi = settings_.learn_pi;
    state_.pi_shape1 = settings_.pi_shape1;
    state_.pi_shape2 = settings_.pi_shape2;
    if (state_.learn_pi) state_.pi_samples.assign(static_cast<std::size_t>(niter), 0.0);
    state_.included_sum = Eigen::VectorXd::Zero(state_.ncol);
  }
  if (extended_) {
    state_.estimates_squares = Eigen::VectorXd::Zero(state_.ncol);
    state_.variances_squares = Eigen::VectorXd::Zero(state_.variances_sum.size());
  }
  if (state_.learn_scale) {
    state_.scale_shape = settings_.scale_shape;
    state_.scale_rate = settings_.scale_rate;
    state_.scale_samples.assign(static_cast<std::size_t>(niter), 0.0);
  }
  keeps_covariance_ = all_kinds && settings_.covariance;
  if (keeps_covariance_) covariance_.start(state_.ncol);
  kept_draws_ = 0;
  saved_ = -1;
  // A negative n_saved means that no draws are kept. Zero still counts as a request and yields
  // matrices without columns.
  if (n_saved >= 0) {
    saved_ = 0;
    // A variance shared by all coefficients is a single number per draw, so a matrix is kept only
    // when each coefficient has its own.
    save_variances_ = prior_->has_variances() && !prior_->shared_variance();
    estimate_samples_ = result_matrix(state_.ncol, n_saved, "matrix of saved samples");
    if (save_variances_) variance_samples_ = result_matrix(state_.ncol, n_saved, "matrix of saved samples");
  }
}

// Needs an initialize() with n_saved of at least 0, and at most n_saved calls after it, as saved_
// is used directly as the column index.
void term::save_sample() {
  estimate_samples_.col(saved_) = state_.estimates;
  if (save_variances_) variance_samples_.col(saved_) = state_.variances;
  ++saved_;
}

void term::prepare(const sweep_kernel& kernel) {
  own_blocks_.reset();
  // Only a dense design of doubles: codes have passes of their own that stream
  // fewer bytes.
  const bool doubles = !design_.sparse && !design_.coded && !design_.affine && !design_.dense_view().compact;
  // The term's own block sweep is built for a team of 1, and only when the chain has neither a
  // block sweep nor a team.
  if (settings_.block_width > 0 && doubles && !kernel.blocks && !kernel.team) {
    own_blocks_.reset(new block_sweep(design_.rows, 1, settings_.block_width, kernel.block_passes));
    grams_ = own_blocks_->grams(design_.dense_view());
    // Returning here keeps grams_ tied to own_blocks_: Gram matrices follow one block layout and
    // must not be replaced by those of the chain's kernel.
    return;
  }
  if (!kernel.blocks || design_.sparse) return;
  if (!design_.coded)
    grams_ = kernel.blocks->grams(design_.dense_view());
  else if (!design_.coded_view().any_imputed())
    grams_ = kernel.blocks->grams(design_.coded_view().codes_view());
}

void term::sweep(const sweep_kernel& kernel, double* residuals, double s2e, sampler& rng) {
  const inclusion_state* selection = nullptr;
  // Recomputed for each sweep because pi may have been redrawn. The value is log(pi / (1 - pi)): 0
  // for pi 0.5, about -2.197 for pi 0.1.
  if (state_.selects) {
    // pi = 1 gives infinite odds: every coefficient included.
    selection_.log_prior_odds = std::log(state_.pi) - std::log1p(-state_.pi);
    selection_.included = state_.included.data();
    selection = &selection_;
  }
  // The order of the tests sets the precedence. The term's own blocks come first, then the storage
  // kinds, which must be settled before dense_view() is used. Among dense designs, affine codes
  // win unless there is a team, then the chain's block sweep, then the team, and the plain column
  // sweep is the fallback. Every path gets the same state and corrects the same residuals.
  if (own_blocks_) {
    own_blocks_->sweep(design_.dense_view(), nullptr, grams_, state_.xtx, state_.estimates, residuals,
                       state_.variances, s2e, rng, selection);
  } else if (design_.sparse) {
    lumbra::sweep(design_.sparse_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng,
                  selection);
  } else if (design_.coded) {
    // Imputed values are swept on this thread; codes alone also on the team.
    const coded_design& X = design_.coded_view();
    if (kernel.blocks && !X.any_imputed())
      kernel.blocks->sweep(X.codes_view(), design_.packed, grams_, state_.xtx, state_.estimates, residuals, state_.variances, s2e,
                           rng, selection);
    else if (kernel.team && !X.any_imputed())
      kernel.team->sweep(X.codes_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng,
                         selection);
    else
      lumbra::sweep(kernel.passes, X, state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng,
                    selection);
  } else if (design_.affine && !kernel.team)
    lumbra::sweep(kernel.passes, *design_.affine, state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng,
                  selection);
  else if (kernel.blocks)
    kernel.blocks->sweep(design_.dense_view(), design_.packed, grams_, state_.xtx, state_.estimates, residuals, state_.variances, s2e,
                         rng, selection);
  else if (kernel.team)
    kernel.team->sweep(design_.dense_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e, rng,
                       selection);
  else
    lumbra::sweep(kernel.passes, design_.dense_view(), state_.xtx, state_.estimates, residuals, state_.variances, s2e,
                  rng, selection);
}

void term::accumulate() {
  prior_->accumulate(state_);
  if (!extended_) return;
  // The counter advances only when a covariance is kept. With covariance_every at 5, kept draws 5,
  // 10, 15 and so on enter the matrix.
  if (keeps_covariance_ && ++kept_draws_ % settings_.covariance_every == 0) covariance_.add(state_.estimates);
  state_.estimates_squares.array() += state_.estimates.array().square();
  // A shared variance lives in element 0 alone, so only that element is squared. The column test
  // keeps an empty design from reading it.
  if (prior_->has_variances() && state_.ncol > 0) {
    if (prior_->shared_variance())
      state_.variances_squares[0] += state_.variances[0] * state_.variances[0];
    else
      state_.variances_squares.array() += state_.variances.array().square();
  }
  if (state_.selects)
    for (int j = 0; j < state_.ncol; ++j) state_.included_sum[j] += state_.included[static_cast<std::size_t>(j)];
}

namespace {

// Standard deviations from sums and sums of squares over n draws.
Eigen::VectorXd sd_of(const Eigen::VectorXd& sum, const Eigen::VectorXd& squares, int n) {
  const double count = static_cast<double>(n);
  // Draws 1, 2, 3 have sum 6 and squares 14, giving (14 - 36 / 3) / 2 = 1. For a nearly constant
  // chain rounding can make the difference slightly negative, so it is raised to 0 before the
  // root.
  return ((squares.array() - sum.array().square() / count) / (count - 1.0)).max(0.0).sqrt().matrix();
}

// Wraps a scalar as a vector of length 1, so that single values go through sd_of() and
// named_values like the others.
Eigen::VectorXd one(double value) { return Eigen::VectorXd::Constant(1, value); }

Eigen::VectorXd chain_of(const std::vector<double>& draws) {
  return Eigen::Map<const Eigen::VectorXd>(draws.data(), static_cast<Eigen::Index>(draws.size()));
}

}  // namespace

// Appends after the entries the prior has already put in `posterior`, so the order of the pushes
// is the order of the reported names.
void term::add_extended_summary(named_values& posterior, int n_samples) const {
  posterior.emplace_back("estimates_sd", sd_of(state_.estimates_sum, state_.estimates_squares, n_samples));
  if (prior_->has_variances()) {
    posterior.emplace_back(prior_->shared_variance() ? "variance_sd" : "variances_sd",
                           sd_of(state_.variances_sum, state_.variances_squares, n_samples));
    if (!prior_->shared_variance()) posterior.emplace_back("variance", chain_of(state_.variance_samples));
  }
  if (state_.learn_scale)
    posterior.emplace_back("scale_sd", sd_of(one(state_.scale_sum), one(state_.scale_squares), n_samples));
  if (state_.selects) {
    // The sums count the kept draws in which a coefficient was included: 300 out of 1000 gives
    // 0.3.
    posterior.emplace_back("inclusion_mean", state_.included_sum / static_cast<double>(n_samples));
    posterior.emplace_back("pi_mean", one(state_.pi_sum / n_samples));
    posterior.emplace_back("pi_sd", sd_of(one(state_.pi_sum), one(state_.pi_squares), n_samples));
    if (state_.learn_pi) posterior.emplace_back("pi", chain_of(state_.pi_samples));
  }
}

term_result term::summary(int n_samples) const {
  term_result result;
  result.type = settings_.sparse_or_dense;
  result.method = settings_.method;
  result.scale_prior = settings_.scale;
  result.df_prior = settings_.df;
  result.posterior = prior_->summary(state_, n_samples);
  if (extended_) add_extended_summary(result.posterior, n_samples);
  result.has_covariance = keeps_covariance_;
  if (keeps_covariance_) result.estimates_covariance = covariance_.covariance();
  if (saved_ >= 0) {
    result.has_samples = true;
    result.estimate_samples = estimate_samples_;
    result.has_variance_samples = save_variances_;
    if (save_variances_) result.variance_samples = variance_samples_;
  }
  return result;
}

void term::add_prediction(Eigen::VectorXd& predicted, int n_samples) const {
  // The prediction is linear in the coefficients, so one product with their posterior mean equals
  // the mean of the products over all kept draws. Each branch adds to `predicted`, which lets
  // several terms be summed into one vector.
  const Eigen::VectorXd b = state_.estimates_sum / static_cast<double>(n_samples);
  if (design_.sparse) {
    sparse_times_block(design_.sparse_view(), b.data(), b.size(), 1, predicted.data(), predicted.size(),
                       block_output::accumulate);
  } else if (design_.coded) {
    add_product(design_.coded_view(), b.data(), predicted.data());
  } else {
    predicted.noalias() += design_.dense_view() * b;
  }
}

}  // namespace lumbra
