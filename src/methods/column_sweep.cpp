/*
 * Portable loops for the dot product and residual correction of a design column, and the choice
 * between them and the AVX2 versions. One set of templates serves doubles, int8 codes and unit
 * codes; column_kernels_for hands out their instantiations as function pointers, so value type and
 * scaling are settled before a loop runs.
 */
#include "methods/column_sweep.h"

namespace lumbra {
namespace {

// A design value as a double: unit codes are stored as 64 x code (compact_design.h).
template <bool unit, class T>
inline double value_of(T x) {
  return unit ? x * (1.0 / 64.0) : x;
}

// Four separate sums keep each addition from waiting on the one before; leftovers join s0. With
// length 7, one round covers rows 0 to 3 and s0 also takes 4 to 6.
template <class T, bool unit = false>
double dot_plain(const T* x, const double* e, std::int64_t length) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    s0 += value_of<unit>(x[i]) * e[i];
    s1 += value_of<unit>(x[i + 1]) * e[i + 1];
    s2 += value_of<unit>(x[i + 2]) * e[i + 2];
    s3 += value_of<unit>(x[i + 3]) * e[i + 3];
  }
  for (; i < length; ++i) s0 += value_of<unit>(x[i]) * e[i];
  return (s0 + s1) + (s2 + s3);
}

template <class T, bool unit = false>
double correct_dot_plain(double delta, const T* x, const T* next, double* e, std::int64_t length) {
  double s0 = 0.0, s1 = 0.0;
  std::int64_t i = 0;
  for (; i + 2 <= length; i += 2) {
    e[i] += delta * value_of<unit>(x[i]);
    e[i + 1] += delta * value_of<unit>(x[i + 1]);
    // Reads e after its update above, so the result belongs to the corrected residuals; swapping
    // the steps would return the stale product.
    s0 += value_of<unit>(next[i]) * e[i];
    s1 += value_of<unit>(next[i + 1]) * e[i + 1];
  }
  for (; i < length; ++i) {
    e[i] += delta * value_of<unit>(x[i]);
    s0 += value_of<unit>(next[i]) * e[i];
  }
  return s0 + s1;
}

template <class T, bool unit = false>
void correct_plain(double delta, const T* x, double* e, std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) e[i] += delta * value_of<unit>(x[i]);
}

}  // namespace

column_kernels column_kernels_for(kernels::instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // The null pointers only select an overload by type; those parameters are unnamed and never
  // read.
  if (kernels::includes(set, kernels::instruction_set::avx2_fma))
    return {column_passes_avx2(static_cast<const double*>(nullptr)),
            column_passes_avx2(static_cast<const std::int8_t*>(nullptr)), unit_code_passes_avx2()};
#else
  (void)set;
#endif
  const column_passes<std::int8_t> codes = {dot_plain<std::int8_t>, correct_dot_plain<std::int8_t>,
                                             correct_plain<std::int8_t>};
  const column_passes<std::int8_t> unit_codes = {dot_plain<std::int8_t, true>, correct_dot_plain<std::int8_t, true>,
                                                  correct_plain<std::int8_t, true>};
  return {{dot_plain<double>, correct_dot_plain<double>, correct_plain<double>}, codes, unit_codes};
}

}  // namespace lumbra
