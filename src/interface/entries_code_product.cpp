// Native routine of the table product of genotype codes, ccode_product.
#include <algorithm>

#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "toolkit/table_product.h"

// crossprod(U, X) for X of codes -1/0/1 on `threads` threads, or NULL when some
// entry of X is anything else (the caller then takes the dense product).
extern "C" SEXP ccode_product(SEXP U, SEXP X, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    const lumbra::dense_matrix left = lumbra::as_dense_matrix(U);
    const lumbra::dense_matrix codes = lumbra::as_dense_matrix(X);
    lumbra::require_equal_sizes("U", left.rows(), lumbra::extent::rows, "X", codes.rows(), lumbra::extent::rows);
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
