#include "methods/compact_design.h"

#include <cmath>
#include <new>

namespace lumbra {

std::vector<std::int8_t> compact_copy(const double* values, std::int64_t count) {
  if (count <= 0) return {};
  for (std::int64_t i = 0; i < count; ++i) {
    const double v = values[i];
    if (!(v >= -128.0 && v <= 127.0) || static_cast<double>(static_cast<std::int8_t>(v)) != v ||
        (v == 0.0 && std::signbit(v)))
      return {};
  }
  // The copy only saves bandwidth: without memory for it the doubles serve.
  std::vector<std::int8_t> compact;
  try {
    compact.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return {};
  }
  for (std::int64_t i = 0; i < count; ++i) compact[i] = static_cast<std::int8_t>(values[i]);
  return compact;
}

}  // namespace lumbra
