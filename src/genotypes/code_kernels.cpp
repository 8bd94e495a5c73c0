/*
 * Scalar integer kernels for genotype codes, and the selectors that return either these or their
 * AVX2 counterparts as plain function pointers. Conversion turns doubles into one-byte codes while
 * adding up their sum and squares; the product kernel then multiplies rows of codes, and the code
 * sum supplies the term that undoes its shift of the left operand. The functions share no state,
 * but the conversions add to the caller's totals, which must therefore be initialised first.
 */
#include "genotypes/code_kernels.h"

namespace lumbra {
namespace kernels {

void code_product_portable(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                           std::int32_t* out) {
  const std::ptrdiff_t depth = steps * code_step;
  for (std::ptrdiff_t r = 0; r < code_rows; ++r) {
    const std::int8_t* x = a[r];
    for (std::ptrdiff_t c = 0; c < code_columns; ++c) {
      const std::int8_t* y = b[c];
      std::int32_t sum = 0;
      // For codes 2 and -1 this adds (2 + 1) * -1 = -3; taking off b's own -1 leaves the true
      // product -2. Bytes padding a row out to a whole step add nothing only if they are 0 in b.
      for (std::ptrdiff_t p = 0; p < depth; ++p) sum += (static_cast<std::int32_t>(x[p]) + 1) * y[p];
      out[r * code_columns + c] = sum;
    }
  }
}

std::int64_t code_sum_portable(const std::int8_t* v, std::ptrdiff_t count) {
  std::int64_t sum = 0;
  for (std::ptrdiff_t i = 0; i < count; ++i) sum += v[i];
  return sum;
}

bool convert_codes_portable(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                            bool dominance, std::int64_t* sum, std::int64_t* squares) {
  std::int64_t total = 0, total_squares = 0;
  int failed = 0;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const double v = x[i];
    // Clamped before the conversion: converting NaN or a huge value to int is
    // undefined. Any entry that is not exactly its clamped integer fails.
    const double clamped = v >= -1.0 ? (v <= 2.0 ? v : 2.0) : -1.0;
    const int k = static_cast<int>(clamped);
    // 1.5 truncates to 1 and 3 clamps to 2, so both differ from v and fail; -0.0 compares equal to
    // 0 and passes.
    failed |= static_cast<double>(k) != v;
    // Dominance maps -1, 0, 1, 2 to 0, 1, 0, -1; the totals below still take the undosed k.
    out[i * out_stride] = static_cast<std::int8_t>(dominance ? 1 - (k < 0 ? -k : k) : k);
    total += k;
    total_squares += k * k;
  }
  *sum += total;
  *squares += total_squares;
  return failed == 0;
}

std::ptrdiff_t convert_imputed_portable(const double* x, std::ptrdiff_t count, std::int8_t* out,
                                        std::ptrdiff_t out_stride, std::int8_t* packed, bool dominance,
                                        std::int64_t* sum, std::int64_t* squares, std::int32_t* others) {
  std::int64_t total = 0, total_squares = 0;
  std::ptrdiff_t found = 0;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const double v = x[i];
    const double clamped = v >= -1.0 ? (v <= 2.0 ? v : 2.0) : -1.0;
    int k = static_cast<int>(clamped);
    const bool is_code = static_cast<double>(k) == v;
    if (!is_code) {
      others[found++] = static_cast<std::int32_t>(i);
      // Clears k for the totals only after is_code has been decided from it.
      k = 0;
    }
    // Tested before dominance, which would otherwise turn the cleared k into 1.
    const std::int8_t code = static_cast<std::int8_t>(!is_code ? 0 : dominance ? 1 - (k < 0 ? -k : k) : k);
    out[i * out_stride] = code;
    packed[i] = code;
    total += k;
    total_squares += k * k;
  }
  *sum += total;
  *squares += total_squares;
  return found;
}

code_conversion code_conversion_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return convert_codes_avx2;
#else
  (void)set;
#endif
  return convert_codes_portable;
}

imputed_conversion imputed_conversion_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return convert_imputed_avx2;
#else
  (void)set;
#endif
  return convert_imputed_portable;
}

code_sum code_sum_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return code_sum_avx2;
#else
  (void)set;
#endif
  return code_sum_portable;
}

code_product code_product_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // A wider set that includes AVX2 also lands here; the panel kernels are chosen by the caller.
  if (includes(set, instruction_set::avx2_fma)) return code_product_avx2;
#else
  (void)set;
#endif
  return code_product_portable;
}

}  // namespace kernels
}  // namespace lumbra
