// The two views a term's design matrix can have: both point into R's storage.
#ifndef LUMBRA_METHODS_DESIGN_VIEWS_H
#define LUMBRA_METHODS_DESIGN_VIEWS_H

#include <cstdint>
#include <vector>

#include "eigen.h"

namespace lumbra {

using dense_design = Eigen::Map<Eigen::MatrixXd>;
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
