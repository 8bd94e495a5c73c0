#include "methods/block_passes.h"

namespace lumbra {
namespace {

// A design value as a double: unit codes are stored as 64 x code (compact_design.h).
template <bool unit, class T>
inline double value_of(T x) {
  return unit ? x * (1.0 / 64.0) : x;
}

template <class T, bool unit = false>
void correct_plain(const double* deltas, const T* const* columns, std::int64_t count, double* e,
                   std::int64_t length) {
  for (std::int64_t k = 0; k < count; ++k) {
    const double delta = deltas[k];
    const T* x = columns[k];
    for (std::int64_t i = 0; i < length; ++i) e[i] += delta * value_of<unit>(x[i]);
  }
}

template <class T, bool unit = false>
void dot_plain(const T* const* columns, std::int64_t count, const double* e, std::int64_t length, double* dots) {
  for (std::int64_t j = 0; j < count; ++j) {
    const T* x = columns[j];
    double s0 = 0.0, s1 = 0.0;
    std::int64_t i = 0;
    for (; i + 2 <= length; i += 2) {
      s0 += value_of<unit>(x[i]) * e[i];
      s1 += value_of<unit>(x[i + 1]) * e[i + 1];
    }
    if (i < length) s0 += value_of<unit>(x[i]) * e[i];
    dots[j] += s0 + s1;
  }
}

}  // namespace

block_kernels block_kernels_for(kernels::instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (set == kernels::instruction_set::avx2_fma) return block_kernels_avx2();
#else
  (void)set;
#endif
  return {{correct_plain<double>, dot_plain<double>},
          {correct_plain<std::int8_t>, dot_plain<std::int8_t>},
          {correct_plain<std::int8_t, true>, dot_plain<std::int8_t, true>}};
}

}  // namespace lumbra
