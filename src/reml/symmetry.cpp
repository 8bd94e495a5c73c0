/*
 * Scans a square matrix in tiles on and below the diagonal, comparing each entry with its mirror,
 * and keeps the widest gap and its position.
 */
#include "reml/symmetry.h"

#include <algorithm>
#include <cmath>

namespace lumbra {

asymmetry largest_asymmetry(const double* a, long long n) {
  // Tiles of 64 x 64 keep both the column run and the row run of a tile in cache.
  constexpr long long tile = 64;
  asymmetry worst{-1, -1, 0.0, 0.0, true};
  double largest = 0;
  bool finite = true;
  for (long long j0 = 0; j0 < n; j0 += tile) {
    const long long j1 = std::min(n, j0 + tile);
    // Starting at j0 visits a pair of mirrored tiles once: n = 100 gives tiles (0, 0), (64, 0) and
    // (64, 64).
    for (long long i0 = j0; i0 < n; i0 += tile) {
      const long long i1 = std::min(n, i0 + tile);
      for (long long j = j0; j < j1; ++j) {
        for (long long i = std::max(i0, j); i < i1; ++i) {
          const double lower = a[i + j * n], upper = a[j + i * n];
          const double size = std::max(std::fabs(lower), std::fabs(upper));
          if (std::isfinite(size)) {
            largest = std::max(largest, size);
          } else {
            finite = false;
          }
          const double gap = std::fabs(lower - upper);
          // The strict test keeps the first of equal gaps in tile order, and leaves row and column
          // at -1 when no gap exceeds zero.
          if (gap > worst.gap) {
            worst.row = i;
            worst.column = j;
            worst.gap = gap;
          }
        }
      }
    }
  }
  worst.largest = largest;
  worst.finite = finite;
  return worst;
}

}  // namespace lumbra
