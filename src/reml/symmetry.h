// Where a square matrix departs most from symmetry, with its largest absolute entry
// and whether every entry is finite: one pass over tiles of its two triangles,
// without a transposed copy.
#ifndef LUMBRA_REML_SYMMETRY_H
#define LUMBRA_REML_SYMMETRY_H

namespace lumbra {

// The entry (row, column) of the n x n column-major matrix A, row > column, with the
// largest |A(row, column) - A(column, row)|, and that difference; row = column = -1
// when A is exactly symmetric. `largest` is the largest |A(i, j)| over the finite
// entries, `finite` whether all entries are finite (the gap is then meaningful).
struct asymmetry {
  long long row;
  long long column;
  double gap;
  double largest;
  bool finite;
};
asymmetry largest_asymmetry(const double* a, long long n);

}  // namespace lumbra

#endif
