// Entry point for the eigendecomposition of a symmetric matrix: csymmetric_eigen.
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/size_checks.h"
#include "linalg/symmetric_eigen.h"

// list(values, vectors) of the symmetric double matrix `A` (lower triangle read), as
// eigen(A, symmetric = TRUE) gives them; an interrupt ends the call within 20 ms.
LUMBRA_ENTRY SEXP csymmetric_eigen(SEXP A) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix a = lumbra::as_dense_matrix(A);
    lumbra::require_square("A", a.rows(), a.cols());
    for (Eigen::Index k = 0; k < a.size(); ++k)
      if (!std::isfinite(a.data()[k])) throw std::invalid_argument("A has infinite or missing values");
    const int n = static_cast<int>(a.rows());
    SEXP result = PROTECT(lumbra::call_r([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
      SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, n, n));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(names, 0, Rf_mkChar("values"));
      SET_STRING_ELT(names, 1, Rf_mkChar("vectors"));
      Rf_setAttrib(out, R_NamesSymbol, names);
      UNPROTECT(2);
      return out;
    }));
    lumbra::symmetric_eigen(a.data(), n, REAL(VECTOR_ELT(result, 0)), REAL(VECTOR_ELT(result, 1)),
                            [] { lumbra::check_interrupt(); });
    UNPROTECT(1);
    return result;
  });
}
