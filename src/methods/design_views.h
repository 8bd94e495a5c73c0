// The two views a term's design matrix can have: both point into R's storage.
#ifndef LUMBRA_METHODS_DESIGN_VIEWS_H
#define LUMBRA_METHODS_DESIGN_VIEWS_H

#include <cstdint>
#include <vector>

#include "eigen.h"

namespace lumbra {

// A dense design in R's storage. When every value is a small integer, `compact`
// points to the same values as int8 (column-major, owned by the caller), so a
// sweep streams an eighth of the bytes; widening them back is exact.
struct dense_design : Eigen::Map<Eigen::MatrixXd> {
  dense_design(double* values, Eigen::Index rows, Eigen::Index cols, const std::int8_t* compact_values = nullptr)
      : Eigen::Map<Eigen::MatrixXd>(values, rows, cols), compact(compact_values) {}
  dense_design(const dense_design&) = default;
  // Assigning a Map copies values, never the view: not wanted here.
  dense_design& operator=(const dense_design&) = delete;

  const std::int8_t* compact;
};
using sparse_design = Eigen::MappedSparseMatrix<double>;

// Rows one thread of the threaded kernel handles. 64-bit bounds, so t * n never
// overflows.
struct thread_block {
  std::int64_t start;
  std::int64_t end;
  std::int64_t length;
};

using thread_blocks_t = std::vector<thread_block>;

// Contiguous blocks t * n / T ... (t + 1) * n / T covering 0 ... n - 1, the last
// ending at n.
thread_blocks_t make_thread_blocks(std::int64_t n, int threads);

}  // namespace lumbra

#endif
