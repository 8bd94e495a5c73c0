#include "methods/base_methods_mp.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <thread>

#include "methods/dense_column.h"
#include "methods/single_site.h"

namespace lumbra {
namespace {

// Spins briefly, then yields, so a busy machine still makes progress.
void wait_for(const std::atomic<std::int64_t>& ticket, std::int64_t wanted) {
  for (int spins = 0; ticket.load(std::memory_order_acquire) < wanted; ++spins) {
    if (spins < 4000) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace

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

// One parallel region for the whole sweep instead of two per column. Per column each
// thread forms the partial dot product of its row blocks and posts it; thread 0
// (the calling thread, the only one that draws) adds them in thread order, draws,
// and posts the residual factor, which every thread applies to its own rows. The
// threads meet through two posted values per column rather than barriers, and the
// fixed order of the partial sums makes the sweep repeatable for a team size.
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
  if (partials_.size() < thread_blocks.size()) partials_ = std::vector<mailbox>(thread_blocks.size());
  const double residual_variance = *s2e;
  const Eigen::Index rows = X.rows();
  const double* design = X.data();
  mailbox* partials = partials_.data();
  mailbox& delta_box = delta_;
  const thread_block* block_list = thread_blocks.data();
  const std::int64_t first_ticket = next_ticket_ + 1;
  next_ticket_ += columns;
#pragma omp parallel num_threads(blocks)
  {
#ifdef _OPENMP
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
#else
    const int t = 0;
    const int team = 1;
#endif
    // The correction of column j is fused with the partial dot product of j + 1.
    double sum = 0.0;
    for (int b = t; b < blocks; b += team)
      sum += column_dot(design + block_list[b].start, residuals + block_list[b].start, block_list[b].length);
    for (Eigen::Index j = 0; j < columns; ++j) {
      const std::int64_t ticket = first_ticket + j;
      const double* column = design + j * rows;
      double delta;
      if (t == 0) {
        double r = sum;
        for (int k = 1; k < team; ++k) {
          wait_for(partials[k].ticket, ticket);
          r += partials[k].value;
        }
        delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], residual_variance, rng);
        delta_box.value = delta;
        delta_box.ticket.store(ticket, std::memory_order_release);
      } else {
        partials[t].value = sum;
        partials[t].ticket.store(ticket, std::memory_order_release);
        wait_for(delta_box.ticket, ticket);
        delta = delta_box.value;
      }
      sum = 0.0;
      // A team smaller than the block list takes several blocks per thread.
      for (int b = t; b < blocks; b += team) {
        const thread_block& block = block_list[b];
        if (j + 1 < columns)
          sum += column_correct_dot(delta, column + block.start, column + rows + block.start,
                                    residuals + block.start, block.length);
        else
          column_correct(delta, column + block.start, residuals + block.start, block.length);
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
