/*
 * Makes one-byte or two-bit copies of a design, for passes that would otherwise stream its
 * doubles. The plain copy takes small integers exactly, the affine copy fits each column to at
 * most three equally spaced values, and the packed copy starts from int8 codes instead of doubles
 * and puts four in a byte. Each conversion is all or nothing: a value that does not fit, or a
 * failed allocation, gives an empty result, so callers must test for one before using it.
 */
#include "methods/compact_design.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "genotypes/packed_codes.h"

namespace lumbra {

std::vector<std::uint8_t> packed_copy(const std::int8_t* codes, bool unit, std::int64_t rows, std::int64_t cols) {
  if (rows <= 0 || cols <= 0) return {};
  const std::int64_t stride = packed_stride(rows);
  // Like the compact copy, it only saves bandwidth.
  std::vector<std::uint8_t> packed;
  try {
    packed.assign(static_cast<std::size_t>(stride * cols), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  const int shift = unit ? 6 : 0;
  for (std::int64_t j = 0; j < cols; ++j) {
    const std::int8_t* column = codes + j * rows;
    std::uint8_t* target = packed.data() + j * stride;
    for (std::int64_t i = 0; i < rows; ++i) {
      const int code = column[i] >> shift;
      // Multiplying back rejects unit bytes that are not whole multiples of 64: 64 shifts to 1 and
      // returns to 64, but 63 shifts to 0 and does not return to 63.
      if (code * (1 << shift) != column[i] || code < -1 || code > 2) return {};
      // Row i takes two bits of byte i / 4, lowest pair first: codes 0, 1, 2, -1 in rows 0 to 3
      // give 1 + 8 + 48 + 0 = 57. The OR relies on the bytes starting at zero.
      target[i >> 2] = static_cast<std::uint8_t>(target[i >> 2] | (code + 1) << (2 * (i & 3)));
    }
  }
  return packed;
}

compact_codes compact_copy(const double* values, std::int64_t count) {
  if (count <= 0) return {};
  // The copy only saves bandwidth: without memory for it the doubles serve.
  compact_codes compact;
  try {
    compact.values.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return {};
  }
  // Converted and checked in one branch-free pass per stretch, so the common cases
  // (all codes, or an early non-integer value) cost one streaming read.
  constexpr std::int64_t stretch = 4096;
  const std::uint64_t negative_zero = 0x8000000000000000ULL;
  bool all_unit = true;
  for (std::int64_t begin = 0; begin < count; begin += stretch) {
    const std::int64_t end = begin + stretch < count ? begin + stretch : count;
    bool exact = true;
    bool unit = true;
    for (std::int64_t i = begin; i < end; ++i) {
      const double v = values[i];
      const bool in_range = v >= -128.0 && v <= 127.0;  // false for NaN
      // NaN and out-of-range values are replaced before the cast, which is undefined for them;
      // in_range still fails the stretch.
      const int code = static_cast<int>(in_range ? v : 0.0);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      // -0 compares equal to 0, so only its bit pattern tells it apart.
      exact &= in_range & (static_cast<double>(code) == v) & (bits != negative_zero);
      unit &= (code >= -1) & (code <= 1);
      compact.values[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(code);
    }
    if (!exact) return {};
    all_unit &= unit;
  }
  compact.unit = all_unit;
  // Scaling waits until every stretch has proved to be unit codes, because 2 * 64 would not fit an
  // int8.
  if (all_unit)
    for (std::int8_t& code : compact.values) code = static_cast<std::int8_t>(code * 64);
  return compact;
}

namespace {

// Codes of one column into `codes` (as 64 x code), or false.
bool affine_column(const double* x, std::int64_t rows, std::int8_t* codes, double& scale, double& shift,
                   double& code_sum) {
  double distinct[3];
  int found = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const double v = x[i];
    if (!std::isfinite(v)) return false;
    bool seen = false;
    for (int k = 0; k < found; ++k) seen |= distinct[k] == v;
    if (seen) continue;
    if (found == 3) return false;
    distinct[found++] = v;
  }
  std::sort(distinct, distinct + found);
  // One value: code 0; two: codes 0 and 1; three: -1, 0, 1 around the middle one.
  double base = found > 0 ? distinct[0] : 0.0;
  scale = 0.0;
  if (found == 2) scale = distinct[1] - distinct[0];
  if (found == 3) {
    // Half the span is the step only if the middle value lies halfway: -0.5, 0.5, 1.5 give step 1
    // around 0.5, while 0, 1, 3 give 1.5 and fail the tolerance check below.
    scale = 0.5 * (distinct[2] - distinct[0]);
    base = distinct[1];
  }
  shift = base;
  const double largest = std::max(std::fabs(distinct[0]), std::fabs(distinct[found > 0 ? found - 1 : 0]));
  const double tolerance = 1e-12 * (largest > 0.0 ? largest : 1.0);
  const int first = found == 3 ? -1 : 0;
  long long sum = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const double v = x[i];
    int code = first;
    while (code < first + found - 1 && distinct[code - first] != v) ++code;
    if (std::fabs(scale * code + shift - v) > tolerance) return false;
    codes[i] = static_cast<std::int8_t>(64 * code);
    sum += code;
  }
  code_sum = static_cast<double>(sum);
  return true;
}

}  // namespace

affine_codes affine_copy(const double* values, std::int64_t rows, std::int64_t cols) {
  affine_codes copy;
  if (rows <= 0 || cols <= 0) return copy;
  try {
    copy.values.resize(static_cast<std::size_t>(rows * cols));
    copy.scale.resize(static_cast<std::size_t>(cols));
    copy.shift.resize(static_cast<std::size_t>(cols));
    copy.code_sums.resize(static_cast<std::size_t>(cols));
  } catch (const std::bad_alloc&) {
    return affine_codes();
  }
  for (std::int64_t j = 0; j < cols; ++j)
    if (!affine_column(values + j * rows, rows, copy.values.data() + j * rows, copy.scale[j], copy.shift[j],
                       copy.code_sums[j]))
      return affine_codes();
  // Set only on success, so a failed copy reports 0 x 0.
  copy.rows = rows;
  copy.cols = cols;
  return copy;
}

}  // namespace lumbra
