#include "methods/base_methods_mp.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include "methods/single_site.h"

namespace lumbra {

void base_methods_mp::initialize(dense_design& X, Eigen::VectorXd& xtx, int& ncol) {
  const Eigen::Index columns = X.cols();
  xtx.resize(columns);
  // Each column is summed wholly by one thread, so the result does not depend on
  // the team size.
#pragma omp parallel for schedule(static)
  for (Eigen::Index j = 0; j < columns; ++j) xtx[j] = X.col(j).squaredNorm();
  ncol = static_cast<int>(columns);
}

void base_methods_mp::initialize(sparse_design& X, Eigen::VectorXd& xtx, int& ncol) { sums_of_squares(X, xtx, ncol); }

// One parallel region for the whole sweep instead of two per column: per column the
// threads form partial dot products over their row blocks, thread 0 (the calling
// thread) adds them in thread order and draws, and every thread corrects its own
// rows. Two barriers per column replace two region launches, and the fixed order of
// the partial sums makes the sweep repeatable for a given team size.
void base_methods_mp::sample_effects(dense_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                                     double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                                     thread_blocks_t& thread_blocks) {
  const Eigen::Index columns = X.cols();
  const int blocks = static_cast<int>(thread_blocks.size());
  if (columns == 0) return;
  if (blocks <= 1) {
    sweep(X, xtx, estimates, residuals, variances, *s2e, rng);
    return;
  }
  if (partials_.size() < thread_blocks.size()) partials_.resize(thread_blocks.size());
  const double residual_variance = *s2e;
  const Eigen::Index rows = X.rows();
  const double* design = X.data();
  partial_sum* partials = partials_.data();
  const thread_block* block_list = thread_blocks.data();
  double shared_delta = 0.0;
#pragma omp parallel num_threads(blocks)
  {
#ifdef _OPENMP
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
#else
    const int t = 0;
    const int team = 1;
#endif
    for (Eigen::Index j = 0; j < columns; ++j) {
      const double* column = design + j * rows;
      double sum = 0.0;
      // A team smaller than the block list takes several blocks per thread.
      for (int b = t; b < blocks; b += team) {
        const thread_block& block = block_list[b];
        sum += Eigen::Map<const Eigen::VectorXd>(column + block.start, block.length)
                   .dot(Eigen::Map<const Eigen::VectorXd>(residuals + block.start, block.length));
      }
      partials[t].value = sum;
#pragma omp barrier
      if (t == 0) {
        double r = 0.0;
        for (int k = 0; k < team; ++k) r += partials[k].value;
        shared_delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], residual_variance, rng);
      }
#pragma omp barrier
      const double delta = shared_delta;
      for (int b = t; b < blocks; b += team) {
        const thread_block& block = block_list[b];
        Eigen::Map<Eigen::VectorXd>(residuals + block.start, block.length).noalias() +=
            delta * Eigen::Map<const Eigen::VectorXd>(column + block.start, block.length);
      }
    }
  }
}

// Sparse columns are short: the single-threaded update.
void base_methods_mp::sample_effects(sparse_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                                     double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                                     thread_blocks_t&) {
  sweep(X, xtx, estimates, residuals, variances, *s2e, rng);
}

}  // namespace lumbra
