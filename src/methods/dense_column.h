// The two passes a dense coefficient update makes over a column and the residuals,
// with the correction of one column fused to the dot product of the next, so the
// residuals are read once per column. AVX2/FMA when the processor has them.
#ifndef LUMBRA_METHODS_DENSE_COLUMN_H
#define LUMBRA_METHODS_DENSE_COLUMN_H

#include <cstdint>

namespace lumbra {

// x . e over `length` values.
double column_dot(const double* x, const double* e, std::int64_t length);

// e += delta * x, then returns next . e (with the updated e).
double column_correct_dot(double delta, const double* x, const double* next, double* e, std::int64_t length);

// e += delta * x.
void column_correct(double delta, const double* x, double* e, std::int64_t length);

}  // namespace lumbra

#endif
