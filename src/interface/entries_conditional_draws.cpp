// clmm_conditional_draws: many draws of one Gibbs update with everything else held
// fixed, through the sampler's own code, so tests can compare each full conditional
// with its exact distribution.
#include <cmath>
#include <stdexcept>
#include <string>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "mcmc/ordinal_response.h"
#include "methods/prior.h"
#include "methods/sweep.h"

namespace {

using lumbra::list_element;

// Repeats one update of the sampler `count` times and returns a matrix with a row per draw. The
// entry picks one of three routines by `kind`; each reads its inputs by name from the `settings`
// list, builds the state that the sampler's update works on, and calls that update in a loop. The
// starting values are put back before each draw, so the rows are repeated draws from one
// conditional and not steps of a chain. One generator, seeded once in the entry, runs through all
// the draws, which is why the rows differ.
double number(SEXP list, const char* name) { return lumbra::as_double(list_element(list, name)); }

// One row per draw: the indicator and the coefficient of one coefficient update.
Eigen::MatrixXd inclusion_draws(SEXP settings, int count, lumbra::sampler& rng) {
  const double r = number(settings, "r");
  const double xtx = number(settings, "xtx");
  const double start = number(settings, "estimate");
  const double variance = number(settings, "variance");
  const double s2e = number(settings, "s2e");
  const double pi = number(settings, "pi");
  int included = 1;
  lumbra::inclusion_state selection;
  // The log odds of pi, with log1p(-pi) keeping precision when pi is tiny. A pi of 0.5 gives 0 and
  // 0.01 gives about -4.6; 0 and 1 give minus and plus infinity.
  selection.log_prior_odds = std::log(pi) - std::log1p(-pi);
  // The update reports its indicator through this pointer, at the position 0 passed in the loop,
  // so `included` has to live as long as `selection`.
  selection.included = &included;
  Eigen::MatrixXd out(count, 2);
  for (int k = 0; k < count; ++k) {
    // draw_coefficient overwrites its argument, so each draw gets a fresh copy of the starting
    // value.
    double estimate = start;
    lumbra::draw_coefficient(r, xtx, estimate, variance, s2e, rng, &selection, 0);
    out(k, 0) = included;
    out(k, 1) = estimate;
  }
  return out;
}

// One row per draw of a prior's variance update: the variances, then pi, then the
// scale (lambda^2 for BL).
Eigen::MatrixXd prior_draws(SEXP settings, int count, lumbra::sampler& rng) {
  const std::string method = lumbra::as_text(list_element(settings, "method"));
  std::unique_ptr<lumbra::prior> prior = lumbra::make_prior(method, true);
  // make_prior() returns null for a method it does not know. The message asks for the kinds with
  // the same `true`, so it lists those that this call accepts.
  if (!prior) throw std::invalid_argument("`settings$method` is \"" + method + "\"; it must be " +
                                          lumbra::prior_kinds_text(true));
  const lumbra::dense_vector estimates = lumbra::as_dense_vector(list_element(settings, "estimates"));
  const lumbra::dense_vector included = lumbra::as_dense_vector(list_element(settings, "included"));
  if (included.size() != estimates.size())
    throw std::invalid_argument("`settings$included` has " + std::to_string(included.size()) +
                                " entries, `settings$estimates` has " + std::to_string(estimates.size()));
  lumbra::coefficient_state start;
  start.ncol = static_cast<int>(estimates.size());
  start.estimates = estimates;
  start.scale = number(settings, "scale");
  start.df = number(settings, "df");
  // Only these two methods use the indicators; for the others `included` must still have the right
  // length, but its values are not read.
  start.selects = method == "BayesB" || method == "BayesC";
  start.pi = number(settings, "pi");
  start.learn_pi = lumbra::as_flag(list_element(settings, "learn_pi"));
  start.pi_shape1 = number(settings, "pi_shape1");
  start.pi_shape2 = number(settings, "pi_shape2");
  start.learn_scale = lumbra::as_flag(list_element(settings, "learn_scale"));
  start.scale_shape = number(settings, "scale_shape");
  start.scale_rate = number(settings, "scale_rate");
  prior->start(start, 1.0, 1);
  // Filled after prior->start(), as nothing above gives start.included a length to index into. Any
  // nonzero entry counts as included.
  if (start.selects)
    for (int j = 0; j < start.ncol; ++j) start.included[static_cast<std::size_t>(j)] = included[j] != 0.0;
  // One slot each, to go with the sample index 0 given to draw_variances(). The output is taken
  // from the state itself, not from these.
  start.variance_samples.assign(1, 0.0);
  start.pi_samples.assign(1, 0.0);
  start.scale_samples.assign(1, 0.0);
  Eigen::MatrixXd out(count, start.ncol + 2);
  for (int k = 0; k < count; ++k) {
    // The update changes the state, so each draw works on its own copy and `start` stays
    // untouched.
    lumbra::coefficient_state state = start;
    prior->draw_variances(state, rng, 0);
    out.row(k).head(start.ncol) = state.variances.transpose();
    // Filled whether or not pi is learnt, as is the scale, so the layout is fixed: with 3
    // estimates, columns 0 to 2 are variances, 3 is pi and 4 the scale.
    out(k, start.ncol) = state.pi;
    out(k, start.ncol + 1) = state.scale;
  }
  return out;
}

// One row per draw of an ordinal response's update from the same start (the
// starting thresholds 0, 1, ..., linear predictors `eta`): the liabilities, then
// the thresholds t[1] ... t[C - 1] drawn given them.
Eigen::MatrixXd ordinal_draws(SEXP settings, int count, lumbra::sampler& rng) {
  const lumbra::dense_vector categories = lumbra::as_dense_vector(list_element(settings, "categories"));
  const lumbra::dense_vector eta = lumbra::as_dense_vector(list_element(settings, "eta"));
  if (eta.size() != categories.size())
    throw std::invalid_argument("`settings$eta` has " + std::to_string(eta.size()) + " entries, `settings$categories` has " +
                                std::to_string(categories.size()));
  const Eigen::Index n = categories.size();
  Eigen::MatrixXd out;
  Eigen::VectorXd residuals(n);
  for (int k = 0; k < count; ++k) {
    // A new response for each draw puts the thresholds back to their start as well as the
    // liabilities.
    lumbra::ordinal_response response;
    response.start(categories.data(), n, 1, "`settings$categories`", residuals.data());
    // start() set the residuals to the liabilities; the linear predictor is eta.
    residuals -= eta;
    response.draw(residuals.data(), rng, 0);
    // The width is known only once start() has found the categories, so the matrix is sized on the
    // first draw: 4 observations in 3 categories need 4 + 2 = 6 columns.
    if (k == 0) out.resize(count, n + response.categories() - 1);
    out.row(k).head(n) = (residuals + eta).transpose();
    // Row 0 is the single sample that start() was asked to hold and draw() was told to fill.
    out.row(k).tail(response.categories() - 1) = response.threshold_samples().row(0);
  }
  return out;
}

}  // namespace

LUMBRA_ENTRY SEXP clmm_conditional_draws(SEXP kind, SEXP settings, SEXP count, SEXP seed) {
  return lumbra::run_entry([&] {
    const std::string which = lumbra::as_text(kind);
    const int n = lumbra::as_int(count);
    if (n < 1 || n == NA_INTEGER) throw std::invalid_argument("`count` must be at least 1");
    lumbra::list_keeper list(lumbra::as_list(settings));
    lumbra::sampler rng;
    // A negative seed is accepted and wraps round: -1 becomes 4294967295 where unsigned int has 32
    // bits.
    rng.seed(static_cast<unsigned int>(lumbra::as_int(seed)));
    if (which == "inclusion") return lumbra::wrap_matrix(inclusion_draws(list.get(), n, rng));
    if (which == "prior") return lumbra::wrap_matrix(prior_draws(list.get(), n, rng));
    if (which == "ordinal") return lumbra::wrap_matrix(ordinal_draws(list.get(), n, rng));
    // Reached only after the count, settings and seed have been read, so an error in one of those
    // is reported before an unknown kind.
    throw std::invalid_argument("`kind` is \"" + which + "\"; it must be \"inclusion\", \"prior\" or \"ordinal\"");
  });
}
