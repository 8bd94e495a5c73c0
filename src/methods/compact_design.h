// The int8 copy of a dense design whose values are all small integers (marker codes),
// which a single-threaded sweep streams instead of the doubles.
#ifndef LUMBRA_METHODS_COMPACT_DESIGN_H
#define LUMBRA_METHODS_COMPACT_DESIGN_H

#include <cstdint>
#include <vector>

namespace lumbra {

// The `count` values as int8 when each one equals an int8 exactly (NaN and -0 do not,
// so widening gives back the same bits); otherwise an empty vector.
std::vector<std::int8_t> compact_copy(const double* values, std::int64_t count);

// Whether each of the `count` codes is -1, 0 or 1, which the sweep has faster passes for.
bool unit_codes(const std::int8_t* codes, std::int64_t count);

}  // namespace lumbra

#endif
