/*
 * Turns int8 codes, counted in sixty-fourths, into doubles, then patches in the imputed entries
 * that starts delimits for each column.
 */
#include "methods/coded_columns.h"

namespace lumbra {

void decode_column(const coded_design& X, std::int64_t j, double* out) {
  const std::int8_t* column = X.codes + j * X.rows;
  for (std::int64_t i = 0; i < X.rows; ++i) out[i] = column[i] * (1.0 / 64.0);
  for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) out[X.imputed_rows[k]] = X.imputed_values[k];
}

void add_product(const coded_design& X, const double* b, double* out) {
  for (std::int64_t j = 0; j < X.cols; ++j) {
    const double scaled = b[j] * (1.0 / 64.0);
    const std::int8_t* column = X.codes + j * X.rows;
    for (std::int64_t i = 0; i < X.rows; ++i) out[i] += scaled * column[i];
    // Adds to the code's term where decode_column overwrites it; the two agree only if an imputed
    // row holds code 0.
    for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) out[X.imputed_rows[k]] += b[j] * X.imputed_values[k];
  }
}

}  // namespace lumbra
