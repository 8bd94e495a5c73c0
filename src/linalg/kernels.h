// Register-blocked micro-kernels of the dense products, behind plain pointers so that
// the instruction-set specific translation units share no inline code (no Eigen, no
// templates) with the rest of the library.
#ifndef LUMBRA_LINALG_KERNELS_H
#define LUMBRA_LINALG_KERNELS_H

#include <cstddef>

namespace lumbra {
namespace kernels {

// Shape of one register block of the result: rows x columns.
constexpr std::ptrdiff_t block_rows = 8;
constexpr std::ptrdiff_t block_columns = 6;

// Ordered: each set includes the ones before it.
enum class instruction_set { portable, avx2_fma, avx512_vnni };

constexpr bool includes(instruction_set set, instruction_set part) {
  return static_cast<int>(set) >= static_cast<int>(part);
}

// The widest set the running CPU executes. avx512_vnni adds the byte dot products
// (vpdpbusd) on 512-bit vectors; only the integer code product uses them, every
// other kernel runs its AVX2 form there.
instruction_set best_available();

// c (block_rows x block_columns, column-major, column stride ldc) +=
//   sum over p < depth of a[p * block_rows + r] * b[p * block_columns + k].
using micro_product = void (*)(std::ptrdiff_t depth, const double* a, const double* b, double* c,
                               std::ptrdiff_t ldc);

void micro_product_portable(std::ptrdiff_t depth, const double* a, const double* b, double* c, std::ptrdiff_t ldc);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMBRA_HAVE_AVX2_KERNELS 1
// Runs AVX2 and FMA instructions: call only when best_available() says so.
void micro_product_avx2(std::ptrdiff_t depth, const double* a, const double* b, double* c, std::ptrdiff_t ldc);
#endif

// The kernel for `set`, falling back to the portable one where `set` is not built.
micro_product micro_product_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
