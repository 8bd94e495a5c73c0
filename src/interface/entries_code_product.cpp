// Native routine of the table product of genotype codes, ccode_product.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "genotypes/table_product.h"

// crossprod(U, X[, first:last]) for X of codes -1/0/1 on `threads` threads, with
// `columns` NULL for all columns or c(first, last) (1-based), read in place; NULL
// when some entry of those columns is anything else (the caller then takes the
// dense product).
extern "C" SEXP ccode_product(SEXP U, SEXP X, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    const lumbra::dense_matrix left = lumbra::as_dense_matrix(U);
    const lumbra::dense_matrix all = lumbra::as_dense_matrix(X);
    lumbra::require_equal_sizes("U", left.rows(), lumbra::extent::rows, "X", all.rows(), lumbra::extent::rows);
    Eigen::Index first = 0, count = all.cols();
    if (!Rf_isNull(columns)) {
      const lumbra::dense_vector range = lumbra::as_dense_vector(columns);
      const double last = range.size() == 2 ? range[1] : -1.0;
      if (range.size() != 2 || !(range[0] >= 1 && last >= range[0] - 1 && last <= static_cast<double>(all.cols())) ||
          range[0] != std::floor(range[0]) || last != std::floor(last))
        throw std::invalid_argument("columns: must be NULL or the first and last of a run of columns of X");
      first = static_cast<Eigen::Index>(range[0]) - 1;
      count = static_cast<Eigen::Index>(last) - first;
    }
    const Eigen::Ref<const Eigen::MatrixXd> codes = all.middleCols(first, count);
    const int team = std::max(1, std::min(lumbra::as_int(threads), lumbra::most_threads()));
    SEXP out = PROTECT(lumbra::new_matrix(left.cols(), codes.cols()));
    bool exact = false;
    try {
      exact = lumbra::code_table_product(left, codes, REAL(out), team, lumbra::instructions_for_call());
    } catch (...) {
      UNPROTECT(1);
      throw;
    }
    UNPROTECT(1);
    return exact ? out : R_NilValue;
  });
}
