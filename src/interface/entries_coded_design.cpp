// Entry points for a coded marker design outside the sampler: ccoded_columns (the
// doubles of some columns) and ccoded_statistics (per column what R reads of a
// design), so R never holds all of its doubles.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/coded_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "linalg/column_statistics.h"
#include "methods/coded_columns.h"

LUMBRA_ENTRY SEXP ccoded_columns(SEXP design, SEXP columns) {
  return lumbra::run_entry([&] {
    const lumbra::coded_design X = lumbra::as_coded_design(design, "`design`");
    const std::vector<int> which = lumbra::as_zero_based(columns, static_cast<int>(X.cols), "columns");
    SEXP result = lumbra::new_matrix(X.rows, static_cast<Eigen::Index>(which.size()));
    for (std::size_t k = 0; k < which.size(); ++k) lumbra::decode_column(X, which[k], REAL(result) + k * X.rows);
    return result;
  });
}

// Rows: the smallest and largest value, the mean as R's colMeans() forms it (a
// long double sum over n), and the variance as ccolmv forms it.
LUMBRA_ENTRY SEXP ccoded_statistics(SEXP design) {
  return lumbra::run_entry([&] {
    const lumbra::coded_design X = lumbra::as_coded_design(design, "`design`");
    Eigen::MatrixXd statistics(4, X.cols);
    Eigen::VectorXd column(X.rows);
    for (std::int64_t j = 0; j < X.cols; ++j) {
      lumbra::decode_column(X, j, column.data());
      long double sum = 0.0L;
      for (std::int64_t i = 0; i < X.rows; ++i) sum += column[i];
      sum /= static_cast<long double>(X.rows);
      double mean, variance = 0.0;
      if (X.rows > 1) lumbra::column_mean_and_variance(column, 0, mean, variance);
      statistics(0, j) = X.rows ? column.minCoeff() : 0.0;
      statistics(1, j) = X.rows ? column.maxCoeff() : 0.0;
      statistics(2, j) = static_cast<double>(sum);
      statistics(3, j) = variance;
    }
    return lumbra::wrap_matrix(statistics);
  });
}
