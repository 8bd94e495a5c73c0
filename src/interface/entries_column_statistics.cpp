// Entry points for the column summaries: ctrace, cmaf, ccolmv, csquare_check, cmiddle_values.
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

// Positions (1-based, 0 for none) of the first missing value, the first value that
// cannot be squared and the first column whose sum of squares overflows.
LUMBRA_ENTRY SEXP csquare_check(SEXP X) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix matrix = lumbra::as_dense_matrix(X);
    const lumbra::square_check found = lumbra::check_squares(matrix);
    Eigen::VectorXd positions(3);
    positions << static_cast<double>(found.first_missing + 1), static_cast<double>(found.first_unsquarable + 1),
        static_cast<double>(found.first_overflowing_column + 1);
    return lumbra::wrap_vector(positions);
  });
}

// The middle value (or the two middle ones) of a numeric vector's values other than NA.
LUMBRA_ENTRY SEXP cmiddle_values(SEXP x) {
  return lumbra::run_entry([&] {
    const lumbra::dense_vector values = lumbra::as_dense_vector(x);
    const std::vector<double> middle = lumbra::middle_values(values.data(), values.size());
    return lumbra::wrap_vector(Eigen::Map<const Eigen::VectorXd>(middle.data(), static_cast<Eigen::Index>(middle.size())));
  });
}
