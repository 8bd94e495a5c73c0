// Entry points for the column summaries: ctrace, cmaf, ccolmv.
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "linalg/column_statistics.h"

LUMBRA_ENTRY SEXP ctrace(SEXP X) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix matrix = lumbra::as_dense_matrix(X);
    return lumbra::wrap_double(lumbra::trace(matrix));
  });
}

LUMBRA_ENTRY SEXP cmaf(SEXP X) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    return lumbra::wrap_row_vector(lumbra::allele_frequencies(genotypes));
  });
}

LUMBRA_ENTRY SEXP ccolmv(SEXP X, SEXP variance) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix matrix = lumbra::as_dense_matrix(X);
    const bool want_variance = lumbra::as_flag(variance);
    return lumbra::wrap_row_vector(want_variance ? lumbra::column_variances(matrix) : lumbra::column_means(matrix));
  });
}
