// The lower triangle of the principal submatrix A[rows, rows] of a relationship
// matrix, copied column by column into a dense buffer, as the band reduction and
// the Cholesky factorisation of the prediction error variances take it.
#ifndef LUMBRA_REML_PRINCIPAL_BLOCK_H
#define LUMBRA_REML_PRINCIPAL_BLOCK_H

#include <vector>

namespace lumbra {

// A is column-major with `lda` rows, `rows` 0-based; `out` has n x n entries, n =
// rows.size(), of which the lower triangle is written. The columns are shared out
// among `threads` threads: the copy is also the first touch of a fresh buffer's
// pages, which otherwise costs one thread as much as a thread's share of the
// factorisation that follows.
void copy_principal_block(const double* a, int lda, const std::vector<int>& rows, double* out, int threads);

}  // namespace lumbra

#endif
