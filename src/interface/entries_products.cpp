// Entry points for the matrix products: ccp_dense_dense, ccp_dense_sparse,
// ccp_sparse_dense, ccp_sparse_sparse, ccross.
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "linalg/products.h"

namespace lumbra {
namespace {

// Declared without a general definition: only the view types specialized below can be used, each
// bound to its own converter. This lets ccrossproduct choose the conversion by type alone.
template <class View>
View as_view(SEXP value);
template <>
dense_matrix as_view<dense_matrix>(SEXP value) {
  return as_dense_matrix(value);
}
template <>
sparse_matrix as_view<sparse_matrix>(SEXP value) {
  return as_sparse_matrix(value);
}

// Compares the inner dimensions only: a 3 x 4 A with a 5 x 2 B fails on 4 against 5.
void require_conforming(Eigen::Index left_columns, Eigen::Index right_rows) {
  require_equal_sizes("A", left_columns, extent::columns, "B", right_rows, extent::rows);
}

// A * B for a left factor of view type Left and a right one of view type Right,
// converted in that order.
template <class Left, class Right>
SEXP ccrossproduct(SEXP a, SEXP b, const product_settings& settings) {
  // Named locals fix the order of conversion, so when both arguments are unusable the error
  // concerns A. They also keep both views alive until the product has been wrapped.
  const Left left = as_view<Left>(a);
  const Right right = as_view<Right>(b);
  require_conforming(left.cols(), right.rows());
  return wrap_matrix(product(left, right, settings));
}

}  // namespace
}  // namespace lumbra

// The only one of the four two-factor products that takes a thread count. The team returned by
// apply_thread_count is what the product settings are built from.
LUMBRA_ENTRY SEXP ccp_dense_dense(SEXP A, SEXP B, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    return lumbra::ccrossproduct<lumbra::dense_matrix, lumbra::dense_matrix>(A, B, lumbra::product_settings_for(team));
  });
}

// There is no thread argument here, so the product runs with default settings.
LUMBRA_ENTRY SEXP ccp_dense_sparse(SEXP A, SEXP B) {
  return lumbra::run_entry([&] {
    return lumbra::ccrossproduct<lumbra::dense_matrix, lumbra::sparse_matrix>(A, B, lumbra::product_settings());
  });
}

LUMBRA_ENTRY SEXP ccp_sparse_dense(SEXP A, SEXP B) {
  return lumbra::run_entry([&] {
    return lumbra::ccrossproduct<lumbra::sparse_matrix, lumbra::dense_matrix>(A, B, lumbra::product_settings());
  });
}

// Does not go through ccrossproduct, because the result stays sparse and needs wrap_sparse, and
// because sparse_product takes an interrupt callback in place of settings. The conversion order
// and the size check are repeated here to match.
LUMBRA_ENTRY SEXP ccp_sparse_sparse(SEXP A, SEXP B) {
  return lumbra::run_entry([&] {
    const lumbra::sparse_matrix left = lumbra::as_sparse_matrix(A);
    const lumbra::sparse_matrix right = lumbra::as_sparse_matrix(B);
    lumbra::require_conforming(left.cols(), right.rows());
    return lumbra::wrap_sparse(lumbra::sparse_product(left, right, [] { lumbra::check_interrupt(); }));
  });
}

LUMBRA_ENTRY SEXP ccross(SEXP X, SEXP column_weights, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix matrix = lumbra::as_dense_matrix(X);
    const lumbra::dense_vector weights = lumbra::as_dense_vector(column_weights);
    // Each column of X takes one weight, so a 10 x 4 matrix needs four. The check has to come
    // before the product, which receives both views.
    lumbra::require_equal_sizes("column_weights", weights.size(), lumbra::extent::entries, "X", matrix.cols(),
                                lumbra::extent::columns);
    return lumbra::wrap_matrix(lumbra::weighted_outer_product(matrix, weights, lumbra::product_settings_for(team)));
  });
}
