/*
 * Ties one term's design and prior settings to the method that samples it. The constructor only
 * stores settings and pointers; initialize must run before the term can be sampled or summarised,
 * because it creates the method and sizes the state. During the chain the method updates that
 * state, and afterwards get_summary and add_prediction turn the running sums into results.
 */
#include "mcmc/effects.h"

#include <stdexcept>
#include <utility>

#include "methods/function_bayesA.h"
#include "methods/function_fixed.h"
#include "methods/function_random.h"

namespace lumbra {
namespace {

// Matches the name exactly, including case. An unknown name gives null, which initialize turns
// into an error naming the setting.
template <class T>
std::unique_ptr<function_base> make_method(const std::string& method, const T& view) {
  if (method == "fixed") return std::unique_ptr<function_base>(new function_fixed<T>(view));
  if (method == "random") return std::unique_ptr<function_base>(new function_random<T>(view));
  if (method == "BayesA") return std::unique_ptr<function_base>(new function_bayesA<T>(view));
  return nullptr;
}

}  // namespace

// The residual and residual-variance pointers are kept, not copied from, so what they point to
// must outlive the term and stay at the same address.
effects::effects(const term_input& input, double* residuals_, double* s2e_, double var_y_, int term_count_,
                 int niter_, int burnin_, bool full_output_, std::string term_name)
    : design(input.design),
      term_count(term_count_),
      niter(niter_),
      burnin(burnin_),
      scale(input.settings.scale),
      df(input.settings.df),
      s2e(s2e_),
      residuals(residuals_),
      sparse_or_dense(input.settings.sparse_or_dense),
      method(input.settings.method),
      full_output(full_output_),
      var_y(var_y_),
      term_name_(std::move(term_name)),
      design_name_(input.design_name),
      spec_name_(input.spec_name) {}

void effects::initialize(base_methods_abstract& kernel, Eigen::Index n_observations,
                         const std::string& phenotype_name) {
  // Cleared first and set again only after the checks pass, so a throw from one of them leaves the
  // term with no method and not ready.
  method_object.reset();
  ready = false;
  // The kernels and the summary index the residual vector by design row.
  if (design.rows != n_observations)
    throw std::invalid_argument("term " + term_name_ + ": " + design_name_ + " has " + std::to_string(design.rows) +
                                " rows, " + phenotype_name + " has " + std::to_string(n_observations) + " entries");
  std::unique_ptr<function_base> created =
      design.sparse ? make_method(method, design.sparse_view()) : make_method(method, design.dense_view());
  if (!created)
    throw std::invalid_argument("term " + term_name_ + ": " + spec_name_ + "$method is \"" + method +
                                "\"; it must be \"fixed\", \"random\" or \"BayesA\"");
  // A variance draw with fewer than one chi-square degree of freedom is undefined.
  const std::string df_setting = spec_name_ + "$df";
  // The coefficients contribute ncol degrees for "random" but one for "BayesA", so the same df can
  // pass for one method and fail for the other. "fixed" has no such check.
  if (method == "random")
    require_chi_square_degrees(static_cast<double>(design.cols), df, df_setting,
                               "ncol " + std::to_string(design.cols));
  else if (method == "BayesA")
    require_chi_square_degrees(1.0, df, df_setting, "1");
  method_object = std::move(created);
  method_object->initialize(kernel, xtx, ncol, variances, variances_sum, var_y, ready, term_count);
  // Must follow the method's initialize, which sets ncol; before that it is still 0 on a new term
  // and these vectors would be empty.
  estimates = Eigen::VectorXd::Zero(ncol);
  estimates_sum = Eigen::VectorXd::Zero(ncol);
  variance_samples.assign(static_cast<std::size_t>(niter), 0.0);
  ready = true;
}

term_result effects::get_summary(int n_samples) const {
  term_result result;
  result.type = sparse_or_dense;
  result.method = method;
  result.scale_prior = scale;
  result.df_prior = df;
  result.posterior = method_object->summary(estimates_sum, variances_sum, n_samples, variance_samples);
  return result;
}

void effects::add_prediction(Eigen::VectorXd& predicted, int n_samples) const {
  // Posterior mean of the coefficients; n_samples must be positive because it is the divisor.
  const Eigen::VectorXd b = estimates_sum / static_cast<double>(n_samples);
  if (design.sparse) {
    const sparse_design X = design.sparse_view();
    const int* starts = X.outerIndexPtr();
    const int* rows = X.innerIndexPtr();
    const double* values = X.valuePtr();
    // Walks compressed columns: with starts 0, 2, 5, column 1 owns entries 2 to 4. Both branches
    // add to predicted, so calls for several terms accumulate.
    for (Eigen::Index j = 0; j < X.cols(); ++j)
      for (int k = starts[j]; k < starts[j + 1]; ++k) predicted[rows[k]] += values[k] * b[j];
  } else {
    predicted.noalias() += design.dense_view() * b;
  }
}

}  // namespace lumbra
