// Where a square matrix departs most from symmetry, found in one pass over tiles of
// its two triangles, without a transposed copy.
#ifndef LUMBRA_REML_SYMMETRY_H
#define LUMBRA_REML_SYMMETRY_H

namespace lumbra {

// The entry (row, column) of the n x n column-major matrix A, row > column, with the
// largest |A(row, column) - A(column, row)|, and that difference; row = column = -1
// when A is exactly symmetric. A NaN difference counts as the largest.
struct asymmetry {
  long long row;
  long long column;
  double gap;
};
asymmetry largest_asymmetry(const double* a, long long n);

}  // namespace lumbra

#endif
