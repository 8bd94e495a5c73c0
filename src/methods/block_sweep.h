// The single-site sweep of one model on a row team (methods/row_team.h) that hands
// over once per block of `width` consecutive coefficients instead of once per
// coefficient. A stage corrects the residuals of every row block by the previous
// block's changes, r += X_b' delta_b, and forms X_b'r for the next block, both in
// parallel over rows; between stages the calling thread adds the blocks' dot
// products in block order and draws the block's coefficients one by one, each from
// its full conditional given the ones before it: with G = X_b'X_b (formed once per
// chain), x_j'r after the changes of coefficients k < j of the block is
// (X_b'r)_j + sum_k G_jk delta_k. The same Gibbs sampler, coefficient for
// coefficient, as the sweep on one thread; the sums differ from its only by
// rounding. Within a row block the rows are taken in tiles that stay in the first
// cache level while every column of the block passes over them. A design of codes
// -1 .. 2 is streamed packed four per byte: the sweep reads each value from memory
// once and again from the core's cache, so a quarter of the bytes of int8 codes.
#ifndef LUMBRA_METHODS_BLOCK_SWEEP_H
#define LUMBRA_METHODS_BLOCK_SWEEP_H

#include <cstdint>
#include <vector>

#include "methods/block_passes.h"
#include "methods/design_views.h"
#include "methods/row_team.h"
#include "methods/sampler.h"
#include "methods/sweep.h"

namespace lumbra {

class block_sweep {
 public:
  // A team of `team` threads (the calling thread is the first) for a model of
  // `rows` observations, drawing blocks of `width` coefficients per hand-over.
  block_sweep(std::int64_t rows, int team, std::int64_t width, const block_kernels& passes);

  // The widest block: its Gram matrix and every row block's share of it stay small.
  static constexpr std::int64_t max_width = 256;

  int team() const { return team_.team(); }
  std::int64_t width() const { return width_; }

  // The Gram matrices of the blocks of `width` consecutive columns of X (the last
  // one may be narrower): block s at s * width^2, width x width column-major, in
  // all width * cols doubles. Formed on the team, from X's codes when it has them
  // (whole numbers, exact in any order), else from its doubles.
  std::vector<double> grams(const dense_design& X);

  // One sweep over the columns of X, whose block Gram matrices are `grams`; with
  // `packed` (its values as packed_copy() gives them) the sweep streams those.
  void sweep(const dense_design& X, const std::uint8_t* packed, const std::vector<double>& grams,
             const Eigen::VectorXd& xtx,
             Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e,
             sampler& rng, const inclusion_state* selection = nullptr);

 private:
  // Stage s: correct the residuals by the changes `deltas` of block s - 1 (s > 0),
  // then form the dot products with the columns of block s (s < blocks).
  struct sweep_work final : row_team::stage_work {
    const row_team* team = nullptr;
    const block_kernels* passes = nullptr;
    const void* design = nullptr;
    bool codes = false;
    bool unit_codes = false;  // codes all -1, 0, 1
    const std::uint8_t* packed = nullptr;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t width = 0;
    std::int64_t blocks = 0;
    double* residuals = nullptr;
    const double* deltas = nullptr;
    void run(std::int64_t stage, std::size_t b) noexcept override;
  };
  // Stage s: the lower triangle of block s's Gram matrix over the rows of block b.
  struct gram_work final : row_team::stage_work {
    const row_team* team = nullptr;
    const block_kernels* passes = nullptr;
    const double* design = nullptr;
    const std::int8_t* codes = nullptr;  // in place of `design` when not null
    double code_scale = 1.0;             // of a product of two codes
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t width = 0;
    void run(std::int64_t stage, std::size_t b) noexcept override;
  };

  // Draws the w coefficients of the block starting at column `first` one by one,
  // from the dot products `dots` of its columns with the residuals before the block
  // and its Gram matrix G; the changes are left in deltas_.
  void draw_block(std::int64_t first, std::int64_t w, const double* dots, const double* G,
                  const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, const Eigen::VectorXd& variances,
                  double s2e, sampler& rng, const inclusion_state* selection);
  // A team of one on doubles: each block's dot products over whole columns, several
  // columns per load of the residuals, then its correction while its columns are in
  // the core's cache; no stages, no copy of the residuals.
  void sweep_alone(const dense_design& X, const std::vector<double>& grams, const Eigen::VectorXd& xtx,
                   Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e,
                   sampler& rng, const inclusion_state* selection);

  block_kernels passes_;
  std::int64_t width_;
  row_team team_;
  std::vector<double> deltas_;
};

}  // namespace lumbra

#endif
