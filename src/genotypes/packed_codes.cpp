/*
 * Packs columns of genotypes into two-bit calls and turns them back into doubles. Packing handles
 * columns in parallel, each writing its own stretch of bytes, and tests entries as it goes; one
 * shared flag lets a refused column stop the rest and becomes the return value. Unpacking tests
 * nothing and needs the original row count, because padding bits would read as genotype -1.
 */
#include "genotypes/packed_codes.h"

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Below this many entries a team costs more than it saves.
constexpr Index serial_entries = Index(1) << 20;

// The 2-bit call of x, and whether x is a code at all. Range first: converting NaN
// or a huge value to an integer is undefined.
inline unsigned call_of(double x, bool& exact) {
  const bool in_range = x >= -1.0 && x <= 2.0;
  // Truncation turns 0.5 into 0, so the integer is compared with x again below to refuse
  // fractions.
  const int k = in_range ? static_cast<int>(x) : 0;
  exact = exact && in_range && static_cast<double>(k) == x;
  return static_cast<unsigned>(k + 1) & 3u;
}

}  // namespace

bool pack_codes(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<Index>& columns, std::uint8_t* out,
                int threads) {
  const Index n = X.rows(), m = static_cast<Index>(columns.size()), stride = packed_stride(n);
  const Index full = n / 4;
  std::atomic<bool> exact(true);
  const int team = n * m < serial_entries ? 1 : std::max(threads, 1);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < m; ++j) {
    // An OpenMP loop cannot be left with break, so later columns are skipped one by one. The flag
    // guards no other data, so relaxed order is enough.
    if (!exact.load(std::memory_order_relaxed)) continue;
    const double* x = X.col(columns[static_cast<std::size_t>(j)]).data();
    std::uint8_t* target = out + j * stride;
    bool column_exact = true;
    for (Index k = 0; k < full; ++k) {
      const double* four = x + 4 * k;
      // Genotypes -1, 0, 1, 2 give calls 0, 1, 2, 3 and the byte 0 + 4 + 32 + 192 = 228.
      target[k] = static_cast<std::uint8_t>(call_of(four[0], column_exact) | call_of(four[1], column_exact) << 2 |
                                            call_of(four[2], column_exact) << 4 |
                                            call_of(four[3], column_exact) << 6);
    }
    if (full < stride) {
      unsigned last = 0;
      for (Index i = 4 * full; i < n; ++i) last |= call_of(x[i], column_exact) << (2 * (i - 4 * full));
      target[full] = static_cast<std::uint8_t>(last);
    }
    if (!column_exact) exact.store(false, std::memory_order_relaxed);
  }
  return exact.load();
}

void unpack_codes(const std::uint8_t* bytes, Index rows, Index columns, double* out) {
  const Index stride = packed_stride(rows);
  for (Index j = 0; j < columns; ++j) {
    const std::uint8_t* column = bytes + j * stride;
    double* target = out + j * rows;
    for (Index i = 0; i < rows; ++i)
      target[i] = static_cast<double>(static_cast<int>((column[i / 4] >> (2 * (i % 4))) & 3u) - 1);
  }
}

}  // namespace lumbra
