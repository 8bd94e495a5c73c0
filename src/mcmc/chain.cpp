/*
 * Runs the sampling chain of one phenotype in resumable slices and gathers its posterior
 * summaries. The constructor copies the phenotype into a residual vector, which the terms then
 * sweep in turn, each seeing what the earlier ones left. After burn-in, every iteration adds to
 * running sums, and the summary divides these by the number of kept iterations. All draws come
 * from one generator, so reordering the steps changes the results.
 */
#include "mcmc/chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

namespace lumbra {

chain::chain(const model_inputs& inputs, std::size_t index, const sweep_kernel& kernel)
    : settings_(inputs.control), all_kinds_(inputs.all_kinds), kernel_(kernel) {
  const phenotype_input& phenotype = inputs.phenotypes[index];
  name_ = "PHENOTYPE_" + std::to_string(static_cast<long long>(index) + 1);
  n_ = phenotype.length;
  require_chi_square_degrees(static_cast<double>(n_), settings_.df_e, "`control$df_e`", "n " + std::to_string(n_));
  s2e_samples_ = Eigen::VectorXd::Zero(settings_.niter);
  const std::size_t L = inputs.random.size();
  // Three random terms give 2, while none or one gives 1, which keeps the divisor below above
  // zero.
  const int term_count = L >= 2 ? static_cast<int>(L - 1) : 1;

  // Missing values are imputed by the chain; they start at 0 in the residuals.
  residual_storage_ = aligned_buffer(static_cast<std::size_t>(n_ > 0 ? n_ : 1));
  // Placement new points the map at the buffer; assigning to an Eigen map would copy values
  // instead of rebinding it.
  new (&residuals_) Eigen::Map<Eigen::VectorXd, Eigen::Aligned16>(residual_storage_.data(), n_);
  residuals_ = Eigen::Map<const Eigen::VectorXd>(phenotype.values, n_);
  double sum = 0.0;
  for (Eigen::Index i = 0; i < n_; ++i) {
    // The NaN marks must survive this pass, because the next one needs them to leave the missing
    // values out of the squares.
    if (std::isnan(residuals_[i]))
      missing_.push_back(i);
    else
      sum += residuals_[i];
  }
  const double observed = static_cast<double>(n_ - static_cast<Eigen::Index>(missing_.size()));
  const double y_mean = sum / observed;
  double squares = 0.0;
  for (Eigen::Index i = 0; i < n_; ++i) {
    if (std::isnan(residuals_[i])) {
      residuals_[i] = 0.0;
    } else {
      const double deviation = residuals_[i] - y_mean;
      squares += deviation * deviation;
    }
  }
  var_y_ = squares / (observed - 1.0);
  // A variance of 4 with term_count 2 starts the residual variance at 4 - 4 / 4 = 3.
  s2e_ = var_y_ - var_y_ / (2.0 * term_count);
  if (settings_.ordinal) {
    // The residuals start as the liabilities; the priors read their spread.
    ordinal_.start(phenotype.values, n_, settings_.niter, phenotype.name, residuals_.data());
    // Missing entries are recognised from the phenotype itself, since the residuals have lost
    // their NaN marks by now.
    double liability_sum = 0.0;
    for (Eigen::Index i = 0; i < n_; ++i)
      if (!std::isnan(phenotype.values[i])) liability_sum += residuals_[i];
    const double liability_mean = liability_sum / observed;
    double liability_squares = 0.0;
    for (Eigen::Index i = 0; i < n_; ++i)
      if (!std::isnan(phenotype.values[i]))
        liability_squares += (residuals_[i] - liability_mean) * (residuals_[i] - liability_mean);
    var_y_ = liability_squares / (observed - 1.0);
    s2e_ = 1.0;
  }

  terms_.reserve(L + 1);
  terms_.emplace_back(inputs.fixed, "Effect_1");
  for (std::size_t k = 0; k < L; ++k) terms_.emplace_back(inputs.random[k], "Effect_" + std::to_string(k + 2));
  int n_saved = -1;
  if (settings_.thin > 0) {
    // Iterations count from 0 and are kept when above burnin. With niter 1000, burnin 200 and thin
    // 5, iterations 201 to 999 are kept, 799 in all, and 799 / 5 gives 159 saved samples. This
    // must match the saving rule in iterate().
    const long long first_kept = settings_.burnin < 0 ? 0 : static_cast<long long>(settings_.burnin) + 1;
    const long long kept = settings_.niter > first_kept ? settings_.niter - first_kept : 0;
    n_saved = static_cast<int>(kept / settings_.thin);
    residuals_before_ = Eigen::VectorXd::Zero(n_);
    fitted_ = Eigen::VectorXd::Zero(n_);
    fitted_mean_ = Eigen::VectorXd::Zero(n_);
    fitted_squares_ = Eigen::VectorXd::Zero(n_);
  }
  for (term& t : terms_) t.initialize(n_, phenotype.name, var_y_, term_count, settings_.niter, n_saved, all_kinds_);
  for (term& t : terms_) t.prepare(kernel_);

  // The seed depends on the phenotype's index, not on the order in which chains are run.
  rng_.seed(static_cast<unsigned int>(index) + settings_.seed);
  started_ = chain_clock::now();
}

namespace {

// Whole seconds as h:mm:ss; halves round to even, as R's round() does.
std::string clock_text(double seconds) {
  // For example, 3725.4 seconds becomes 1:02:05.
  const long long s = static_cast<long long>(std::nearbyint(seconds));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return text;
}

}  // namespace

// The layout of the R layer's progress line, so the two can rewrite each other.
void chain::add_progress_line(int iterations_done) {
  // A negative progress_total means that this chain's own iterations are the whole; otherwise the
  // counts and time include work done before it.
  const double total = settings_.progress_total >= 0.0 ? settings_.progress_total : settings_.niter;
  const double done = settings_.progress_done + iterations_done;
  const double elapsed =
      settings_.progress_elapsed + std::chrono::duration<double>(chain_clock::now() - started_).count();
  const double share = total > 0.0 ? std::min(1.0, done / total) : 1.0;
  const int width = 30;
  // At 200 of 800 iterations the share is 0.25, and 7.5 rounds to 8 filled places.
  const int filled = static_cast<int>(std::nearbyint(width * share));
  // The remaining time assumes the average pace so far: 30 seconds for 200 of 800 iterations
  // leaves 90.
  const std::string left = done > 0.0 ? clock_text(elapsed * (total - done) / done) : "?";
  char counts[96];
  std::snprintf(counts, sizeof counts, "| %3d%%  %.0f/%.0f iterations  elapsed ",
                static_cast<int>(std::nearbyint(100.0 * share)), done, total);
  console += "\r  |" + std::string(filled, '=') + std::string(width - filled, ' ') + counts + clock_text(elapsed) +
             "  left " + left;
}

// Draw order within an iteration: coefficients of every term, the term variances, the
// residual variance, then one draw per missing observation.
void chain::draw_residual_variance(int iteration) {
  // The sum runs over all n_ residuals, with the imputed ones from the previous iteration
  // included.
  const double ss = residuals_.squaredNorm();
  s2e_ = rng_.draw_variance(ss, static_cast<int>(n_), settings_.df_e, settings_.scale_e);
  s2e_samples_[iteration] = s2e_;
  if (all_kinds_ && iteration > settings_.burnin) {
    // The observed values only: the missing ones' residuals are imputed draws.
    double observed_ss = ss;
    for (Eigen::Index m : missing_) observed_ss -= residuals_[m] * residuals_[m];
    const double observed = static_cast<double>(n_ - static_cast<Eigen::Index>(missing_.size()));
    // The normal log density of the observed residuals at the variance just drawn; summary()
    // averages the sum.
    log_likelihood_sum_ += -0.5 * (observed * std::log(2.0 * M_PI * s2e_) + observed_ss / s2e_);
  }
  if (!missing_.empty()) {
    const double sd = std::sqrt(s2e_);
    // The next sweep treats these draws like observed residuals, so they must use the new
    // variance.
    for (Eigen::Index m : missing_) residuals_[m] = rng_.rnorm(0.0, sd);
  }
}

void chain::iterate(int iteration) {
  const bool thinned = settings_.thin > 0;
  // A full copy is taken because the sweeps change the residuals in place. The fit is tracked from
  // the first iteration, burn-in included.
  if (thinned) residuals_before_ = residuals_;
  for (term& t : terms_) t.sweep(kernel_, residuals_.data(), s2e_, rng_);
  // The sweeps change the fit by exactly what they take from the residuals.
  if (thinned) fitted_ += residuals_before_ - residuals_;
  for (term& t : terms_) t.draw_variances(rng_, iteration);
  if (settings_.ordinal) {
    // The probit model's residual variance is 1; the latent values of the missing
    // observations are drawn with the liabilities.
    ordinal_.draw(residuals_.data(), rng_, iteration);
    s2e_samples_[iteration] = s2e_;
    if (iteration > settings_.burnin) ordinal_.accumulate(residuals_.data());
  } else {
    draw_residual_variance(iteration);
  }
  if (iteration > settings_.burnin) {
    for (term& t : terms_) t.accumulate();
    ++n_samples_;
    s2e_sum_ += s2e_;
    if (thinned) {
      // Welford's update of mean and squares. Fits of 2 and then 4 give means 2 and 3 and squares
      // 0 and 2, so the variance is 2 / (2 - 1) = 2. The deviation is stored as a vector, not left
      // as an expression, because the mean changes on the next line.
      const Eigen::VectorXd deviation = fitted_ - fitted_mean_;
      fitted_mean_ += deviation / static_cast<double>(n_samples_);
      fitted_squares_.array() += deviation.array() * (fitted_ - fitted_mean_).array();
      // Counts kept iterations, not all iterations, so with thin 5 the first save falls on the
      // fifth kept one.
      if (n_samples_ % settings_.thin == 0)
        for (term& t : terms_) t.save_sample();
    }
  }
  if (settings_.verbose) {
    char line[96];
    std::snprintf(line, sizeof line, "\nIteration: %d   s2e: %g", iteration, s2e_);
    console += line;
  }
}

// Returns true once all iterations are done; until then a further call resumes at next_iteration_.
// A finished chain returns at once, so the closing newline is added only once.
bool chain::run(chain_clock::time_point deadline) {
  if (closed_) return true;
  while (next_iteration_ < settings_.niter) {
    iterate(next_iteration_);
    ++next_iteration_;
    if (settings_.progress_every > 0 && next_iteration_ % settings_.progress_every == 0)
      add_progress_line(next_iteration_);
    // The deadline is tested after an iteration, so even a call whose deadline has passed advances
    // the chain by one.
    if (chain_clock::now() >= deadline) break;
  }
  if (next_iteration_ >= settings_.niter) {
    closed_ = true;
    if (settings_.verbose) console += "\n";
  }
  return closed_;
}

model_result chain::summary() const {
  model_result result;
  result.name = name_;
  // The mean covers the kept iterations only, whereas the samples beside it hold every iteration,
  // burn-in included.
  result.residual_variance.posterior_mean = s2e_sum_ / static_cast<double>(n_samples_);
  result.residual_variance.posterior = s2e_samples_;
  result.residual_variance.scale_prior = settings_.scale_e;
  result.residual_variance.df_prior = settings_.df_e;
  result.predicted = Eigen::VectorXd::Zero(n_);
  for (const term& t : terms_) t.add_prediction(result.predicted, n_samples_);
  result.terms.reserve(terms_.size());
  for (const term& t : terms_) result.terms.push_back(t.summary(n_samples_));
  result.thinned = settings_.thin > 0;
  // Turns the running squares into a standard deviation per observation with divisor n_samples_ -
  // 1.
  if (result.thinned) result.predicted_sd = (fitted_squares_ / (n_samples_ - 1.0)).cwiseSqrt();
  result.has_log_likelihood = all_kinds_;
  result.log_likelihood_mean =
      (settings_.ordinal ? ordinal_.log_likelihood_sum() : log_likelihood_sum_) / static_cast<double>(n_samples_);
  result.ordinal = settings_.ordinal;
  if (result.ordinal) {
    result.category_probabilities = ordinal_.probabilities(n_samples_);
    result.threshold_means = ordinal_.threshold_means(n_samples_);
    result.threshold_samples = ordinal_.threshold_samples();
  }
  return result;
}

}  // namespace lumbra
