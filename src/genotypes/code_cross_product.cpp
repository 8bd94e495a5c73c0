#include "genotypes/code_cross_product.h"

#include <algorithm>
#include <vector>

#include "memory/aligned_buffer.h"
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
// The panel kernel's tiles: a slice packs panel_tile_rows rows of panel_depth bytes
// (192 x 2 KB = 384 KB, in L2, with the next slice's rows fetched alongside), reused by
// panel_tile_columns columns (or panel_tile_rows when that leaves too few tiles for the
// team), and reads each block of columns from L1 (8 x 2 KB).
constexpr Index panel_tile_rows = 192;
constexpr Index panel_tile_columns = 384;
constexpr Index panel_depth = 2048;
static_assert(panel_tile_rows % kernels::code_panel_rows == 0 && panel_tile_rows % kernels::code_panel_columns == 0 &&
                  panel_tile_columns % kernels::code_panel_columns == 0,
              "panel tiles hold whole register blocks");
static_assert(panel_depth % kernels::code_panel_step == 0 && genotype_codes::row_alignment % kernels::code_panel_step == 0,
              "slices and rows are whole panel steps");
// Tiles per thread between two interrupt checks (of tile_size; fewer larger ones).
constexpr Index tiles_per_round = 16;
// Below this many byte products a team costs more than it saves.
constexpr double serial_work = 4.0e7;

struct tile {
  Index row_begin, row_end, column_begin, column_end;
};

// Adds P_ik = sum (v_ij + 1) v_kj for the tile's entries on and below the diagonal,
// then takes off the row sums r_k, leaving S_ik: the 3 x 3 dot-product kernel over the
// rows in place.
void form_tile(const genotype_codes& codes, const tile& t, kernels::code_product kernel, double* S, Index leading) {
  const Index steps = codes.stride() / code_step;
  const std::int8_t* a[code_rows];
  const std::int8_t* b[code_columns];
  std::int32_t block[code_rows * code_columns];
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
}

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Walks the cache lines of bytes [offset, offset + depth) of rows [begin, end),
// fetching them a few at a time: rows read next arrive while the kernel works,
// rather than when they are first wanted.
class slice_prefetch {
 public:
  slice_prefetch(const genotype_codes& codes, Index begin, Index end, Index offset, Index depth)
      : codes_(codes), row_(begin), end_(end), offset_(offset), line_(offset), stop_(offset + depth) {}

  void fetch(Index lines) {
    for (; lines > 0 && row_ < end_; --lines) {
      __builtin_prefetch(codes_.row(row_) + line_, 0, 3);
      line_ += 64;
      if (line_ >= stop_) {
        line_ = offset_;
        ++row_;
      }
    }
  }

 private:
  const genotype_codes& codes_;
  Index row_, end_, offset_, line_, stop_;
};

// The same with the 512-bit panel kernel: per slice of panel_depth markers the tile's
// rows are packed into panels (in `panels`, panel_tile_rows * panel_depth bytes), then
// each block of code_panel_columns columns is taken against every panel that reaches
// the diagonal. Packing costs about one pass over the tile's rows per slice, against
// up to panel_tile_columns multiply-adds per packed byte.
void form_tile_panels(const genotype_codes& codes, const tile& t, std::uint8_t* panels, double* S, Index leading) {
  constexpr Index panel_rows = kernels::code_panel_rows;
  constexpr Index panel_columns = kernels::code_panel_columns;
  const std::int8_t* rows[panel_rows];
  const std::int8_t* b[panel_columns];
  alignas(64) std::int32_t block[panel_rows * panel_columns];
  const Index tile_rows = t.row_end - t.row_begin;
  // Kernel calls per slice (the blocks that reach the diagonal, at most), over which
  // the next slice's lines are spread.
  const Index calls = ((t.column_end - t.column_begin + panel_columns - 1) / panel_columns) *
                      ((tile_rows + panel_rows - 1) / panel_rows);
  for (Index offset = 0; offset < codes.stride(); offset += panel_depth) {
    const Index depth = std::min(panel_depth, codes.stride() - offset);
    for (Index i = t.row_begin; i < t.row_end; i += panel_rows) {
      const Index rows_here = std::min(panel_rows, t.row_end - i);
      for (Index r = 0; r < rows_here; ++r) rows[r] = codes.row(i + r) + offset;
      kernels::pack_code_panel_avx512(rows, rows_here, depth, panels + (i - t.row_begin) * depth);
    }
    const Index next_depth = std::min(panel_depth, codes.stride() - offset - depth);
    slice_prefetch next(codes, t.row_begin, t.row_end, offset + depth, next_depth);
    const Index lines_per_call = (tile_rows * next_depth / 64 + calls - 1) / calls;
    for (Index k = t.column_begin; k < t.column_end; k += panel_columns) {
      const Index columns_here = std::min(panel_columns, t.column_end - k);
      // Columns past the tile's edge repeat its last column; their sums are dropped.
      for (Index c = 0; c < panel_columns; ++c) b[c] = codes.row(k + std::min(c, columns_here - 1)) + offset;
      for (Index i = t.row_begin; i < t.row_end; i += panel_rows) {
        const Index rows_here = std::min(panel_rows, t.row_end - i);
        if (i + rows_here <= k) continue;  // wholly above the diagonal
        double* target = S + k * leading + i;
        // The block's part of S lies in columns far apart, each on a page of its own
        // once S is large: fetched while the kernel runs.
        for (Index c = 0; c < columns_here; ++c)
          for (Index r = 0; r < rows_here; r += 8) __builtin_prefetch(target + c * leading + r, 1);
        next.fetch(lines_per_call);
        kernels::code_panel_product_avx512(panels + (i - t.row_begin) * depth, b, depth, block);
        kernels::add_code_panel_block_avx512(block, rows_here, columns_here, k - i, target, leading);
      }
    }
  }
}
#endif

