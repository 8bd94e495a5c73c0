#include "association/column_products.h"

#include <cstring>

namespace lumbra {
namespace {

// Four rows at a time in independent lanes; the compiler maps a lane vector onto
// whatever SIMD width it targets without changing the order of the sums.
typedef double lanes __attribute__((vector_size(32)));
constexpr std::ptrdiff_t width = 4;

// By reference: lane vectors as arguments or results would depend on the target's ABI.
inline void load(lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

inline double fold(const lanes& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Up to four dot products of z with the columns in `with`, one pass over z.
template <int count>
void dots(const double* z, const double* const* with, std::ptrdiff_t n, double* out) {
  lanes acc[count];
  for (int q = 0; q < count; ++q) acc[q] = lanes{0.0, 0.0, 0.0, 0.0};
  std::ptrdiff_t i = 0;
  for (; i + width <= n; i += width) {
    lanes zi, wi;
    load(zi, z + i);
    for (int q = 0; q < count; ++q) {
      load(wi, with[q] + i);
      acc[q] += zi * wi;
    }
  }
  for (int q = 0; q < count; ++q) {
    double tail = 0.0;
    for (std::ptrdiff_t t = i; t < n; ++t) tail += z[t] * with[q][t];
    out[q] = fold(acc[q]) + tail;
  }
}

void dots_any(const double* z, const double* const* with, int count, std::ptrdiff_t n, double* out) {
  switch (count) {
    case 1: dots<1>(z, with, n, out); break;
    case 2: dots<2>(z, with, n, out); break;
    case 3: dots<3>(z, with, n, out); break;
    default: dots<4>(z, with, n, out); break;
  }
}

}  // namespace

double ordered_dot(const double* x, const double* y, std::ptrdiff_t n) {
  double out;
  dots<1>(x, &y, n, &out);
  return out;
}

void column_products(const double* block, std::ptrdiff_t block_stride, std::ptrdiff_t n, std::ptrdiff_t columns,
                     const double* basis, std::ptrdiff_t basis_stride, std::ptrdiff_t basis_count, double* squares,
                     double* products) {
  // The column itself comes first so that its square shares the first pass.
  for (std::ptrdiff_t c = 0; c < columns; ++c) {
    const double* z = block + c * block_stride;
    double* out = products + c * basis_count;
    const double* with[4];
    double got[4];
    with[0] = z;
    std::ptrdiff_t q = 0;
    int count = 1;
    for (; q < basis_count && count < 4; ++q) with[count++] = basis + q * basis_stride;
    dots_any(z, with, count, n, got);
    squares[c] = got[0];
    for (int k = 1; k < count; ++k) out[k - 1] = got[k];
    while (q < basis_count) {
      const std::ptrdiff_t start = q;
      count = 0;
      for (; q < basis_count && count < 4; ++q) with[count++] = basis + q * basis_stride;
      dots_any(z, with, count, n, got);
      for (int k = 0; k < count; ++k) out[start + k] = got[k];
    }
  }
}

}  // namespace lumbra
