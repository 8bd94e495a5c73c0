#include "association/column_products.h"

#include <cstring>

namespace lumbra {
namespace {

// Four rows at a time in two pairs of lanes per sum; the compiler maps a pair onto a
// SIMD register where there is one, and the order of the additions never changes.
typedef double pair __attribute__((vector_size(16)));
constexpr std::ptrdiff_t width = 4;

// By reference: vectors as arguments or results would depend on the target's ABI.
inline void load(pair& v, const double* p) { std::memcpy(&v, p, sizeof v); }

inline void accumulate(pair& low, pair& high, const pair& z_low, const pair& z_high, const double* w) {
  pair w_low, w_high;
  load(w_low, w);
  load(w_high, w + 2);
  low += z_low * w_low;
  high += z_high * w_high;
}

inline double finish(const pair& low, const pair& high, const double* z, const double* w, std::ptrdiff_t from,
                     std::ptrdiff_t n) {
  double tail = 0.0;
  for (std::ptrdiff_t t = from; t < n; ++t) tail += z[t] * w[t];
  return ((low[0] + low[1]) + (high[0] + high[1])) + tail;
}

// Up to four dot products of z with the columns in `with`, one pass over z; the sums
// are named variables, not an array, so that they stay in registers. With `weights`
// the first product is weighted by them: sum of z[i] * weights[i] * with[0][i].
template <int count, bool weighted>
void dots(const double* z, const double* const* with, const double* weights, std::ptrdiff_t n, double* out) {
  const double* w0 = with[0];
  const double* w1 = count > 1 ? with[1] : nullptr;
  const double* w2 = count > 2 ? with[2] : nullptr;
  const double* w3 = count > 3 ? with[3] : nullptr;
  const pair zero = {0.0, 0.0};
  pair l0 = zero, h0 = zero, l1 = zero, h1 = zero, l2 = zero, h2 = zero, l3 = zero, h3 = zero;
  std::ptrdiff_t i = 0;
  for (; i + width <= n; i += width) {
    pair z_low, z_high;
    load(z_low, z + i);
    load(z_high, z + i + 2);
    if (weighted) {
      pair v_low, v_high;
      load(v_low, weights + i);
      load(v_high, weights + i + 2);
      accumulate(l0, h0, z_low * v_low, z_high * v_high, w0 + i);
    } else {
      accumulate(l0, h0, z_low, z_high, w0 + i);
    }
    if (count > 1) accumulate(l1, h1, z_low, z_high, w1 + i);
    if (count > 2) accumulate(l2, h2, z_low, z_high, w2 + i);
    if (count > 3) accumulate(l3, h3, z_low, z_high, w3 + i);
  }
  if (weighted) {
    double tail = 0.0;
    for (std::ptrdiff_t t = i; t < n; ++t) tail += z[t] * weights[t] * w0[t];
    out[0] = ((l0[0] + l0[1]) + (h0[0] + h0[1])) + tail;
  } else {
    out[0] = finish(l0, h0, z, w0, i, n);
  }
  if (count > 1) out[1] = finish(l1, h1, z, w1, i, n);
  if (count > 2) out[2] = finish(l2, h2, z, w2, i, n);
  if (count > 3) out[3] = finish(l3, h3, z, w3, i, n);
}

void dots_any(const double* z, const double* const* with, int count, std::ptrdiff_t n, double* out,
              const double* weights = nullptr) {
  if (weights != nullptr) {
    switch (count) {
      case 1: dots<1, true>(z, with, weights, n, out); break;
      case 2: dots<2, true>(z, with, weights, n, out); break;
      case 3: dots<3, true>(z, with, weights, n, out); break;
      default: dots<4, true>(z, with, weights, n, out); break;
    }
    return;
  }
  switch (count) {
    case 1: dots<1, false>(z, with, weights, n, out); break;
    case 2: dots<2, false>(z, with, weights, n, out); break;
    case 3: dots<3, false>(z, with, weights, n, out); break;
    default: dots<4, false>(z, with, weights, n, out); break;
  }
}

}  // namespace

double ordered_dot(const double* x, const double* y, std::ptrdiff_t n) {
  double out;
  dots<1, false>(x, &y, nullptr, n, &out);
  return out;
}

void column_products(const double* block, std::ptrdiff_t block_stride, std::ptrdiff_t n, std::ptrdiff_t columns,
                     const double* basis, std::ptrdiff_t basis_stride, std::ptrdiff_t basis_count, double* squares,
                     double* products, const double* weights) {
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
    dots_any(z, with, count, n, got, weights);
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
