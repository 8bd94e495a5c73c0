// The passes a dense coefficient update makes over one column and the residuals,
// with the correction of one column fused to the dot product of the next, so the
// residuals are read once per column. The design column is double or int8 (marker
// codes, widened exactly: the same arithmetic). Codes that are all -1, 0 or 1 have
// passes of their own that form each product x * e without widening, rounding every
// sum exactly as the int8 passes do. Chosen once per call, from the same
// instruction-set choice as the dense products (linalg/).
#ifndef LUMBRA_METHODS_COLUMN_SWEEP_H
#define LUMBRA_METHODS_COLUMN_SWEEP_H

#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {

template <class T>
struct column_passes {
  // x . e over `length` values.
  double (*dot)(const T* x, const double* e, std::int64_t length);
  // e += delta * x, then returns next . e (with the updated e).
  double (*correct_dot)(double delta, const T* x, const T* next, double* e, std::int64_t length);
  // e += delta * x.
  void (*correct)(double delta, const T* x, double* e, std::int64_t length);
};

struct column_kernels {
  column_passes<double> doubles;
  column_passes<std::int8_t> codes;
  column_passes<std::int8_t> unit_codes;  // every code -1, 0 or 1
};

column_kernels column_kernels_for(kernels::instruction_set set);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// In their own translation unit; call only when the CPU has AVX2 and FMA.
column_passes<double> column_passes_avx2(const double*);
column_passes<std::int8_t> column_passes_avx2(const std::int8_t*);
column_passes<std::int8_t> unit_code_passes_avx2();
#endif

}  // namespace lumbra

#endif
