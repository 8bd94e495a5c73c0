// The int8 copy of a dense design whose values are all small integers (marker codes),
// which a single-threaded sweep streams instead of the doubles.
#ifndef LUMBRA_METHODS_COMPACT_DESIGN_H
#define LUMBRA_METHODS_COMPACT_DESIGN_H

#include <cstdint>
#include <vector>

namespace lumbra {

struct compact_codes {
  std::vector<std::int8_t> values;
  // Every code -1, 0 or 1, which the sweep has faster passes for: then `values` holds
  // 64 x code (64, 0, -64: the top byte of the double 2 x code, all other bytes of
  // which are zero), so those passes take their doubles from the bytes as stored.
  bool unit = false;
};

// The `count` values as int8 when each one equals an int8 exactly (NaN and -0 do not,
// so widening gives back the same bits), scaled as above when they are unit codes;
// otherwise no values.
compact_codes compact_copy(const double* values, std::int64_t count);

// A dense design whose every column takes at most three equally spaced values, such
// as marker codes centred and scaled: column j is scale[j] * code + shift[j] with
// codes -1, 0, 1 stored as 64 x code like unit codes, and code_sums[j] the sum of
// its codes. The column read back differs from the doubles by rounding only (at
// most 1e-12 of the column's largest value).
struct affine_codes {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::int8_t> values;
  std::vector<double> scale;
  std::vector<double> shift;
  std::vector<double> code_sums;
};

// The `rows` x `cols` int8 codes of a compact copy (unit: 64 x code) packed four per
// byte as genotype codes (genotypes/packed_codes.h: code + 1, packed_stride(rows)
// bytes per column), or none (empty) when a code is not -1 .. 2.
std::vector<std::uint8_t> packed_copy(const std::int8_t* codes, bool unit, std::int64_t rows, std::int64_t cols);

// The affine codes of a rows x cols column-major design, or none (empty values)
// when a column is not of that form or memory is short.
affine_codes affine_copy(const double* values, std::int64_t rows, std::int64_t cols);

}  // namespace lumbra

#endif
