// The passes the block sweep makes over one tile of rows: the residuals corrected by
// the changes of several columns, then the dot products of several columns with
// them, each pass taking up to four columns per load and store of the residuals.
// The design column is double or int8 (marker codes, widened exactly); unit codes
// (-1, 0, 1, stored as 64 x code: compact_design.h) have passes of their own, and
// so do codes -1 .. 2 packed four per byte (packed_copy(), compact_design.h), whose
// column pointers point at the byte of a row that is a multiple of 4. The
// sums are not those of the column passes (column_sweep.h): the block sweep equals
// the single-site sweep up to rounding only. Chosen once per call, from the same
// instruction-set choice as the column passes.
#ifndef LUMBRA_METHODS_BLOCK_PASSES_H
#define LUMBRA_METHODS_BLOCK_PASSES_H

#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {

template <class T>
struct block_passes {
  // e += deltas[k] * columns[k] for k < count, over `length` values.
  void (*correct)(const double* deltas, const T* const* columns, std::int64_t count, double* e, std::int64_t length);
  // dots[j] += columns[j] . e for j < count, over `length` values.
  void (*dot)(const T* const* columns, std::int64_t count, const double* e, std::int64_t length, double* dots);
};

struct block_kernels {
  block_passes<double> doubles;
  block_passes<std::int8_t> codes;
  block_passes<std::int8_t> unit_codes;  // every code -1, 0 or 1
  block_passes<std::uint8_t> packed;     // codes -1 .. 2, four per byte
};

block_kernels block_kernels_for(kernels::instruction_set set);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// In their own translation unit; call only when the CPU has AVX2 and FMA.
block_kernels block_kernels_avx2();
// Packed codes on 512-bit vectors; call only when the CPU has AVX-512F.
block_passes<std::uint8_t> packed_passes_avx512();
#endif

}  // namespace lumbra

#endif
