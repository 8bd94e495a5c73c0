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

namespace {

// Whether a result column of `stored` entries among `rows` is written out by one
// pass over all rows (in order, so no sort) rather than by sorting its row indices:
// the pass reads every row, the sort a few steps per entry.
bool by_row_pass(long long stored, Index rows) {
  long long steps = 1;
  for (long long k = stored; k > 1; k >>= 1) ++steps;
  return stored * steps * 4 > rows;
}

// Sorts the row indices [first, last) of one result column, all below 2^(8 * digits),
// by one counting pass per byte (least significant first): for the few hundred
// entries of a short column this is several times faster than a comparison sort,
// whose branches mispredict on unordered positions.
void sort_rows(int* first, int* last, int digits, std::vector<int>& scratch) {
  const std::size_t size = static_cast<std::size_t>(last - first);
  if (scratch.size() < size) scratch.resize(size);
  int* from = first;
  int* to = scratch.data();
  for (int digit = 0; digit < digits; ++digit) {
    const int shift = 8 * digit;
    std::size_t count[257] = {};
    for (std::size_t k = 0; k < size; ++k) ++count[((from[k] >> shift) & 255) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t k = 0; k < size; ++k) to[count[(from[k] >> shift) & 255]++] = from[k];
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + size, first);
}

// Bytes needed for row indices below `rows`.
int index_digits(Index rows) {
  int digits = 1;
  while (digits < 4 && (rows - 1) >> (8 * digits) > 0) ++digits;
  return digits;
}

}  // namespace

Eigen::SparseMatrix<double> sparse_product(const sparse_view& A, const sparse_view& B,
                                           const std::function<void()>& between_blocks) {
  // Gustavson's column-by-column product: a first pass counts each result column's
  // positions so that the result is allocated once; the second accumulates into a
  // dense column and writes the column's positions in ascending order, by sorting
  // them when the column is short and by a pass over all rows when it is long.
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
        stored += seen_in[i] != c;
        seen_in[i] = c;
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
  std::vector<int> scratch;
  const int digits = index_digits(rows);
  std::fill(seen_in.begin(), seen_in.end(), -1);
  for (Index c = 0; c < columns; ++c) {
    const int first = starts[c], last = starts[c + 1];
    const bool row_pass = by_row_pass(last - first, rows);
    int next = first;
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
          if (!row_pass) row_index[next++] = i;
        } else {
          accumulator[i] += a_values[ka] * factor;
        }
      }
    }
    if (row_pass) {
      // Exactly last - first rows are marked, so every write stays in the column.
      for (Index i = 0; next < last; ++i) {
        row_index[next] = static_cast<int>(i);
        next += seen_in[i] == c;
      }
      work += rows / 8;
    } else {
      sort_rows(row_index + first, row_index + last, digits, scratch);
      work += (last - first) * 8;
    }
    for (int k = first; k < last; ++k) values[k] = accumulator[row_index[k]];
    meter.add(work);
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
