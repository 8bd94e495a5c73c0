#include "linalg/products.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "memory/allocation_failure.h"
#include "linalg/sparse_block_product.h"

namespace lumbra {

using Index = Eigen::Index;

Eigen::MatrixXd product(const dense_view& A, const dense_view& B, const product_settings& settings) {
  Eigen::MatrixXd result = result_matrix(A.rows(), B.cols());
  result.setZero();
  blocked_product(factor_of(A), factor_of_transpose(B), A.rows(), B.cols(), A.cols(), false, settings,
                  result.data(), result.rows());
  return result;
}

Eigen::MatrixXd product(const sparse_view& A, const dense_view& B, const product_settings&) {
  Eigen::MatrixXd result = result_matrix(A.rows(), B.cols());
  sparse_times_block(A, B.data(), B.outerStride(), B.cols(), result.data(), result.rows());
  return result;
}

Eigen::MatrixXd product(const dense_view& A, const sparse_view& B, const product_settings&) {
  Eigen::MatrixXd result = result_matrix(A.rows(), B.cols());
  result.setZero();
  const int* starts = B.outerIndexPtr();
  const int* row_index = B.innerIndexPtr();
  const double* values = B.valuePtr();
  for (Index c = 0; c < B.cols(); ++c)
    for (int k = starts[c]; k < starts[c + 1]; ++k) result.col(c) += values[k] * A.col(row_index[k]);
  return result;
}

namespace {

// Multiply-adds between two checks of `between_blocks` in the sparse product: a few
// milliseconds of work.
constexpr long long work_between_checks = 1 << 22;

// Calls `between_blocks` once the work counted since the last call passes the mark.
class work_meter {
 public:
  explicit work_meter(const std::function<void()>& between_blocks) : between_blocks_(between_blocks) {}
  void add(long long work) {
    since_check_ += work + 1;
    if (since_check_ < work_between_checks || !between_blocks_) return;
    since_check_ = 0;
    between_blocks_();
  }

 private:
  const std::function<void()>& between_blocks_;
  long long since_check_ = 0;
};

}  // namespace

Eigen::SparseMatrix<double> sparse_product(const sparse_view& A, const sparse_view& B,
                                           const std::function<void()>& between_blocks) {
  // Gustavson's column-by-column product: a first pass counts each result column's
  // positions so that the result is allocated once; the second accumulates into a
  // dense column and sorts the column's row indices in place.
  const Index rows = A.rows(), columns = B.cols();
  const int* a_starts = A.outerIndexPtr();
  const int* a_rows = A.innerIndexPtr();
  const double* a_values = A.valuePtr();
  const int* b_starts = B.outerIndexPtr();
  const int* b_rows = B.innerIndexPtr();
  const double* b_values = B.valuePtr();
  std::vector<Index> seen_in(static_cast<std::size_t>(rows), -1);
  Eigen::SparseMatrix<double> result(rows, columns);
  int* starts = result.outerIndexPtr();
  long long stored = 0;
  work_meter meter(between_blocks);
  for (Index c = 0; c < columns; ++c) {
    long long work = 0;
    for (int kb = b_starts[c]; kb < b_starts[c + 1]; ++kb) {
      const int j = b_rows[kb];
      work += a_starts[j + 1] - a_starts[j];
      for (int ka = a_starts[j]; ka < a_starts[j + 1]; ++ka) {
        const int i = a_rows[ka];
        if (seen_in[i] != c) {
          seen_in[i] = c;
          ++stored;
        }
      }
    }
    if (stored > std::numeric_limits<int>::max())
      throw std::length_error("sparse product has more than 2^31 - 1 stored entries");
    starts[c + 1] = static_cast<int>(stored);
    meter.add(work);
  }
  result.resizeNonZeros(static_cast<Index>(stored));
  int* row_index = result.innerIndexPtr();
  double* values = result.valuePtr();
  std::vector<double> accumulator(static_cast<std::size_t>(rows));
  std::fill(seen_in.begin(), seen_in.end(), -1);
  for (Index c = 0; c < columns; ++c) {
    int next = starts[c];
    long long work = 0;
    for (int kb = b_starts[c]; kb < b_starts[c + 1]; ++kb) {
      const int j = b_rows[kb];
      const double factor = b_values[kb];
      work += a_starts[j + 1] - a_starts[j];
      for (int ka = a_starts[j]; ka < a_starts[j + 1]; ++ka) {
        const int i = a_rows[ka];
        if (seen_in[i] != c) {
          seen_in[i] = c;
          accumulator[i] = a_values[ka] * factor;
          row_index[next++] = i;
        } else {
          accumulator[i] += a_values[ka] * factor;
        }
      }
    }
    std::sort(row_index + starts[c], row_index + next);
    for (int k = starts[c]; k < next; ++k) values[k] = accumulator[row_index[k]];
    meter.add(work + (next - starts[c]) * 8);
  }
  return result;
}

Eigen::MatrixXd weighted_outer_product(const dense_view& X, const Eigen::Map<Eigen::VectorXd>& d,
                                       const product_settings& settings) {
  product_factor weighted = factor_of(X);
  weighted.scale = d.data();
  return symmetric_product(weighted, factor_of(X), X.rows(), X.cols(), settings);
}

}  // namespace lumbra
