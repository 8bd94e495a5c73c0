#include "methods/block_sweep.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "genotypes/packed_codes.h"

namespace lumbra {
namespace {

// A block's rows are taken this many at a time: 8 KB of residuals, which stay in
// the first cache level while the block's columns pass over them. A whole number of
// cache lines, so every tile of a block's aligned residual copy starts aligned.
constexpr std::int64_t tile_rows = 1024;

// Below this many rows per block the calling thread runs every block itself; the
// work of a hand-over is its rows times the block width, which the block-size rule
// of the caller keeps large.
constexpr std::int64_t min_rows_per_helper = 256;

}  // namespace

constexpr std::int64_t block_sweep::max_width;

block_sweep::block_sweep(std::int64_t rows, int team, std::int64_t width, const block_kernels& passes)
    : passes_(passes),
      width_(std::max<std::int64_t>(1, std::min(width, max_width))),
      team_(rows, team, min_rows_per_helper, width_ * width_, 16),
      deltas_(static_cast<std::size_t>(width_), 0.0) {}

void block_sweep::gram_work::run(std::int64_t stage, std::size_t b) noexcept {
  const row_team::row_block& block = team->block(b);
  const std::int64_t first = stage * width;
  const std::int64_t w = std::min(width, columns - first);
  double* out = team->results(b);
  std::fill(out, out + width * width, 0.0);
  if (codes) {
    const std::int8_t* columns_start = codes + first * rows + block.start;
    for (std::int64_t t = 0; t < block.length; t += tile_rows) {
      const std::int64_t length = std::min(tile_rows, block.length - t);
      for (std::int64_t j = 0; j < w; ++j) {
        const std::int8_t* xj = columns_start + j * rows + t;
        for (std::int64_t k = 0; k <= j; ++k) {
          const std::int8_t* xk = columns_start + k * rows + t;
          std::int32_t sum = 0;  // at most 128^2 x 1024 in magnitude
          for (std::int64_t i = 0; i < length; ++i) sum += xj[i] * xk[i];
          out[k + j * width] += code_scale * sum;
        }
      }
    }
    return;
  }
  const double* columns_start = design + first * rows + block.start;
  const double* tile_columns[max_width];
  for (std::int64_t t = 0; t < block.length; t += tile_rows) {
    const std::int64_t length = std::min(tile_rows, block.length - t);
    for (std::int64_t j = 0; j < w; ++j) tile_columns[j] = columns_start + j * rows + t;
    for (std::int64_t j = 0; j < w; ++j) passes->doubles.dot(tile_columns, j + 1, tile_columns[j], length, out + j * width);
  }
}

std::vector<double> block_sweep::grams(const dense_design& X) {
  const std::int64_t columns = X.cols();
  const std::int64_t blocks = (columns + width_ - 1) / width_;
  std::vector<double> out(static_cast<std::size_t>(blocks * width_ * width_), 0.0);
  if (blocks == 0) return out;
  const std::size_t B = static_cast<std::size_t>(team_.team());
  gram_work work;
  work.team = &team_;
  work.passes = &passes_;
  work.design = X.data();
  work.codes = X.compact;
  work.code_scale = X.unit_codes ? 1.0 / 4096.0 : 1.0;
  work.rows = X.rows();
  work.columns = columns;
  work.width = width_;
  team_.begin(work, blocks, 0);
  for (std::int64_t s = 0; s < blocks; ++s) {
    team_.run_stage(s);
    double* G = out.data() + s * width_ * width_;
    const std::int64_t w = std::min(width_, columns - s * width_);
    for (std::int64_t j = 0; j < w; ++j)
      for (std::int64_t k = 0; k <= j; ++k) {
        double sum = team_.results(0)[k + j * width_];
        for (std::size_t b = 1; b < B; ++b) sum += team_.results(b)[k + j * width_];
        G[k + j * width_] = sum;
        G[j + k * width_] = sum;
      }
  }
  team_.end();
  return out;
}

void block_sweep::sweep_work::run(std::int64_t stage, std::size_t b) noexcept {
  const row_team::row_block& block = team->block(b);
  double* e = block.residuals;
  const std::size_t bytes = static_cast<std::size_t>(block.length) * sizeof(double);
  if (stage == 0 && bytes > 0) std::memcpy(e, residuals + block.start, bytes);
  const std::int64_t corrected = stage > 0 ? std::min(width, columns - (stage - 1) * width) : 0;
  const std::int64_t dotted = stage < blocks ? std::min(width, columns - stage * width) : 0;
  double* out = team->results(b);
  std::fill(out, out + dotted, 0.0);
  // Column c at row r: values + c * stride + r / row_divisor (r a multiple of 4
  // for packed codes: blocks start on multiples of 16 rows, tiles on 1024).
  auto pass = [&](const auto* values, const auto& kernel, std::int64_t stride, std::int64_t row_divisor) {
    using value_type = typename std::remove_cv<typename std::remove_pointer<decltype(values)>::type>::type;
    // A coefficient that did not change (one left out of the model) is skipped.
    double changes[max_width];
    std::int64_t changed_columns[max_width];
    std::int64_t changed = 0;
    for (std::int64_t k = 0; k < corrected; ++k)
      if (deltas[k] != 0.0) {
        changes[changed] = deltas[k];
        changed_columns[changed++] = (stage - 1) * width + k;
      }
    // The tile `ahead` rows into the block, or into the next block of columns past
    // the end of this one, is fetched while this one is swept: a block's columns of
    // codes are short runs far apart, too many for the hardware to foresee (the
    // passes over doubles fetch ahead themselves).
    const std::int64_t span = (block.length + tile_rows - 1) / tile_rows * tile_rows;
    auto prefetch = [&](std::int64_t ahead) {
      std::int64_t first = stage * width, count = dotted;
      if (ahead >= span) {
        ahead -= span;
        first += width;
        count = first < columns ? std::min(width, columns - first) : 0;
      }
      if (ahead >= block.length) return;
      const std::int64_t bytes =
          (std::min(tile_rows, block.length - ahead) + row_divisor - 1) / row_divisor * sizeof(value_type);
      for (std::int64_t j = 0; j < count; ++j) {
        const char* start =
            reinterpret_cast<const char*>(values + (first + j) * stride + (block.start + ahead) / row_divisor);
        for (std::int64_t line = 0; line < bytes; line += 64) __builtin_prefetch(start + line);
      }
    };
    const value_type* previous[max_width];
    const value_type* next[max_width];
    for (std::int64_t t = 0; t < block.length; t += tile_rows) {
      const std::int64_t length = std::min(tile_rows, block.length - t);
      const std::int64_t offset = (block.start + t) / row_divisor;
      for (std::int64_t k = 0; k < changed; ++k) previous[k] = values + changed_columns[k] * stride + offset;
      for (std::int64_t j = 0; j < dotted; ++j) next[j] = values + (stage * width + j) * stride + offset;
      if (sizeof(value_type) == 1) prefetch(t + 2 * tile_rows);
      kernel.correct(changes, previous, changed, e + t, length);
      kernel.dot(next, dotted, e + t, length, out);
    }
  };
  if (packed)
    pass(packed, passes->packed, packed_stride(rows), 4);
  else if (codes)
    pass(static_cast<const std::int8_t*>(design), unit_codes ? passes->unit_codes : passes->codes, rows, 1);
  else
    pass(static_cast<const double*>(design), passes->doubles, rows, 1);
  if (stage == blocks && bytes > 0) std::memcpy(residuals + block.start, e, bytes);
}

void block_sweep::draw_block(std::int64_t first, std::int64_t w, const double* dots, const double* G,
                             const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, const Eigen::VectorXd& variances,
                             double s2e, sampler& rng, const inclusion_state* selection) {
  double* deltas = deltas_.data();
  for (std::int64_t j = 0; j < w; ++j) {
    double r = dots[j];
    const double* g = G + j * width_;
    for (std::int64_t k = 0; k < j; ++k) r += g[k] * deltas[k];
    const Eigen::Index c = static_cast<Eigen::Index>(first + j);
    deltas[j] = draw_coefficient(r, xtx[c], estimates[c], variances[c], s2e, rng, selection, c);
  }
}

void block_sweep::sweep_alone(const dense_design& X, const std::vector<double>& grams, const Eigen::VectorXd& xtx,
                              Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances,
                              double s2e, sampler& rng, const inclusion_state* selection) {
  const std::int64_t rows = X.rows();
  const std::int64_t columns = X.cols();
  const double* design = X.data();
  const double* block_columns[max_width];
  double dots[max_width];
  double changes[max_width];
  const double* changed_columns[max_width];
  for (std::int64_t first = 0; first < columns; first += width_) {
    const std::int64_t w = std::min(width_, columns - first);
    for (std::int64_t j = 0; j < w; ++j) {
      block_columns[j] = design + (first + j) * rows;
      dots[j] = 0.0;
    }
    passes_.doubles.dot(block_columns, w, residuals, rows, dots);
    draw_block(first, w, dots, grams.data() + (first / width_) * width_ * width_, xtx, estimates, variances, s2e,
               rng, selection);
    // The block's columns are still in the core's cache; a coefficient that did not
    // change (one left out of the model) is skipped.
    std::int64_t changed = 0;
    for (std::int64_t j = 0; j < w; ++j)
      if (deltas_[static_cast<std::size_t>(j)] != 0.0) {
        changes[changed] = deltas_[static_cast<std::size_t>(j)];
        changed_columns[changed++] = block_columns[j];
      }
    passes_.doubles.correct(changes, changed_columns, changed, residuals, rows);
  }
}

void block_sweep::sweep(const dense_design& X, const std::uint8_t* packed, const std::vector<double>& grams,
                        const Eigen::VectorXd& xtx,
                        Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e,
                        sampler& rng, const inclusion_state* selection) {
  const std::int64_t columns = X.cols();
  if (columns == 0) return;
  if (team_.team() == 1 && !X.compact && !packed) {
    sweep_alone(X, grams, xtx, estimates, residuals, variances, s2e, rng, selection);
    return;
  }
  const std::size_t B = static_cast<std::size_t>(team_.team());
  sweep_work work;
  work.team = &team_;
  work.passes = &passes_;
  work.codes = X.compact != nullptr;
  work.unit_codes = X.unit_codes;
  work.design = work.codes ? static_cast<const void*>(X.compact) : static_cast<const void*>(X.data());
  work.rows = X.rows();
  work.columns = columns;
  work.width = width_;
  work.blocks = (columns + width_ - 1) / width_;
  work.packed = packed;
  work.residuals = residuals;
  work.deltas = deltas_.data();
  double dots[max_width];
  team_.begin(work, work.blocks + 1, columns * X.rows());
  for (std::int64_t stage = 0; stage <= work.blocks; ++stage) {
    team_.run_stage(stage);
    if (stage == work.blocks) break;
    const std::int64_t first = stage * width_;
    const std::int64_t w = std::min(width_, columns - first);
    for (std::int64_t j = 0; j < w; ++j) {
      double r = team_.results(0)[j];
      for (std::size_t b = 1; b < B; ++b) r += team_.results(b)[j];
      dots[j] = r;
    }
    draw_block(first, w, dots, grams.data() + stage * width_ * width_, xtx, estimates, variances, s2e, rng,
               selection);
  }
  team_.end();
}

}  // namespace lumbra
