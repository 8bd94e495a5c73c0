// The two passes a dense coefficient update makes over a column and the residuals,
// with the correction of one column fused to the dot product of the next, so the
// residuals are read once per column. AVX2/FMA when the processor has them.
#ifndef LUMBRA_METHODS_DENSE_COLUMN_H
#define LUMBRA_METHODS_DENSE_COLUMN_H

#include <cstdint>

namespace lumbra {

// The design column x is double or int8 (widened exactly, same arithmetic); both
// are instantiated in the source.

// x . e over `length` values.
template <class T>
double column_dot(const T* x, const double* e, std::int64_t length);

// e += delta * x, then returns next . e (with the updated e).
template <class T>
double column_correct_dot(double delta, const T* x, const T* next, double* e, std::int64_t length);

// e += delta * x.
template <class T>
void column_correct(double delta, const T* x, double* e, std::int64_t length);

}  // namespace lumbra

#endif
