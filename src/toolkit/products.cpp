/*
 * Matrix products for dense and sparse operands. The dense product and the weighted outer product
 * describe their operands as factors and pass them, with the settings, to shared kernels. The
 * products with a sparse operand walk its compressed columns directly and leave the settings
 * unused. Inner dimensions must already agree, because the loops index one operand by the other's
 * positions.
 */
#include "toolkit/products.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace lumbra {

using Index = Eigen::Index;

Eigen::MatrixXd product(const dense_view& A, const dense_view& B, const product_settings& settings) {
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(A.rows(), B.cols());
  blocked_product(factor_of(A), factor_of_transpose(B), A.rows(), B.cols(), A.cols(), false, settings,
                  result.data(), result.rows());
  return result;
}

// Builds each result column as a sum of A's columns scaled by the entries of B's column. Zero
// factors are not skipped, so a stored NaN or infinity in A still reaches the result.
Eigen::MatrixXd product(const sparse_view& A, const dense_view& B, const product_settings&) {
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(A.rows(), B.cols());
  const int* starts = A.outerIndexPtr();
  const int* row_index = A.innerIndexPtr();
  const double* values = A.valuePtr();
  for (Index c = 0; c < B.cols(); ++c) {
    double* target = result.col(c).data();
    const double* source = B.col(c).data();
    for (Index j = 0; j < A.cols(); ++j) {
      const double factor = source[j];
      for (int k = starts[j]; k < starts[j + 1]; ++k) target[row_index[k]] += values[k] * factor;
    }
  }
  return result;
}

// Each stored B(r, c) adds that multiple of A's column r to result column c. Positions B does not
// store contribute nothing, even where A holds NaN.
Eigen::MatrixXd product(const dense_view& A, const sparse_view& B, const product_settings&) {
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(A.rows(), B.cols());
  const int* starts = B.outerIndexPtr();
  const int* row_index = B.innerIndexPtr();
  const double* values = B.valuePtr();
  for (Index c = 0; c < B.cols(); ++c)
    for (int k = starts[c]; k < starts[c + 1]; ++k) result.col(c) += values[k] * A.col(row_index[k]);
  return result;
}

Eigen::SparseMatrix<double> sparse_product(const sparse_view& A, const sparse_view& B) {
  // Gustavson's column-by-column product with a dense accumulator; each column's row
  // indices are sorted before they are stored.
  const Index rows = A.rows();
  const int* a_starts = A.outerIndexPtr();
  const int* a_rows = A.innerIndexPtr();
  const double* a_values = A.valuePtr();
  const int* b_starts = B.outerIndexPtr();
  const int* b_rows = B.innerIndexPtr();
  const double* b_values = B.valuePtr();
  std::vector<double> accumulator(static_cast<std::size_t>(rows), 0.0);
  // Holds the last result column that touched each row. Starting at -1 matches no column, and the
  // stamp spares clearing the whole accumulator for every column.
  std::vector<Index> last_column(static_cast<std::size_t>(rows), -1);
  std::vector<int> column_rows;
  std::vector<int> result_starts(static_cast<std::size_t>(B.cols()) + 1, 0);
  std::vector<int> result_rows;
  std::vector<double> result_values;
  for (Index c = 0; c < B.cols(); ++c) {
    column_rows.clear();
    for (int kb = b_starts[c]; kb < b_starts[c + 1]; ++kb) {
      const int j = b_rows[kb];
      const double factor = b_values[kb];
      for (int ka = a_starts[j]; ka < a_starts[j + 1]; ++ka) {
        const int i = a_rows[ka];
        if (last_column[i] != c) {
          last_column[i] = c;
          accumulator[i] = 0.0;
          column_rows.push_back(i);
        }
        accumulator[i] += a_values[ka] * factor;
      }
    }
    std::sort(column_rows.begin(), column_rows.end());
    for (int i : column_rows) {
      result_rows.push_back(i);
      // Stored even if the terms cancelled to 0.0, so the pattern depends only on the patterns of
      // A and B.
      result_values.push_back(accumulator[i]);
    }
    // Checked before the count is narrowed to int for the column starts.
    if (result_rows.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw std::length_error("sparse product has more than 2^31 - 1 stored entries");
    // Running total: columns with 2, 0 and 3 entries give starts 0, 2, 2, 5.
    result_starts[c + 1] = static_cast<int>(result_rows.size());
  }
  // The map only views the local vectors; constructing the returned matrix copies them before they
  // are destroyed.
  return Eigen::SparseMatrix<double>(
      Eigen::Map<const Eigen::SparseMatrix<double>>(rows, B.cols(), static_cast<Index>(result_rows.size()),
                                                    result_starts.data(), result_rows.data(), result_values.data()));
}

Eigen::MatrixXd weighted_outer_product(const dense_view& X, const Eigen::Map<Eigen::VectorXd>& d,
                                       const product_settings& settings) {
  product_factor weighted = factor_of(X);
  // The weights go on one of the two factors only, so they enter the product once rather than
  // squared. Only a pointer is kept, so d's storage must stay valid through the call.
  weighted.scale = d.data();
  return symmetric_product(weighted, factor_of(X), X.rows(), X.cols(), settings);
}

}  // namespace lumbra