// Zeroes the tile's part of S (on and below the diagonal) unless adding to it: first
// touched by the thread that forms the tile.
void clear_tile(const tile& t, double* S, Index leading) {
  for (Index k = t.column_begin; k < t.column_end; ++k) {
    double* column = S + k * leading;
    std::fill(column + std::max(k, t.row_begin), column + t.row_end, 0.0);
  }
}

// Takes the row sums r_k off the tile's entries on and below the diagonal.
void shift_tile(const tile& t, const std::vector<std::int64_t>& row_sums, double* S, Index leading) {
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
  const kernels::code_sum sum_of = kernels::code_sum_for(settings.instructions);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index i = 0; i < n; ++i) row_sums[static_cast<std::size_t>(i)] = sum_of(codes.row(i), codes.columns());

#ifdef LUMBRA_HAVE_AVX2_KERNELS
  const bool panels = kernels::includes(settings.instructions, kernels::instruction_set::avx512_vnni);
#else
  const bool panels = false;
#endif
  const Index tile_rows = panels ? panel_tile_rows : tile_size;
  // Wide tiles pack less often; narrow ones share the work out more evenly, at least
  // four tiles per thread.
  const Index strips = (n + tile_rows - 1) / tile_rows;
  const Index wide_tiles = strips * (strips + 1) / 2 * tile_rows / panel_tile_columns;
  const Index tile_columns = !panels ? tile_size : wide_tiles >= 4 * team ? panel_tile_columns : panel_tile_rows;
  std::vector<tile> tiles;
  for (Index i = 0; i < n; i += tile_rows) {
    const Index row_end = std::min(n, i + tile_rows);
    for (Index k = 0; k < row_end; k += tile_columns) tiles.push_back({i, row_end, k, std::min(row_end, k + tile_columns)});
  }
  // One panel buffer per thread of the team, reused by all its tiles.
  std::vector<aligned_buffer> panel_buffers;
  if (panels)
    for (int member = 0; member < team; ++member)
      panel_buffers.emplace_back(static_cast<std::size_t>(panel_tile_rows * panel_depth / sizeof(double)));
  const kernels::code_product kernel = kernels::code_product_for(settings.instructions);
  const Index tile_count = static_cast<Index>(tiles.size());
  // About as many entries of S between two checks as tiles_per_round tiles of
  // tile_size (the faster panel kernel takes them in less time), but at least
  // tiles_per_round / 2 tiles per thread, so that a round's last tiles leave few idle.
  const Index per_thread = std::max(tiles_per_round / 2, tiles_per_round * tile_size * tile_size / (tile_rows * tile_columns));
  const Index round = per_thread * team;
  for (Index t0 = 0; t0 < tile_count; t0 += round) {
    const Index t1 = std::min(tile_count, t0 + round);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
#endif
    for (Index t = t0; t < t1; ++t) {
      const tile& here = tiles[static_cast<std::size_t>(t)];
      if (!add) clear_tile(here, result, leading);
#ifdef LUMBRA_HAVE_AVX2_KERNELS
      if (panels) {
#ifdef _OPENMP
        const int member = omp_get_thread_num();
#else
        const int member = 0;
#endif
        std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(panel_buffers[static_cast<std::size_t>(member)].data());
        form_tile_panels(codes, here, buffer, result, leading);
      } else
#endif
        form_tile(codes, here, kernel, result, leading);
      shift_tile(here, row_sums, result, leading);
    }
    if (settings.between_slices) settings.between_slices();
  }
}

}  // namespace

Eigen::MatrixXd code_cross_product(const genotype_codes& codes, const product_settings& settings) {
  const Index n = codes.rows();
  Eigen::MatrixXd S = result_matrix(n, n);
  advise_huge_pages(S.data(), static_cast<std::size_t>(S.size()) * sizeof(double));
  lower_code_product(codes, settings, false, S.data(), n);
  mirror_lower(S.data(), n, n);
  return S;
}

void add_code_cross_product(const genotype_codes& codes, const product_settings& settings, double* S,
                            Index leading) {
  lower_code_product(codes, settings, true, S, leading);
}

}  // namespace lumbra
