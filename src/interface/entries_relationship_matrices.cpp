// Entry points for the relationship matrices: cgrm, camat, cdmat.
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "genotypes/relationship_matrices.h"

// Turns R arguments into dense matrices and scalars, has the library compute a genomic, additive
// or dominance relationship matrix, and wraps the result for R. Each entry runs inside run_entry
// and first applies the thread count, because the team size that comes back goes into the product
// settings of the computation. The weighted genomic form also needs the marker moments and one
// weight per column of X.
LUMBRA_ENTRY SEXP cgrm(SEXP X, SEXP weights, SEXP use_weights, SEXP lambda, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const double blend = lumbra::as_double(lambda);
    const bool weighted = lumbra::as_flag(use_weights);
    // Leaving here means `weights` is neither converted nor checked, so an unweighted call may
    // pass any value for it.
    if (!weighted)
      return lumbra::wrap_matrix(lumbra::genomic_relationship(genotypes, blend, lumbra::product_settings_for(team)));
    const lumbra::marker_moments moments = lumbra::marker_moments_of(genotypes, team);
    const lumbra::dense_vector w = lumbra::as_dense_vector(weights);
    // The computation gets the weights as a bare pointer without a length, so this check is what
    // ties them to the markers: 500 columns in X need 500 weights.
    lumbra::require_equal_sizes("weights", w.size(), lumbra::extent::entries, "X", genotypes.cols(),
                                lumbra::extent::columns);
    return lumbra::wrap_matrix(
        lumbra::genomic_relationship(genotypes, moments, w.data(), blend, lumbra::product_settings_for(team)));
  });
}

LUMBRA_ENTRY SEXP camat(SEXP X, SEXP lambda, SEXP scaling, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const int scale_mode = lumbra::as_int(scaling);
    const double blend = lumbra::as_double(lambda);
    return lumbra::wrap_matrix(
        lumbra::additive_relationship(genotypes, blend, scale_mode, lumbra::product_settings_for(team)));
  });
}

LUMBRA_ENTRY SEXP cdmat(SEXP X, SEXP lambda, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const double blend = lumbra::as_double(lambda);
    return lumbra::wrap_matrix(lumbra::dominance_relationship(genotypes, blend, lumbra::product_settings_for(team)));
  });
}
