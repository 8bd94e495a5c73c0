// Micro-kernels of the exact integer cross product of genotype codes and of the
// conversion of genotypes to codes. Like the double kernels they sit behind plain
// pointers, and the AVX2 ones live in their own translation unit.
#ifndef LUMBRA_GENOTYPES_CODE_KERNELS_H
#define LUMBRA_GENOTYPES_CODE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

// One register block: code_rows rows a against code_columns rows b, over whole steps
// of code_step bytes.
constexpr std::ptrdiff_t code_rows = 3;
constexpr std::ptrdiff_t code_columns = 3;
constexpr std::ptrdiff_t code_step = 32;
// Most steps in one call: the vector kernel keeps 16-bit partial sums that long.
constexpr std::ptrdiff_t code_most_steps = 1024;

// out[r * code_columns + c] = sum over p < steps * code_step of (a[r][p] + 1) * b[c][p]
// for codes in -1..2 (the shifted left operand is what the unsigned-by-signed byte
// multiply needs; the caller takes off the row sums of b). steps <= code_most_steps.
using code_product = void (*)(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                              std::int32_t* out);

void code_product_portable(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                           std::int32_t* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
void code_product_avx2(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                       std::int32_t* out);
#endif

// The panel form of the same product, for the 512-bit byte dot product (vpdpbusd):
// one side is packed into panels of code_panel_rows rows, each group of four
// consecutive markers of the rows stored together (row r's bytes for markers 4g..4g+3
// at panel[(g * code_panel_rows + r) * 4]) and shifted to a + 1 in 0..3; the other
// side is read in place, four bytes of each of code_panel_columns rows broadcast at a
// time. Each accumulator then holds 16 different entries of the result and needs no
// horizontal sum.
constexpr std::ptrdiff_t code_panel_rows = 48;
constexpr std::ptrdiff_t code_panel_columns = 8;
// Depths (bytes per row) of panels are whole multiples of this.
constexpr std::ptrdiff_t code_panel_step = 64;

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX-512 (F, BW, VNNI) instructions: call only when best_available() says
// avx512_vnni. Packs rows[0..count) (count <= code_panel_rows), bytes [0, depth) of
// each, into `panel` (depth * code_panel_rows bytes); rows from count on are packed
// as 0, so they add nothing.
void pack_code_panel_avx512(const std::int8_t* const* rows, std::ptrdiff_t count, std::ptrdiff_t depth,
                            std::uint8_t* panel);

// out[c * code_panel_rows + r] = sum over p < depth of (a[r][p] + 1) * b[c][p], with
// the a rows packed into `panel`; depth is a multiple of code_panel_step and at most
// 2^24 (the 32-bit sums then hold at least 2^31 / (6 * 2^24) times their largest value).
void code_panel_product_avx512(const std::uint8_t* panel, const std::int8_t* const* b, std::ptrdiff_t depth,
                               std::int32_t* out);

// S[c * leading + r] += block[c * code_panel_rows + r] for c < columns and
// max(0, diagonal + c) <= r < rows: a block of the above added to the entries of S
// on and below the diagonal (row r of the block lies `diagonal` above column 0).
void add_code_panel_block_avx512(const std::int32_t* block, std::ptrdiff_t rows, std::ptrdiff_t columns,
                                 std::ptrdiff_t diagonal, double* S, std::ptrdiff_t leading);
#endif

// sum of v[0..count) for codes in -1..2; count <= 2^40.
using code_sum = std::int64_t (*)(const std::int8_t* v, std::ptrdiff_t count);

std::int64_t code_sum_portable(const std::int8_t* v, std::ptrdiff_t count);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
std::int64_t code_sum_avx2(const std::int8_t* v, std::ptrdiff_t count);
#endif

// Converts one run of genotypes x[0..count) to codes: out[i * out_stride] = x[i], or
// 1 - |x[i]| when `dominance`, and adds sum x[i] and sum x[i]^2 to *sum and *squares.
// True when every x[i] is exactly -1, 0, 1 or 2; otherwise false, and what was
// written and added is not to be used. count <= 2^20.
using code_conversion = bool (*)(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                                 bool dominance, std::int64_t* sum, std::int64_t* squares);

bool convert_codes_portable(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                            bool dominance, std::int64_t* sum, std::int64_t* squares);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
bool convert_codes_avx2(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                        bool dominance, std::int64_t* sum, std::int64_t* squares);
#endif

// The conversion of a run in which entries that are not codes stand for missing
// calls: such an entry is written as code 0 to `out` (every out_stride bytes) and to
// `packed` (contiguous), adds nothing to the sums, and its offset is appended to
// `others` (room for `count` offsets). Returns how many were appended. count <= 2^20.
using imputed_conversion = std::ptrdiff_t (*)(const double* x, std::ptrdiff_t count, std::int8_t* out,
                                              std::ptrdiff_t out_stride, std::int8_t* packed, bool dominance,
                                              std::int64_t* sum, std::int64_t* squares, std::int32_t* others);

std::ptrdiff_t convert_imputed_portable(const double* x, std::ptrdiff_t count, std::int8_t* out,
                                        std::ptrdiff_t out_stride, std::int8_t* packed, bool dominance,
                                        std::int64_t* sum, std::int64_t* squares, std::int32_t* others);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
std::ptrdiff_t convert_imputed_avx2(const double* x, std::ptrdiff_t count, std::int8_t* out,
                                    std::ptrdiff_t out_stride, std::int8_t* packed, bool dominance,
                                    std::int64_t* sum, std::int64_t* squares, std::int32_t* others);
#endif

// The kernels for `set`, falling back to the portable ones where `set` is not built.
code_product code_product_for(instruction_set set);
code_conversion code_conversion_for(instruction_set set);
imputed_conversion imputed_conversion_for(instruction_set set);
code_sum code_sum_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
