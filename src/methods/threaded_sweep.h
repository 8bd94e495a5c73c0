// The single-site sweep of one model on a row team (methods/row_team.h): per column
// every block forms its partial dot product, the calling thread adds them in block
// order, draws, and posts the residual factor. A block's task for a column corrects
// the previous column, then forms the dot product of this one, so the threads meet
// once per coefficient.
#ifndef LUMBRA_METHODS_THREADED_SWEEP_H
#define LUMBRA_METHODS_THREADED_SWEEP_H

#include <cstdint>

#include "methods/column_sweep.h"
#include "methods/design_views.h"
#include "methods/row_team.h"
#include "methods/sampler.h"
#include "methods/sweep.h"

namespace lumbra {

class threaded_sweep {
 public:
  // A team of `team` threads (the calling thread is the first) for a model of
  // `rows` observations.
  threaded_sweep(std::int64_t rows, int team, const column_kernels& passes);

  int team() const { return team_.team(); }

  // One sweep over the columns of X, on the calling thread and the helpers.
  void sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
             const Eigen::VectorXd& variances, double s2e, sampler& rng,
             const inclusion_state* selection = nullptr);

 private:
  // Stage s of a sweep: correct column s - 1 by `delta` (s > 0), then form the dot
  // product with column s (s < columns), on block b.
  struct column_work final : row_team::stage_work {
    const row_team* team = nullptr;
    const column_kernels* passes = nullptr;
    const void* design = nullptr;
    bool codes = false;
    bool unit_codes = false;  // codes all -1, 0, 1
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    double* residuals = nullptr;
    double delta = 0.0;
    void run(std::int64_t stage, std::size_t b) noexcept override;
  };

  column_kernels passes_;
  row_team team_;
};

}  // namespace lumbra

#endif
