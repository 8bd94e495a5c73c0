#include "methods/compact_design.h"

#include <cstring>
#include <new>

namespace lumbra {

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
      const int code = static_cast<int>(in_range ? v : 0.0);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      exact &= in_range & (static_cast<double>(code) == v) & (bits != negative_zero);
      unit &= (code >= -1) & (code <= 1);
      compact.values[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(code);
    }
    if (!exact) return {};
    all_unit &= unit;
  }
  compact.unit = all_unit;
  if (all_unit)
    for (std::int8_t& code : compact.values) code = static_cast<std::int8_t>(code * 64);
  return compact;
}

}  // namespace lumbra
