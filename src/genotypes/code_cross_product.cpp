#include "genotypes/code_cross_product.h"

#include <algorithm>
#include <vector>

#include "memory/allocation_failure.h"
#include "genotypes/code_kernels.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;
using kernels::code_columns;
using kernels::code_rows;
using kernels::code_step;

// A tile is tile_size x tile_size entries of S; one slice of it reads 2 * tile_size
// rows of slice_steps * 32 bytes (2 x 192 KB), which stay in L2 while the b rows of one
// register block (6 KB) stay in L1.
constexpr Index tile_size = 96;
constexpr Index slice_steps = 64;
static_assert(slice_steps <= kernels::code_most_steps, "a slice must fit the kernel's 16-bit sums");
// Tiles per thread between two interrupt checks.
constexpr Index tiles_per_round = 16;
// Below this many byte products a team costs more than it saves.
constexpr double serial_work = 4.0e7;

struct tile {
  Index row_begin, row_end, column_begin, column_end;
};

// Adds P_ik = sum (v_ij + 1) v_kj for the tile's entries on and below the diagonal,
// then takes off the row sums r_k, leaving S_ik.
void form_tile(const genotype_codes& codes, const tile& t, const std::vector<std::int64_t>& row_sums,
               kernels::code_product kernel, bool add, double* S, Index leading) {
  const Index steps = codes.stride() / code_step;
  const std::int8_t* a[code_rows];
  const std::int8_t* b[code_columns];
  std::int32_t block[code_rows * code_columns];
  // The tile's part of S is first written here, so its pages are touched by the
  // thread that forms it.
  for (Index k = t.column_begin; k < t.column_end && !add; ++k) {
    double* column = S + k * leading;
    std::fill(column + std::max(k, t.row_begin), column + t.row_end, 0.0);
  }
  for (Index s0 = 0; s0 < steps; s0 += slice_steps) {
    const Index count = std::min(slice_steps, steps - s0);
    const Index offset = s0 * code_step;
    for (Index k = t.column_begin; k < t.column_end; k += code_columns) {
      const Index columns_here = std::min(code_columns, t.column_end - k);
      // Rows past the tile's edge repeat its last row; their sums are dropped.
      for (Index c = 0; c < code_columns; ++c) b[c] = codes.row(k + std::min(c, columns_here - 1)) + offset;
      for (Index i = t.row_begin; i < t.row_end; i += code_rows) {
        if (i + code_rows <= k) continue;  // wholly above the diagonal
        const Index rows_here = std::min(code_rows, t.row_end - i);
        for (Index r = 0; r < code_rows; ++r) a[r] = codes.row(i + std::min(r, rows_here - 1)) + offset;
        kernel(a, b, count, block);
        for (Index c = 0; c < columns_here; ++c) {
          double* column = S + (k + c) * leading;
          for (Index r = std::max<Index>(0, k + c - i); r < rows_here; ++r)
            column[i + r] += static_cast<double>(block[r * code_columns + c]);
        }
      }
    }
  }
  for (Index k = t.column_begin; k < t.column_end; ++k) {
    const double shift = static_cast<double>(row_sums[static_cast<std::size_t>(k)]);
    double* column = S + k * leading;
    for (Index i = std::max(k, t.row_begin); i < t.row_end; ++i) column[i] -= shift;
  }
}

}  // namespace

namespace {

void lower_code_product(const genotype_codes& codes, const product_settings& settings, bool add, double* result,
                        Index leading) {
  const Index n = codes.rows();
  if (n == 0) return;
  const double work = 0.5 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(codes.stride());
  const int threads = std::max(settings.threads, 1);
  const int team = work < serial_work ? 1 : threads;

  std::vector<std::int64_t> row_sums(static_cast<std::size_t>(n));
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index i = 0; i < n; ++i) {
    const std::int8_t* v = codes.row(i);
    std::int64_t sum = 0;
    for (Index j = 0; j < codes.columns(); ++j) sum += v[j];
    row_sums[static_cast<std::size_t>(i)] = sum;
  }

  std::vector<tile> tiles;
  for (Index i = 0; i < n; i += tile_size)
    for (Index k = 0; k <= i; k += tile_size)
      tiles.push_back({i, std::min(n, i + tile_size), k, std::min(n, k + tile_size)});
  const kernels::code_product kernel = kernels::code_product_for(settings.instructions);
  const Index tile_count = static_cast<Index>(tiles.size());
  const Index round = tiles_per_round * team;
  for (Index t0 = 0; t0 < tile_count; t0 += round) {
    const Index t1 = std::min(tile_count, t0 + round);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (Index t = t0; t < t1; ++t)
      form_tile(codes, tiles[static_cast<std::size_t>(t)], row_sums, kernel, add, result, leading);
    if (settings.between_slices) settings.between_slices();
  }
}

}  // namespace

Eigen::MatrixXd code_cross_product(const genotype_codes& codes, const product_settings& settings) {
  const Index n = codes.rows();
  Eigen::MatrixXd S = result_matrix(n, n);
  lower_code_product(codes, settings, false, S.data(), n);
  mirror_lower(S.data(), n, n);
  return S;
}

void add_code_cross_product(const genotype_codes& codes, const product_settings& settings, double* S,
                            Index leading) {
  lower_code_product(codes, settings, true, S, leading);
}

}  // namespace lumbra
