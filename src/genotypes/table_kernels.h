// Micro-kernels of the table product of genotype codes: building the tables of
// signed sums, and summing table rows picked by byte indices. Behind plain pointers
// so that the AVX2 translation unit shares no inline code with the rest of the
// library.
#ifndef LUMBRA_GENOTYPES_TABLE_KERNELS_H
#define LUMBRA_GENOTYPES_TABLE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

// Result rows of one table row: two AVX2 registers of doubles.
constexpr std::ptrdiff_t table_width = 8;
// Rows of the codes per table, and the entries of a table: 3^4 = 81.
constexpr int table_depth = 4;
constexpr std::ptrdiff_t table_entries = 81;
// Tables built and summed at a time: 4 x 81 x 8 doubles (20 KB) stay in L1.
constexpr std::ptrdiff_t table_chunk = 4;

// For each of the table_chunk groups q, from its table_depth packed columns
// (columns[(q * table_depth + t) * table_width + b]), the table whose entry
// c = sum_t d_t 3^t (d_t in 0..2) holds sum_t (d_t - 1) * column_t:
// tables[(q * table_entries + c) * table_width + b]. Both 32-byte aligned.
using table_build = void (*)(const double* columns, double* tables);

// For every marker j < markers:
//   out[j * table_width + b] += sum over q < table_chunk of tables[offsets[j * table_chunk + q] + b],
// each offset being (q * table_entries + c) * table_width for the marker's entry c of
// table q. `tables` and `out` are 32-byte aligned.
using table_sum = void (*)(const double* tables, const std::uint16_t* offsets, std::ptrdiff_t markers, double* out);

void table_build_portable(const double* columns, double* tables);
void table_sum_portable(const double* tables, const std::uint16_t* offsets, std::ptrdiff_t markers, double* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Run AVX2 instructions: call only when best_available() says so.
void table_build_avx2(const double* columns, double* tables);
void table_sum_avx2(const double* tables, const std::uint16_t* offsets, std::ptrdiff_t markers, double* out);
#endif

// The kernels for `set`, falling back to the portable ones where `set` is not built.
table_build table_build_for(instruction_set set);
table_sum table_sum_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
