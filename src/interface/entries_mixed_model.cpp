// Entry points of the mixed-model sampler: clmm and clmm_terms. Reads the R lists into plain
// settings and design views, runs the chains, wraps the result lists.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/coded_arguments.h"
#include "interface/console.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "mcmc/driver.h"
#include "methods/block_sweep.h"

namespace {

using lumbra::list_element;


// Formats a number for an error message. Fifteen significant digits print 0.1 as 0.1, where
// seventeen would give 0.10000000000000001. Sign, point, digits and exponent together stay far
// below the 64 characters of the buffer.
std::string format_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Builds the chain settings from the R list `control`. Optional elements that are absent leave the
// defaults of chain_settings in place. Of the elements read here only "ordinal" depends on
// `all_kinds`; thinning and progress reporting work for both entry points.
lumbra::chain_settings read_control(SEXP control, bool all_kinds) {
  lumbra::list_keeper list(lumbra::as_list(control));
  lumbra::chain_settings settings;
  settings.niter = lumbra::as_int(list_element(list.get(), "niter"));
  settings.burnin = lumbra::as_int(list_element(list.get(), "burnin"));
  // "full_output" is read and checked like the others, but nothing depends on it.
  lumbra::as_flag(list_element(list.get(), "full_output"));
  settings.verbose = lumbra::as_flag(list_element(list.get(), "verbose"));
  settings.scale_e = lumbra::as_double(list_element(list.get(), "scale_e"));
  settings.df_e = lumbra::as_double(list_element(list.get(), "df_e"));
  const double seed = lumbra::as_double(list_element(list.get(), "seed"));
  // NA_INTEGER is the smallest int, so this comparison catches a missing value as well, and the
  // message then says NA instead of -2147483648. Zero iterations are accepted.
  if (settings.niter < 0)
    throw std::invalid_argument("`control$niter` is " +
                                (settings.niter == NA_INTEGER ? std::string("NA") : std::to_string(settings.niter)) +
                                "; it must be at least 0");
  // Truncated to a 64-bit integer, then reduced to its low 32 bits.
  if (!(std::fabs(seed) < 9223372036854775808.0))
    throw std::invalid_argument("`control$seed` is " + format_number(seed) + "; it must be a finite number");
  // The check above keeps the first cast defined, since a double of 2^63 or more, or a NaN, has no
  // long long value. Going through the unsigned type makes negative seeds wrap: -1.7 truncates to
  // -1 and ends as 4294967295, while 4294967297 ends as 1. Seeds that differ by a multiple of 2^32
  // can therefore give the same chain seed.
  settings.seed = static_cast<unsigned int>(static_cast<unsigned long long>(static_cast<long long>(seed)));
  // Read only when present, so the seven settings alone run exactly as before.
  if (SEXP thin = lumbra::optional_list_element(list.get(), "thin")) {
    settings.thin = lumbra::as_int(thin);
    if (settings.thin < 1)
      throw std::invalid_argument("`control$thin` is " +
                                  (settings.thin == NA_INTEGER ? std::string("NA") : std::to_string(settings.thin)) +
                                  "; it must be at least 1");
  }
  // Read only when present, like "thin".
  if (SEXP every = lumbra::optional_list_element(list.get(), "progress_every")) {
    settings.progress_every = lumbra::as_int(every);
    if (settings.progress_every < 1)
      throw std::invalid_argument(
          "`control$progress_every` is " +
          (settings.progress_every == NA_INTEGER ? std::string("NA") : std::to_string(settings.progress_every)) +
          "; it must be at least 1");
    // Pairs each element name with the field it fills, so that one loop applies the same check and
    // message to all of them. They are looked up only when "progress_every" is given; without it
    // they are ignored even if the list holds them.
    const struct {
      const char* name;
      double* value;
    } counts[] = {{"progress_done", &settings.progress_done},
                  {"progress_total", &settings.progress_total},
                  {"progress_elapsed", &settings.progress_elapsed}};
    for (const auto& count : counts) {
      SEXP element = lumbra::optional_list_element(list.get(), count.name);
      if (!element) continue;
      *count.value = lumbra::as_double(element);
      // The negated comparison refuses NaN and negative values; the second test is needed for
      // positive infinity, which passes the first.
      if (!(*count.value >= 0.0) || !std::isfinite(*count.value))
        throw std::invalid_argument(std::string("`control$") + count.name + "` is " + format_number(*count.value) +
                                    "; it must be a finite number, at least 0");
    }
  }
  // Without `all_kinds` an "ordinal" element is neither read nor checked, so clmm keeps the
  // default.
  if (all_kinds)
    if (SEXP ordinal = lumbra::optional_list_element(list.get(), "ordinal")) settings.ordinal = lumbra::as_flag(ordinal);
  return settings;
}

// Optional "block_size" (all kinds only): one phenotype on several threads hands
// over once per block of that many coefficients; 0 when absent.
int read_block_size(SEXP control) {
  lumbra::list_keeper list(lumbra::as_list(control));
  SEXP element = lumbra::optional_list_element(list.get(), "block_size");
  if (!element) return 0;
  const int size = lumbra::as_int(element);
  // An explicit 0 is refused, so a returned 0 can only mean that the element was absent.
  // NA_INTEGER falls below 1 and is refused here too.
  if (size < 1 || size > lumbra::block_sweep::max_width)
    throw std::invalid_argument("`control$block_size` is " +
                                (size == NA_INTEGER ? std::string("NA") : std::to_string(size)) +
                                "; it must be a whole number from 1 to " + std::to_string(lumbra::block_sweep::max_width));
  return size;
}

// Builds the settings of one term, fixed or random. `name` is the R expression of the argument,
// used to start the error messages. The scale prior is read for both entry points; the elements
// after the early return are read only with `all_kinds`, and otherwise keep their defaults.
lumbra::term_settings read_term(SEXP term, const std::string& name, bool all_kinds) {
  lumbra::list_keeper list(lumbra::as_list(term));
  lumbra::term_settings settings;
  settings.scale = lumbra::as_double(list_element(list.get(), "scale"));
  settings.df = lumbra::as_double(list_element(list.get(), "df"));
  settings.sparse_or_dense = lumbra::as_text(list_element(list.get(), "sparse_or_dense"));
  settings.method = lumbra::as_text(list_element(list.get(), "method"));
  // Read only when present: a BayesA scale learned under a Gamma(shape, rate) prior.
  SEXP shape = lumbra::optional_list_element(list.get(), "scale_shape");
  SEXP rate = lumbra::optional_list_element(list.get(), "scale_rate");
  // Giving either element asks for a learned scale, so giving just one is an error and not a
  // silent fall back to the fixed scale. The flag is set only once both are known to be present.
  if (shape || rate) {
    if (!shape || !rate) throw std::invalid_argument(name + " must give both scale_shape and scale_rate, or neither");
    settings.learn_scale = true;
    settings.scale_shape = lumbra::as_double(shape);
    settings.scale_rate = lumbra::as_double(rate);
    // NaN fails the comparisons with 0 and infinity fails isfinite, so both parameters are
    // positive, finite numbers past this point.
    if (!(settings.scale_shape > 0.0) || !(settings.scale_rate > 0.0) || !std::isfinite(settings.scale_shape) ||
        !std::isfinite(settings.scale_rate))
      throw std::invalid_argument(name + "$scale_shape and $scale_rate are " + format_number(settings.scale_shape) +
                                  " and " + format_number(settings.scale_rate) + "; both must be positive and finite");
  }
  // Read only when present: the inclusion probability of BayesB and BayesC terms,
  // learned under a Beta(pi_shape1, pi_shape2) prior when both are given.
  if (!all_kinds) return settings;
  if (SEXP covariance = lumbra::optional_list_element(list.get(), "covariance"))
    settings.covariance = lumbra::as_flag(covariance);
  if (SEXP every = lumbra::optional_list_element(list.get(), "covariance_every")) {
    settings.covariance_every = lumbra::as_int(every);
    if (settings.covariance_every < 1)
      throw std::invalid_argument(name + "$covariance_every is " + std::to_string(settings.covariance_every) +
                                  "; it must be at least 1");
  }
  if (SEXP width = lumbra::optional_list_element(list.get(), "block_width")) {
    settings.block_width = lumbra::as_int(width);
    // Unlike `control$block_size`, a width of 0 is accepted when given explicitly. The upper bound
    // is the same block_sweep limit.
    if (settings.block_width < 0 || settings.block_width > lumbra::block_sweep::max_width)
      throw std::invalid_argument(name + "$block_width is " + std::to_string(settings.block_width) +
                                  "; it must be a whole number from 0 to " +
                                  std::to_string(lumbra::block_sweep::max_width));
  }
  if (SEXP pi = lumbra::optional_list_element(list.get(), "pi")) settings.pi = lumbra::as_double(pi);
  SEXP shape1 = lumbra::optional_list_element(list.get(), "pi_shape1");
  SEXP shape2 = lumbra::optional_list_element(list.get(), "pi_shape2");
  // Follows the rule of the scale prior: both shapes or neither. "pi" is read independently of
  // them, so a term may give a value for it together with the prior.
  if (shape1 || shape2) {
    if (!shape1 || !shape2) throw std::invalid_argument(name + " must give both pi_shape1 and pi_shape2, or neither");
    settings.learn_pi = true;
    settings.pi_shape1 = lumbra::as_double(shape1);
    settings.pi_shape2 = lumbra::as_double(shape2);
    if (!(settings.pi_shape1 > 0.0) || !(settings.pi_shape2 > 0.0) || !std::isfinite(settings.pi_shape1) ||
        !std::isfinite(settings.pi_shape2))
      throw std::invalid_argument(name + "$pi_shape1 and $pi_shape2 are " + format_number(settings.pi_shape1) +
                                  " and " + format_number(settings.pi_shape2) + "; both must be positive and finite");
  }
  return settings;
}

// Exactly "sparse" selects the sparse view; any other text the dense one. With all
// kinds, a coded design is read as one.
lumbra::design_data read_design(SEXP design, const lumbra::term_settings& settings, bool all_kinds,
                                const std::string& name) {
  // Fills one description for three storage forms: coded, sparse or dense. Rows and columns are
  // set in each case, while the other fields depend on the form, so `coded` and `sparse` must be
  // consulted before the pointers are used.
  lumbra::design_data data;
  // The coded test comes first, so for such a design the text in sparse_or_dense has no effect on
  // how it is read. In a clmm call the test is skipped and the text alone decides.
  if (all_kinds && lumbra::is_coded_design(design)) {
    data.coded = true;
    data.coded_codes = lumbra::as_coded_design(design, name);
    data.rows = data.coded_codes.rows;
    data.cols = data.coded_codes.cols;
    return data;
  }
  data.sparse = settings.sparse_or_dense == "sparse";
  if (data.sparse) {
    lumbra::sparse_matrix view = lumbra::as_sparse_matrix(design);
    data.rows = view.rows();
    data.cols = view.cols();
    // Eigen's compressed form: `outer` holds where each run of stored entries begins, `inner` the
    // position of an entry within its run, and `values` the number itself. The three arrays are
    // only meaningful together.
    data.stored = view.nonZeros();
    data.values = view.valuePtr();
    data.outer = view.outerIndexPtr();
    data.inner = view.innerIndexPtr();
  } else {
    lumbra::dense_matrix view = lumbra::as_dense_matrix(design);
    data.rows = view.rows();
    data.cols = view.cols();
    data.values = view.data();
  }
  return data;
}

// Keeps a pointer and a length, not a copy of the numbers. The name counts from 1 as R does, so k
// = 0 is reported as `phenotypes[[1]]`.
lumbra::phenotype_input read_phenotype(SEXP phenotypes, R_xlen_t k) {
  const lumbra::dense_vector values = lumbra::as_dense_vector(VECTOR_ELT(phenotypes, k));
  lumbra::phenotype_input phenotype;
  phenotype.values = values.data();
  phenotype.length = values.size();
  phenotype.name = "`phenotypes[[" + std::to_string(k + 1) + "]]`";
  return phenotype;
}

SEXP wrap_text(const std::string& text) {
  return lumbra::call_r([&] { return Rf_mkString(text.c_str()); });
}

// Builds the R list of one term, with its posterior summaries in a nested list. The summaries keep
// the order and names of `term.posterior`, and samples or a covariance follow only when the term
// has them.
SEXP wrap_term(const lumbra::term_result& term) {
  lumbra::named_list list;
  list.add("type", wrap_text(term.type));
  list.add("method", wrap_text(term.method));
  list.add("scale_prior", lumbra::wrap_double(term.scale_prior));
  list.add("df_prior", lumbra::wrap_double(term.df_prior));
  lumbra::named_list posterior;
  for (const auto& entry : term.posterior) posterior.add(entry.first, lumbra::wrap_vector(entry.second));
  // Variance samples are looked at only inside this branch, so they are returned only together
  // with the estimate samples.
  if (term.has_samples) {
    posterior.add("estimates_samples", lumbra::wrap_matrix(term.estimate_samples));
    if (term.has_variance_samples) posterior.add("variances_samples", lumbra::wrap_matrix(term.variance_samples));
  }
  if (term.has_covariance) posterior.add("estimates_covariance", lumbra::wrap_matrix(term.estimates_covariance));
  list.add("posterior", posterior.finish());
  return list.finish();
}

// Builds the R list of one phenotype's model. Elements present in every result come first and the
// conditional ones are appended after the effects, so those never shift the earlier positions. A
// summary that was not computed is left out of the list, not stored as NULL.
SEXP wrap_model(const lumbra::model_result& model) {
  lumbra::named_list residual;
  residual.add("Posterior_Mean", lumbra::wrap_double(model.residual_variance.posterior_mean));
  residual.add("Posterior", lumbra::wrap_vector(model.residual_variance.posterior));
  residual.add("scale_prior", lumbra::wrap_double(model.residual_variance.scale_prior));
  residual.add("df_prior", lumbra::wrap_double(model.residual_variance.df_prior));
  lumbra::named_list list;
  list.add("Residual_Variance", residual.finish());
  list.add("Predicted", lumbra::wrap_vector(model.predicted));
  // Effects are numbered from 1 in the order of `model.terms`, so terms[0] becomes Effect_1.
  for (std::size_t t = 0; t < model.terms.size(); ++t)
    list.add("Effect_" + std::to_string(t + 1), wrap_term(model.terms[t]));
  if (model.thinned) list.add("Predicted_SD", lumbra::wrap_vector(model.predicted_sd));
  if (model.has_log_likelihood) list.add("Log_Likelihood_Mean", lumbra::wrap_double(model.log_likelihood_mean));
  if (model.ordinal) {
    list.add("Category_Probabilities", lumbra::wrap_matrix(model.category_probabilities));
    list.add("Thresholds_Mean", lumbra::wrap_vector(model.threshold_means));
    list.add("Thresholds", lumbra::wrap_matrix(model.threshold_samples));
  }
  return list.finish();
}

// Gives the driver its text output and interrupt checks through the chain_host interface, so
// fit_models can ask for both without being handed anything specific to R.
class r_console_host : public lumbra::chain_host {
 public:
  void write(const std::string& text) override { lumbra::console_write(text); }
  // The qualification is essential: an unqualified call would find this member and recurse without
  // end.
  void check_interrupt() override { lumbra::check_interrupt(); }
};

// clmm and clmm_terms: the same chains; `all_kinds` adds the term kinds and the
// summaries beyond the first three kinds' posterior means.
SEXP fit_mixed_models(SEXP phenotypes, SEXP fixed_design, SEXP fixed_term, SEXP random_designs, SEXP random_terms,
                      SEXP control, SEXP progress, SEXP threads, bool all_kinds) {
  return lumbra::run_entry([&] {
    lumbra::driver_settings plan;
    // The team comes from the thread count as applied, while the number the caller asked for is
    // kept beside it in the plan.
    plan.team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    plan.requested_threads = lumbra::as_int(threads);
    plan.progress = lumbra::as_int(progress) != 0;
    plan.instructions = lumbra::instructions_for_call();
    if (all_kinds) plan.block_size = read_block_size(control);
    lumbra::list_keeper phenotype_list(lumbra::as_list(phenotypes));
    const R_xlen_t m = XLENGTH(phenotype_list.get());
    // Without phenotypes there is nothing to fit and the result is an empty list. This happens
    // before the designs, the terms and most of `control` are read, so mistakes in those are not
    // reported for such a call.
    if (m == 0) return lumbra::call_r([] { return Rf_allocVector(VECSXP, 0); });

    // The settings and designs are shared by every model; they are read once, in
    // the order the first model needs them.
    lumbra::model_inputs inputs;
    inputs.all_kinds = all_kinds;
    inputs.control = read_control(control, all_kinds);
    lumbra::list_keeper design_list(lumbra::as_list(random_designs));
    const R_xlen_t L = XLENGTH(design_list.get());
    // Only the first phenotype is read here; the others wait until all designs are read. When
    // several arguments are wrong, this order decides which error the caller sees.
    inputs.phenotypes.push_back(read_phenotype(phenotype_list.get(), 0));
    inputs.fixed.settings = read_term(fixed_term, "`fixed_term`", all_kinds);
    inputs.fixed.design_name = "`fixed_design`";
    inputs.fixed.settings_name = "`fixed_term`";
    lumbra::list_keeper term_list(lumbra::as_list(random_terms));
    // Surplus terms are allowed and ignored: with 2 designs and 3 terms, the third term is never
    // read. Too few would make the loop below index past the end of the list.
    if (XLENGTH(term_list.get()) < L)
      throw std::invalid_argument("`random_terms` has " + std::to_string(XLENGTH(term_list.get())) +
                                  " elements, `random_designs` has " + std::to_string(L));
    inputs.random.resize(static_cast<std::size_t>(L));
    // Settings are read for every random term before any design, because read_design needs the
    // term's sparse_or_dense text to choose the view.
    for (R_xlen_t k = 0; k < L; ++k) {
      lumbra::term_input& term = inputs.random[static_cast<std::size_t>(k)];
      term.settings = read_term(VECTOR_ELT(term_list.get(), k), "`random_terms[[" + std::to_string(k + 1) + "]]`", all_kinds);
      term.design_name = "`random_designs[[" + std::to_string(k + 1) + "]]`";
      term.settings_name = "`random_terms[[" + std::to_string(k + 1) + "]]`";
    }
    inputs.fixed.design = read_design(fixed_design, inputs.fixed.settings, all_kinds, inputs.fixed.design_name);
    for (R_xlen_t k = 0; k < L; ++k) {
      lumbra::term_input& term = inputs.random[static_cast<std::size_t>(k)];
      term.design = read_design(VECTOR_ELT(design_list.get(), k), term.settings, all_kinds, term.design_name);
    }
    // Starts at 1 because phenotype 0 is already in the vector, which keeps the phenotypes in the
    // order of the R list.
    for (R_xlen_t k = 1; k < m; ++k) inputs.phenotypes.push_back(read_phenotype(phenotype_list.get(), k));

    r_console_host host;
    std::vector<lumbra::model_result> results = lumbra::fit_models(inputs, plan, host);
    lumbra::named_list list;
    // Each model is wrapped and then replaced by an empty one, so its native results are dropped
    // before the next is converted. Otherwise the samples of all models would be held twice by the
    // end of the loop. The name has to be used before the reset.
    for (lumbra::model_result& model : results) {
      list.add(model.name, wrap_model(model));
      model = lumbra::model_result();
    }
    return list.finish();
  });
}

}  // namespace

// Passes false for `all_kinds`: "ordinal", "block_size" and the terms' covariance, block width and
// pi elements are ignored, and a coded design is not recognised as one.
LUMBRA_ENTRY SEXP clmm(SEXP phenotypes, SEXP fixed_design, SEXP fixed_term, SEXP random_designs, SEXP random_terms,
                       SEXP control, SEXP progress, SEXP threads) {
  return fit_mixed_models(phenotypes, fixed_design, fixed_term, random_designs, random_terms, control, progress,
                          threads, false);
}

// Takes the same arguments as clmm and passes true, so the additional control and term elements
// are read and checked, and coded designs are accepted.
LUMBRA_ENTRY SEXP clmm_terms(SEXP phenotypes, SEXP fixed_design, SEXP fixed_term, SEXP random_designs,
                             SEXP random_terms, SEXP control, SEXP progress, SEXP threads) {
  return fit_mixed_models(phenotypes, fixed_design, fixed_term, random_designs, random_terms, control, progress,
                          threads, true);
}
