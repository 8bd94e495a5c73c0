/*
 * Sweeps the columns of a dense design in columns + 1 stages over row blocks. Each block works on
 * its own copy of its residuals, loaded at stage 0 and written back at the last stage, so the
 * caller's array is out of date in between. The calling thread turns the partial dot products of a
 * stage into a draw and sets the delta that the next stage applies.
 */
#include "methods/threaded_sweep.h"

#include <cstring>

namespace lumbra {
namespace {

// Below this many rows per block a hand-over between threads costs more than the
// block's work: the calling thread then runs every block itself, which gives the
// same sums (blocks and their order are unchanged) at the speed of one thread.
constexpr std::int64_t min_rows_per_helper = 5000;

}  // namespace

threaded_sweep::threaded_sweep(std::int64_t rows, int team, const column_kernels& passes)
    : passes_(passes), team_(rows, team, min_rows_per_helper, 1) {}

void threaded_sweep::column_work::run(std::int64_t stage, std::size_t b) noexcept {
  const row_team::row_block& block = team->block(b);
  double* e = block.residuals;
  const std::size_t bytes = static_cast<std::size_t>(block.length) * sizeof(double);
  if (stage == 0 && bytes > 0) std::memcpy(e, residuals + block.start, bytes);
  double partial = 0.0;
  auto pass = [&](const auto* values, const auto& kernel) {
    // At stage 3 this is column 2, still to be corrected by delta, and column + rows is column 3,
    // dotted in the same pass.
    const auto* column = values + (stage - 1) * rows + block.start;
    if (stage == 0)
      partial = kernel.dot(values + block.start, e, block.length);
    else if (stage < columns)
      partial = kernel.correct_dot(delta, column, column + rows, e, block.length);
    else
      kernel.correct(delta, column, e, block.length);
  };
  if (codes)
    pass(static_cast<const std::int8_t*>(design), unit_codes ? passes->unit_codes : passes->codes);
  else
    pass(static_cast<const double*>(design), passes->doubles);
  if (stage == columns && bytes > 0) std::memcpy(residuals + block.start, e, bytes);
  team->results(b)[0] = partial;
}

void threaded_sweep::sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                           double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
                           const inclusion_state* selection) {
  const std::int64_t columns = X.cols();
  // Stage 0 forms a dot product with column 0, so a design without columns must not reach it.
  if (columns == 0) return;
  const std::size_t B = static_cast<std::size_t>(team_.team());
  column_work work;
  work.team = &team_;
  work.passes = &passes_;
  work.codes = X.compact != nullptr;
  work.unit_codes = X.unit_codes;
  work.design = work.codes ? static_cast<const void*>(X.compact) : static_cast<const void*>(X.data());
  work.rows = X.rows();
  work.columns = columns;
  work.residuals = residuals;
  team_.begin(work, columns + 1, columns * X.rows());
  for (std::int64_t stage = 0; stage <= columns; ++stage) {
    team_.run_stage(stage);
    // The last stage only applies the final delta and stores the residuals.
    if (stage == columns) break;
    double r = team_.results(0)[0];
    // Adding in block order keeps the rounding independent of which thread finishes first.
    for (std::size_t b = 1; b < B; ++b) r += team_.results(b)[0];
    work.delta = draw_coefficient(r, xtx[stage], estimates[stage], variances[stage], s2e, rng, selection, stage);
  }
  team_.end();
}

}  // namespace lumbra
