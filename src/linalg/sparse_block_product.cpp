/*
 * Multiplies a compressed-column sparse matrix, or its transpose, by dense columns lying a fixed
 * stride apart. The plain product scatters: stored column j, scaled by input entry j, is added
 * into the output rows it names. The transposed product gathers: stored column j and the input
 * column give one dot product, output entry j.
 */
#include "linalg/sparse_block_product.h"

#include <algorithm>

namespace lumbra {

void sparse_times_block(const Eigen::MappedSparseMatrix<double>& S, const double* in, Eigen::Index in_stride,
                        Eigen::Index columns, double* out, Eigen::Index out_stride, block_output mode) {
  const bool clear = mode == block_output::overwrite;
  const int* starts = S.outerIndexPtr();
  const int* rows = S.innerIndexPtr();
  const double* values = S.valuePtr();
  const Eigen::Index inner = S.cols();
  // Four output columns share each pass over the stored entries, which for a sparse
  // transform with few entries per column is where the time goes.
  Eigen::Index c = 0;
  // Ten columns go as 0-3 and 4-7 here, and the loop below takes 8 and 9.
  for (; c + 4 <= columns; c += 4) {
    double* o0 = out + c * out_stride;
    double* o1 = o0 + out_stride;
    double* o2 = o1 + out_stride;
    double* o3 = o2 + out_stride;
    const double* i0 = in + c * in_stride;
    const double* i1 = i0 + in_stride;
    const double* i2 = i1 + in_stride;
    const double* i3 = i2 + in_stride;
    // Scattering only adds, so old contents must be cleared first; entries between columns of a
    // wider stride are left alone.
    if (clear)
      for (double* o : {o0, o1, o2, o3}) std::fill(o, o + S.rows(), 0.0);
    for (Eigen::Index j = 0; j < inner; ++j) {
      const double v0 = i0[j], v1 = i1[j], v2 = i2[j], v3 = i3[j];
      for (int k = starts[j]; k < starts[j + 1]; ++k) {
        const int r = rows[k];
        const double x = values[k];
        o0[r] += x * v0;
        o1[r] += x * v1;
        o2[r] += x * v2;
        o3[r] += x * v3;
      }
    }
  }
  // Visits the entries in the same order as the grouped loop, so a column's sums do not depend on
  // which loop handles it.
  for (; c < columns; ++c) {
    double* o = out + c * out_stride;
    const double* v = in + c * in_stride;
    if (clear) std::fill(o, o + S.rows(), 0.0);
    for (Eigen::Index j = 0; j < inner; ++j)
      for (int k = starts[j]; k < starts[j + 1]; ++k) o[rows[k]] += values[k] * v[j];
  }
}

void sparse_transpose_times_block(const Eigen::MappedSparseMatrix<double>& S, const double* in,
                                  Eigen::Index in_stride, Eigen::Index columns, double* out, Eigen::Index out_stride,
                                  block_output mode) {
  const int* starts = S.outerIndexPtr();
  const int* rows = S.innerIndexPtr();
  const double* values = S.valuePtr();
  for (Eigen::Index c = 0; c < columns; ++c) {
    const double* v = in + c * in_stride;
    double* o = out + c * out_stride;
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
      // A stored column without entries therefore gives 0 when overwriting and leaves o[j]
      // unchanged when accumulating.
      double sum = mode == block_output::overwrite ? 0.0 : o[j];
      for (int k = starts[j]; k < starts[j + 1]; ++k) sum += values[k] * v[rows[k]];
      o[j] = sum;
    }
  }
}

}  // namespace lumbra
