/*
 * Holds the portable block passes and picks the set a sweep will use. Small value readers hide how
 * a column is stored, so one correction loop and one dot product loop serve all four encodings.
 */
#include "methods/block_passes.h"

namespace lumbra {
namespace {

// Value i of a column as a double: unit codes are stored as 64 x code
// (compact_design.h), packed codes as code + 1 in bits 2 (i % 4) of byte i / 4.
struct plain_values {
  template <class T>
  static double at(const T* x, std::int64_t i) {
    return x[i];
  }
};
struct unit_values {
  static double at(const std::int8_t* x, std::int64_t i) { return x[i] * (1.0 / 64.0); }
};
// Row 5 reads bits 2 and 3 of byte 1. The cast to int comes before the subtraction because an
// unsigned 0 minus 1 would wrap instead of giving -1.
struct packed_values {
  static double at(const std::uint8_t* x, std::int64_t i) {
    return static_cast<int>((x[i >> 2] >> (2 * (i & 3))) & 3u) - 1;
  }
};

template <class V, class T>
void correct_plain(const double* deltas, const T* const* columns, std::int64_t count, double* e,
                   std::int64_t length) {
  for (std::int64_t k = 0; k < count; ++k) {
    const double delta = deltas[k];
    const T* x = columns[k];
    for (std::int64_t i = 0; i < length; ++i) e[i] += delta * V::at(x, i);
  }
}

template <class V, class T>
void dot_plain(const T* const* columns, std::int64_t count, const double* e, std::int64_t length, double* dots) {
  for (std::int64_t j = 0; j < count; ++j) {
    const T* x = columns[j];
    // Two sums split the rows by parity: for length 5, s0 takes rows 0, 2 and 4, and s1 rows 1 and
    // 3.
    double s0 = 0.0, s1 = 0.0;
    std::int64_t i = 0;
    for (; i + 2 <= length; i += 2) {
      s0 += V::at(x, i) * e[i];
      s1 += V::at(x, i + 1) * e[i + 1];
    }
    if (i < length) s0 += V::at(x, i) * e[i];
    // Adds to what is there, so tiles accumulate and the caller must zero dots first.
    dots[j] += s0 + s1;
  }
}

}  // namespace

block_kernels block_kernels_for(kernels::instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // The widest set is tested first; it replaces only the packed passes and keeps AVX2 for the
  // rest.
  if (kernels::includes(set, kernels::instruction_set::avx512_vnni)) {
    block_kernels passes = block_kernels_avx2();
    passes.packed = packed_passes_avx512();
    return passes;
  }
  if (kernels::includes(set, kernels::instruction_set::avx2_fma)) return block_kernels_avx2();
#else
  (void)set;
#endif
  // The order must follow the fields of block_kernels: codes and unit_codes share a type, so
  // swapping them would compile yet scale values wrongly by 64.
  return {{correct_plain<plain_values, double>, dot_plain<plain_values, double>},
          {correct_plain<plain_values, std::int8_t>, dot_plain<plain_values, std::int8_t>},
          {correct_plain<unit_values, std::int8_t>, dot_plain<unit_values, std::int8_t>},
          {correct_plain<packed_values, std::uint8_t>, dot_plain<packed_values, std::uint8_t>}};
}

}  // namespace lumbra
