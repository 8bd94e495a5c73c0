/*
 * Precomputes signed sums of small groups of columns, then adds up looked-up rows in place of
 * multiplying by -1, 0 or 1. Building comes first, and the summing step reads the tables through
 * ready-made offsets. The selectors pick the AVX2 or portable version of each step.
 */
#include "genotypes/table_kernels.h"

namespace lumbra {
namespace kernels {

void table_build_portable(const double* columns, double* tables) {
  for (std::ptrdiff_t q = 0; q < table_chunk; ++q) {
    double* table = tables + q * table_entries * table_width;
    for (std::ptrdiff_t b = 0; b < table_width; ++b) table[b] = 0.0;
    // Entries below `size` cover the first t columns; each column triples them.
    std::ptrdiff_t size = 1;
    // Entry c is read in base 3, lowest digit first, with digits 0, 1, 2 meaning minus, skip,
    // plus. For first columns 5 and 2, entry 5 = 2 + 1 * 3 holds +5 + 0 = 5.
    for (int t = 0; t < table_depth; ++t, size *= 3) {
      const double* v = columns + (q * table_depth + t) * table_width;
      for (std::ptrdiff_t c = 0; c < size; ++c) {
        double* minus = table + c * table_width;
        double* same = table + (c + size) * table_width;
        double* plus = table + (c + 2 * size) * table_width;
        for (std::ptrdiff_t b = 0; b < table_width; ++b) {
          same[b] = minus[b];
          plus[b] = minus[b] + v[b];
          // The minus row is changed last because the other two are formed from its old value.
          minus[b] -= v[b];
        }
      }
    }
  }
}

void table_sum_portable(const double* tables, const std::uint16_t* offsets, std::ptrdiff_t markers, double* out) {
  for (std::ptrdiff_t j = 0; j < markers; ++j) {
    const std::uint16_t* offset = offsets + j * table_chunk;
    double* target = out + j * table_width;
    for (std::ptrdiff_t q = 0; q < table_chunk; ++q) {
      // An offset counts doubles from the start of all tables, so it already includes the position
      // of table q. Sums are added to what out holds.
      const double* row = tables + offset[q];
      for (std::ptrdiff_t b = 0; b < table_width; ++b) target[b] += row[b];
    }
  }
}

table_build table_build_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return table_build_avx2;
#else
  (void)set;
#endif
  return table_build_portable;
}

table_sum table_sum_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return table_sum_avx2;
#else
  (void)set;
#endif
  return table_sum_portable;
}

}  // namespace kernels
}  // namespace lumbra
