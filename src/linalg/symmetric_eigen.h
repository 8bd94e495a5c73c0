// Eigendecomposition of a symmetric matrix by LAPACK's dsyevr, the routine and the
// settings of R's eigen(symmetric = TRUE), so the results are the same bits. LAPACK
// never looks for an interrupt, so the decomposition runs on a thread of its own
// while the calling thread keeps polling.
#ifndef LUMBRA_LINALG_SYMMETRIC_EIGEN_H
#define LUMBRA_LINALG_SYMMETRIC_EIGEN_H

#include <functional>

namespace lumbra {

// The eigenvalues (decreasing, into `values`, n of them) and eigenvectors (into
// `vectors`, n x n column-major, column k for values[k]) of the n x n column-major
// matrix `a` (its lower triangle is read); the outputs are written only on success. `poll` runs on the calling thread every 20 ms until the
// decomposition ends; when it throws, the call ends at once by that exception and the
// abandoned decomposition runs to its end on its own thread, which then frees its
// memory. Throws std::runtime_error when LAPACK reports a failure.
void symmetric_eigen(const double* a, int n, double* values, double* vectors, const std::function<void()>& poll);

// Decompositions abandoned by an interrupt that are still running; the library must
// not be unloaded before they end.
int abandoned_decompositions();

}  // namespace lumbra

#endif
