// AVX-512 passes of the block sweep over codes packed four per byte. A 64-bit word
// holds the codes of 32 rows; broadcast to eight lanes and shifted by 2k + 16q in
// lane k, its low three bits index a register holding the value of each code, so
// eight values come from a shift and a permute, with no load per value. Only
// functions carrying the target attribute live here.
#include "methods/block_passes.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstring>

namespace lumbra {

#define LUMBRA_AVX512 __attribute__((target("avx512f")))

namespace {

// Packed codes are code + 1 in bits 2 (i % 4) of byte i / 4 (compact_design.h).
double packed_value(const std::uint8_t* x, std::int64_t i) {
  return static_cast<int>((x[i >> 2] >> (2 * (i & 3))) & 3u) - 1;
}

// The 32 rows from row i (a multiple of 32) of a column, as four vectors of eight
// doubles: decode(load(x, i)) then part<q>() for q = 0 .. 3.
struct packed_rows {
  __m512i word;
  __m512d values;  // value of each low three bits: (b & 3) - 1
  __m512i shift[4];

  LUMBRA_AVX512 packed_rows() {
    values = _mm512_setr_pd(-1.0, 0.0, 1.0, 2.0, -1.0, 0.0, 1.0, 2.0);
    for (int q = 0; q < 4; ++q)
      shift[q] = _mm512_setr_epi64(16 * q, 16 * q + 2, 16 * q + 4, 16 * q + 6, 16 * q + 8, 16 * q + 10, 16 * q + 12,
                                   16 * q + 14);
  }
  LUMBRA_AVX512 void load(const std::uint8_t* x, std::int64_t i) {
    long long bits;
    std::memcpy(&bits, x + i / 4, sizeof bits);
    word = _mm512_set1_epi64(bits);
  }
  template <int q>
  LUMBRA_AVX512 __m512d part() const {
    return _mm512_permutexvar_pd(_mm512_srlv_epi64(word, shift[q]), values);
  }
};

LUMBRA_AVX512 inline void add_column(__m512d d, packed_rows& x, const std::uint8_t* column, std::int64_t i,
                                     __m512d& r0, __m512d& r1, __m512d& r2, __m512d& r3) {
  x.load(column, i);
  r0 = _mm512_fmadd_pd(d, x.part<0>(), r0);
  r1 = _mm512_fmadd_pd(d, x.part<1>(), r1);
  r2 = _mm512_fmadd_pd(d, x.part<2>(), r2);
  r3 = _mm512_fmadd_pd(d, x.part<3>(), r3);
}

LUMBRA_AVX512 inline void add_products(packed_rows& x, const std::uint8_t* column, std::int64_t i, __m512d r0,
                                       __m512d r1, __m512d r2, __m512d r3, __m512d& a, __m512d& b) {
  x.load(column, i);
  a = _mm512_fmadd_pd(x.part<0>(), r0, a);
  b = _mm512_fmadd_pd(x.part<1>(), r1, b);
  a = _mm512_fmadd_pd(x.part<2>(), r2, a);
  b = _mm512_fmadd_pd(x.part<3>(), r3, b);
}

// Four columns per load and store of the residuals, then the rest one by one.
LUMBRA_AVX512 void correct_packed(const double* deltas, const std::uint8_t* const* columns, std::int64_t count,
                                  double* e, std::int64_t length) {
  packed_rows x;
  const std::int64_t whole = length / 32 * 32;
  std::int64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const std::uint8_t *x0 = columns[k], *x1 = columns[k + 1], *x2 = columns[k + 2], *x3 = columns[k + 3];
    const __m512d d0 = _mm512_set1_pd(deltas[k]), d1 = _mm512_set1_pd(deltas[k + 1]),
                  d2 = _mm512_set1_pd(deltas[k + 2]), d3 = _mm512_set1_pd(deltas[k + 3]);
    for (std::int64_t i = 0; i < whole; i += 32) {
      __m512d r0 = _mm512_loadu_pd(e + i), r1 = _mm512_loadu_pd(e + i + 8), r2 = _mm512_loadu_pd(e + i + 16),
              r3 = _mm512_loadu_pd(e + i + 24);
      add_column(d0, x, x0, i, r0, r1, r2, r3);
      add_column(d1, x, x1, i, r0, r1, r2, r3);
      add_column(d2, x, x2, i, r0, r1, r2, r3);
      add_column(d3, x, x3, i, r0, r1, r2, r3);
      _mm512_storeu_pd(e + i, r0);
      _mm512_storeu_pd(e + i + 8, r1);
      _mm512_storeu_pd(e + i + 16, r2);
      _mm512_storeu_pd(e + i + 24, r3);
    }
    for (std::int64_t i = whole; i < length; ++i)
      e[i] += deltas[k] * packed_value(x0, i) + deltas[k + 1] * packed_value(x1, i) +
              deltas[k + 2] * packed_value(x2, i) + deltas[k + 3] * packed_value(x3, i);
  }
  for (; k < count; ++k) {
    const std::uint8_t* x0 = columns[k];
    const __m512d d0 = _mm512_set1_pd(deltas[k]);
    for (std::int64_t i = 0; i < whole; i += 32) {
      __m512d r0 = _mm512_loadu_pd(e + i), r1 = _mm512_loadu_pd(e + i + 8), r2 = _mm512_loadu_pd(e + i + 16),
              r3 = _mm512_loadu_pd(e + i + 24);
      add_column(d0, x, x0, i, r0, r1, r2, r3);
      _mm512_storeu_pd(e + i, r0);
      _mm512_storeu_pd(e + i + 8, r1);
      _mm512_storeu_pd(e + i + 16, r2);
      _mm512_storeu_pd(e + i + 24, r3);
    }
    for (std::int64_t i = whole; i < length; ++i) e[i] += deltas[k] * packed_value(x0, i);
  }
}

LUMBRA_AVX512 void dot_packed(const std::uint8_t* const* columns, std::int64_t count, const double* e,
                              std::int64_t length, double* dots) {
  packed_rows x;
  const std::int64_t whole = length / 32 * 32;
  std::int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::uint8_t *x0 = columns[j], *x1 = columns[j + 1], *x2 = columns[j + 2], *x3 = columns[j + 3];
    __m512d a0 = _mm512_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
    for (std::int64_t i = 0; i < whole; i += 32) {
      const __m512d r0 = _mm512_loadu_pd(e + i), r1 = _mm512_loadu_pd(e + i + 8), r2 = _mm512_loadu_pd(e + i + 16),
                    r3 = _mm512_loadu_pd(e + i + 24);
      add_products(x, x0, i, r0, r1, r2, r3, a0, b0);
      add_products(x, x1, i, r0, r1, r2, r3, a1, b1);
      add_products(x, x2, i, r0, r1, r2, r3, a2, b2);
      add_products(x, x3, i, r0, r1, r2, r3, a3, b3);
    }
    double s0 = _mm512_reduce_add_pd(_mm512_add_pd(a0, b0)), s1 = _mm512_reduce_add_pd(_mm512_add_pd(a1, b1)),
           s2 = _mm512_reduce_add_pd(_mm512_add_pd(a2, b2)), s3 = _mm512_reduce_add_pd(_mm512_add_pd(a3, b3));
    for (std::int64_t i = whole; i < length; ++i) {
      s0 += packed_value(x0, i) * e[i];
      s1 += packed_value(x1, i) * e[i];
      s2 += packed_value(x2, i) * e[i];
      s3 += packed_value(x3, i) * e[i];
    }
    dots[j] += s0;
    dots[j + 1] += s1;
    dots[j + 2] += s2;
    dots[j + 3] += s3;
  }
  for (; j < count; ++j) {
    const std::uint8_t* x0 = columns[j];
    __m512d a0 = _mm512_setzero_pd(), b0 = a0;
    for (std::int64_t i = 0; i < whole; i += 32)
      add_products(x, x0, i, _mm512_loadu_pd(e + i), _mm512_loadu_pd(e + i + 8), _mm512_loadu_pd(e + i + 16),
                   _mm512_loadu_pd(e + i + 24), a0, b0);
    double s0 = _mm512_reduce_add_pd(_mm512_add_pd(a0, b0));
    for (std::int64_t i = whole; i < length; ++i) s0 += packed_value(x0, i) * e[i];
    dots[j] += s0;
  }
}

}  // namespace

block_passes<std::uint8_t> packed_passes_avx512() { return {correct_packed, dot_packed}; }

}  // namespace lumbra

#endif
