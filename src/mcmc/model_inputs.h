// What a mixed-model call hands to the sampler once its R arguments are read: plain
// values and descriptions of matrices that stay in R's storage.
#ifndef LUMBRA_MCMC_MODEL_INPUTS_H
#define LUMBRA_MCMC_MODEL_INPUTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "methods/compact_design.h"
#include "methods/design_views.h"

namespace lumbra {

// A design matrix in R's storage, dense (column-major values), compressed sparse
// columns or coded; views are built from it without copying.
struct design_data {
  bool sparse = false;
  Eigen::Index rows = 0;
  Eigen::Index cols = 0;
  Eigen::Index stored = 0;
  double* values = nullptr;
  int* outer = nullptr;
  int* inner = nullptr;
  const std::int8_t* compact = nullptr;  // see dense_design
  bool unit_codes = false;               // see dense_design
  // A single-threaded sweep's copy of a design of affine codes (compact_design.h),
  // owned by the driver; null when there is none.
  const affine_codes* affine = nullptr;
  // The block sweep's copy of a design of codes -1 .. 2 packed four per byte
  // (packed_copy(), compact_design.h), owned by the driver; null when there is none.
  const std::uint8_t* packed = nullptr;
  // A coded design, seen through `coded_codes` alone (rows and cols as above).
  bool coded = false;
  coded_design coded_codes;

  dense_design dense_view() const { return dense_design(values, rows, cols, compact, unit_codes); }
  const coded_design& coded_view() const { return coded_codes; }
  sparse_design sparse_view() const {
    return sparse_design(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols),
                         static_cast<Eigen::Index>(stored), outer, inner, values);
  }
};

// A term settings list: "scale", "df", "sparse_or_dense", "method".
struct term_settings {
  double scale = 0.0;
  double df = 0.0;
  std::string sparse_or_dense;
  std::string method;
  // Optional "scale_shape" and "scale_rate" (BayesA): the scale is learned, with
  // this Gamma prior, "scale" being its starting value.
  bool learn_scale = false;
  double scale_shape = 0.0;
  double scale_rate = 0.0;
  // Optional "pi" (BayesB, BayesC; default 1) and "pi_shape1", "pi_shape2": pi is
  // learned, with this Beta prior, "pi" being its starting value.
  double pi = 1.0;
  bool learn_pi = false;
  double pi_shape1 = 1.0;
  double pi_shape2 = 1.0;
  // Optional "covariance" (all kinds only): the covariance matrix of the kept draws
  // of the coefficients is kept and reported, from every "covariance_every"-th kept
  // draw (default 1).
  bool covariance = false;
  int covariance_every = 1;
  // Optional "block_width" (all kinds only): a dense design of doubles is swept on
  // a chain's own thread in blocks of this many columns (block_sweep.h) instead of
  // column by column; 0, the default, keeps the column sweep.
  int block_width = 0;
};

struct term_input {
  design_data design;
  term_settings settings;
  // How the caller named the design and the term settings, for messages.
  std::string design_name;
  std::string settings_name;
};

// The control list.
struct chain_settings {
  int niter = 0;
  int burnin = 0;
  bool verbose = false;
  double scale_e = 0.0;
  double df_e = 0.0;
  unsigned int seed = 0;
  // Optional "thin": 0 when absent; otherwise every thin-th kept iteration saves the
  // coefficients (and BayesA variances), and the posterior sd of the predictions is
  // kept.
  int thin = 0;
  // Optional "progress_every": 0 when absent; otherwise every that many iterations
  // the chain adds a progress line (carriage return, bar, done / total, elapsed,
  // time left). The counts and the elapsed time continue those of the caller's
  // line: "progress_done" iterations and "progress_elapsed" seconds before this
  // chain, "progress_total" iterations in all (default: this chain's).
  int progress_every = 0;
  double progress_done = 0.0;
  double progress_total = -1.0;
  double progress_elapsed = 0.0;
  // Optional "ordinal" (all kinds only): the phenotypes are categories 1, 2, ... of
  // a probit model, whose residual variance is 1.
  bool ordinal = false;
};

struct phenotype_input {
  const double* values = nullptr;
  Eigen::Index length = 0;
  std::string name;  // for messages
};

struct model_inputs {
  // The term kinds beyond "fixed", "random" and "BayesA", and the summaries beyond
  // the posterior means: standard deviations, every variance chain, inclusion
  // probabilities and the mean log-likelihood.
  bool all_kinds = false;
  std::vector<phenotype_input> phenotypes;
  term_input fixed;
  std::vector<term_input> random;
  chain_settings control;
};

}  // namespace lumbra

#endif
