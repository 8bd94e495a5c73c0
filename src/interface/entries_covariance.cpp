// Entry points for covariance and solve: ccov, csolve.
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "linalg/covariance.h"
#include "linalg/solve.h"

// Computes a weighted covariance, or on request a correlation, of a data matrix, and solves linear
// systems through a Cholesky factorization. Both entries take the same path inside run_entry: R
// arguments become native matrices and vectors, shapes are compared before any arithmetic, and the
// result is wrapped as an R matrix. They share no state. The covariance path also applies the
// thread count first, because the resulting team selects its product settings.
LUMBRA_ENTRY SEXP ccov(SEXP X, SEXP lambda, SEXP row_weights, SEXP correlation, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix data = lumbra::as_dense_matrix(X);
    const double shrinkage = lumbra::as_double(lambda);
    const int scale_to_correlation = lumbra::as_int(correlation);
    const lumbra::dense_vector w = lumbra::as_dense_vector(row_weights);
    lumbra::require_equal_sizes("row_weights", w.size(), lumbra::extent::entries, "X", data.rows(),
                                lumbra::extent::rows);
    return lumbra::wrap_matrix(lumbra::weighted_covariance(data, w, shrinkage, scale_to_correlation != 0,
                                                           lumbra::product_settings_for(team)));
  });
}

LUMBRA_ENTRY SEXP csolve(SEXP A, SEXP B) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix system = lumbra::as_dense_matrix(A);
    const lumbra::dense_matrix right_sides = lumbra::as_dense_matrix(B);
    lumbra::require_square("A", system.rows(), system.cols());
    // Only the row counts must agree; the columns of B are free. A 3 x 3 system with a 3 x 5 B is
    // five systems solved in one call.
    lumbra::require_equal_sizes("B", right_sides.rows(), lumbra::extent::rows, "A", system.rows(),
                                lumbra::extent::rows);
    return lumbra::wrap_matrix(lumbra::cholesky_solve(system, right_sides, [] { lumbra::check_interrupt(); }));
  });
}
