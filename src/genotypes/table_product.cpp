#include "genotypes/table_product.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "memory/aligned_buffer.h"
#include "genotypes/table_kernels.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;
constexpr Index width = kernels::table_width;

// The tables of a chunk of groups stay in the L1 cache while every marker of a tile
// picks its rows from them; the tile's result rows (up to 256 KB) stay in L2.
constexpr Index most_tile_markers = 4096;
constexpr Index chunk = kernels::table_chunk;

constexpr Index power_of_three(int k) { return k == 0 ? 1 : 3 * power_of_three(k - 1); }

// The table row of every group of `K` rows of every marker: entry c = sum over t of
// (x_t + 1) 3^t, with rows past the last counting as 0, at offset
// (q * entries + c) * width in the chunk's tables for group c * chunk + q. The offsets
// of chunk c and marker j sit at out[(c * m + j) * chunk + q], so a pass over the
// markers for one chunk reads them in one run. `groups` is a multiple of the chunk.
// False when an entry is not exactly -1, 0 or 1.
template <int K>
bool group_offsets(const Eigen::Ref<const Eigen::MatrixXd>& X, Index groups, int team, std::uint16_t* out) {
  const Index n = X.rows(), m = X.cols();
  std::atomic<bool> rejected(false);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < m; ++j) {
    if (rejected.load(std::memory_order_relaxed)) continue;
    const double* x = X.col(j).data();
    bool exact = true;
    for (Index g = 0; g < groups; ++g) {
      int code = 0, weight = 1;
      for (int t = 0; t < K; ++t, weight *= 3) {
        const Index l = g * K + t;
        const double v = l < n ? x[l] : 0.0;
        exact = exact && (v == -1.0 || v == 0.0 || v == 1.0);
        code += (v == -1.0 ? 0 : v == 0.0 ? 1 : 2) * weight;
      }
      const Index q = g % chunk;
      out[((g / chunk) * m + j) * chunk + q] = static_cast<std::uint16_t>((q * kernels::table_entries + code) * width);
    }
    if (!exact) rejected.store(true, std::memory_order_relaxed);
  }
  return !rejected.load();
}

template <int K>
bool table_product(const Eigen::Ref<const Eigen::MatrixXd>& U, const Eigen::Ref<const Eigen::MatrixXd>& X,
                   double* result, int threads, kernels::instruction_set instructions) {
  static_assert(power_of_three(K) == kernels::table_entries, "the kernels' tables are of K codes");
  static_assert(chunk * kernels::table_entries * width <= 65536, "offsets are 16-bit");
  const Index r = U.cols(), n = X.rows(), m = X.cols();
  if (r == 0 || m == 0) return true;
  // Groups past the last row of X have zero columns and add nothing.
  const Index groups = std::max<Index>(1, ((n + K - 1) / K + chunk - 1) / chunk) * chunk;
  const Index entries = kernels::table_entries;
  const Index row_blocks = (r + width - 1) / width;
  const Index tiles = (m + most_tile_markers - 1) / most_tile_markers;
  const Index marker_tile = (m + tiles - 1) / tiles;
  const int team = static_cast<int>(std::max<Index>(1, std::min<Index>(std::max(threads, 1), row_blocks)));

  // The offsets of one tile of markers at a time (so their memory does not grow
  // with the markers) and, per thread, the packed rows of U for one block of result
  // rows, row l at packed[l * width] (zero past the last row and the last column of
  // U), one chunk of tables and one result tile.
  std::vector<std::uint16_t> offsets(static_cast<std::size_t>(marker_tile * groups));
  const Index packed_size = groups * K * width;
  const Index tables_size = chunk * entries * width;
  const Index tile_size = marker_tile * width;
  const Index per_thread = packed_size + tables_size + tile_size;
  aligned_buffer buffers(static_cast<std::size_t>(per_thread * team));
  const kernels::table_build build = kernels::table_build_for(instructions);
  const kernels::table_sum sum = kernels::table_sum_for(instructions);

  for (Index j0 = 0; j0 < m; j0 += marker_tile) {
    const Index markers = std::min(marker_tile, m - j0);
    if (!group_offsets<K>(X.middleCols(j0, markers), groups, team, offsets.data())) return false;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
    for (Index block = 0; block < row_blocks; ++block) {
#ifdef _OPENMP
      const int thread = omp_get_thread_num();
#else
      const int thread = 0;
#endif
      double* packed = buffers.data() + thread * per_thread;
      double* tables = packed + packed_size;
      double* tile = tables + tables_size;
      const Index i0 = block * width, rows = std::min(width, r - i0);
      std::fill(packed, packed + packed_size, 0.0);
      for (Index b = 0; b < rows; ++b) {
        const double* u = U.col(i0 + b).data();
        for (Index l = 0; l < n; ++l) packed[l * width + b] = u[l];
      }
      std::fill(tile, tile + markers * width, 0.0);
      for (Index g0 = 0; g0 < groups; g0 += chunk) {
        build(packed + g0 * K * width, tables);
        sum(tables, offsets.data() + (g0 / chunk) * markers * chunk, markers, tile);
      }
      for (Index j = 0; j < markers; ++j) {
        double* target = result + (j0 + j) * r + i0;
        const double* source = tile + j * width;
        for (Index b = 0; b < rows; ++b) target[b] = source[b];
      }
    }
  }
  return true;
}

}  // namespace

bool code_table_product(const Eigen::Ref<const Eigen::MatrixXd>& U, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        double* result, int threads, kernels::instruction_set instructions) {
  return table_product<kernels::table_depth>(U, X, result, threads, instructions);
}

}  // namespace lumbra
