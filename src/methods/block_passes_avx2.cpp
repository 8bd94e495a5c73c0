// AVX2/FMA passes of the block sweep. Only functions carrying the target attribute
// live here, so none can stand in for a portable copy at link time.
#include "methods/block_passes.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstring>

namespace lumbra {
namespace {

// Sixteen design values from row i of a column x, as four vectors of doubles
// `scale` times the values: load(at(x, i)) once, then part<q>() for q = 0 .. 3;
// value_at(x, i) is the value of row i alone.
struct double_values {
  using type = double;
  static constexpr double scale = 1.0;
  static double value_at(const double* x, std::int64_t i) { return x[i]; }
  static const double* at(const double* x, std::int64_t i) { return x + i; }
  // Doubles stream eight bytes a value: asking for the two cache lines of sixteen
  // of them 2 KB ahead keeps several columns' loads in flight, where the hardware's
  // prefetch alone left the pass short of the memory's bandwidth.
  __attribute__((target("avx2,fma"))) static void prefetch(const double* x) {
    _mm_prefetch(reinterpret_cast<const char*>(x + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(x + 264), _MM_HINT_T0);
  }
  struct chunk {
    const double* x;
  };
  __attribute__((target("avx2,fma"))) static chunk load(const double* x) { return {x}; }
  template <int q>
  __attribute__((target("avx2,fma"))) static __m256d part(const chunk& c) {
    return _mm256_loadu_pd(c.x + 4 * q);
  }
};

// int8 codes widened to 64-bit integers and turned into doubles by the exponent
// trick: the bits of 1.5 * 2^52 plus a small integer k are the double
// 1.5 * 2^52 + k, exactly, so subtracting 1.5 * 2^52 leaves k.
struct code_values {
  using type = std::int8_t;
  static constexpr double scale = 1.0;
  static double value_at(const std::int8_t* x, std::int64_t i) { return x[i]; }
  static const std::int8_t* at(const std::int8_t* x, std::int64_t i) { return x + i; }
  static void prefetch(const type*) {}
  struct chunk {
    __m128i bytes;
  };
  __attribute__((target("avx2,fma"))) static chunk load(const std::int8_t* x) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))};
  }
  template <int q>
  __attribute__((target("avx2,fma"))) static __m256d part(const chunk& c) {
    const __m256i magic_bits = _mm256_set1_epi64x(0x4338000000000000LL);
    const __m256i wide = _mm256_cvtepi8_epi64(_mm_srli_si128(c.bytes, 4 * q));
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(wide, magic_bits)), _mm256_castsi256_pd(magic_bits));
  }
};

// Unit codes stored as 64 x code are the top bytes of the doubles 2 x code, whose
// other bytes are zero: each four of sixteen codes as loaded give their doubles in
// one shuffle.
struct unit_values {
  using type = std::int8_t;
  static constexpr double scale = 0.5;
  static double value_at(const std::int8_t* x, std::int64_t i) { return x[i] * (1.0 / 64.0); }
  static const std::int8_t* at(const std::int8_t* x, std::int64_t i) { return x + i; }
  static void prefetch(const type*) {}
  struct chunk {
    __m256i top;
  };
  __attribute__((target("avx2,fma"))) static chunk load(const std::int8_t* x) {
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)))};
  }
  template <int q>
  __attribute__((target("avx2,fma"))) static __m256d part(const chunk& c) {
    constexpr char z = static_cast<char>(0x80);  // shuffle writes zero
    const __m256i control = _mm256_setr_epi8(z, z, z, z, z, z, z, 4 * q, z, z, z, z, z, z, z, 4 * q + 1, z, z, z, z,
                                             z, z, z, 4 * q + 2, z, z, z, z, z, z, z, 4 * q + 3);
    return _mm256_castsi256_pd(_mm256_shuffle_epi8(c.top, control));
  }
};

// Codes -1 .. 2 packed four per byte as code + 1 (bits 2k of a byte hold its k-th
// row): the four doubles of every byte value, 8 KB, read from the first cache
// level, one load per four values from a quarter of the bytes of int8 codes.
struct packed_table {
  alignas(32) double values[256][4];
  packed_table() {
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) values[b][k] = static_cast<double>(((b >> (2 * k)) & 3) - 1);
  }
};
const packed_table packed_doubles;

struct packed_values {
  using type = std::uint8_t;
  static constexpr double scale = 1.0;
  static double value_at(const std::uint8_t* x, std::int64_t i) {
    return static_cast<int>((x[i >> 2] >> (2 * (i & 3))) & 3u) - 1;
  }
  // i is a multiple of 16 here.
  static const std::uint8_t* at(const std::uint8_t* x, std::int64_t i) { return x + i / 4; }
  static void prefetch(const type*) {}
  struct chunk {
    const std::uint8_t* x;
  };
  __attribute__((target("avx2,fma"))) static chunk load(const std::uint8_t* x) { return {x}; }
  template <int q>
  __attribute__((target("avx2,fma"))) static __m256d part(const chunk& c) {
    return _mm256_load_pd(packed_doubles.values[c.x[q]]);
  }
};

__attribute__((target("avx2,fma"))) inline double horizontal_sum(__m256d s) {
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// Sixteen residuals r0 .. r3 corrected by one column.
template <class V>
__attribute__((target("avx2,fma"), always_inline)) inline void add_column(__m256d d, const typename V::type* x,
                                                                          __m256d& r0, __m256d& r1, __m256d& r2,
                                                                          __m256d& r3) {
  const typename V::chunk c = V::load(x);
  r0 = _mm256_fmadd_pd(d, V::template part<0>(c), r0);
  r1 = _mm256_fmadd_pd(d, V::template part<1>(c), r1);
  r2 = _mm256_fmadd_pd(d, V::template part<2>(c), r2);
  r3 = _mm256_fmadd_pd(d, V::template part<3>(c), r3);
}

// One column's products with sixteen residuals, into two accumulators.
template <class V>
__attribute__((target("avx2,fma"), always_inline)) inline void add_products(const typename V::type* x, __m256d r0,
                                                                            __m256d r1, __m256d r2, __m256d r3,
                                                                            __m256d& a, __m256d& b) {
  const typename V::chunk c = V::load(x);
  a = _mm256_fmadd_pd(V::template part<0>(c), r0, a);
  b = _mm256_fmadd_pd(V::template part<1>(c), r1, b);
  a = _mm256_fmadd_pd(V::template part<2>(c), r2, a);
  b = _mm256_fmadd_pd(V::template part<3>(c), r3, b);
}

// Four columns per load and store of the residuals, then the rest one by one.
template <class V>
__attribute__((target("avx2,fma"))) void correct_avx2(const double* deltas, const typename V::type* const* columns,
                                                      std::int64_t count, double* e, std::int64_t length) {
  std::int64_t k = 0;
  for (; k < count; k += 4) {
    const std::int64_t group = count - k < 4 ? 1 : 4;
    const typename V::type* x0 = columns[k];
    const __m256d d0 = _mm256_set1_pd(deltas[k] * V::scale);
    std::int64_t i = 0;
    if (group == 4) {
      const typename V::type *x1 = columns[k + 1], *x2 = columns[k + 2], *x3 = columns[k + 3];
      const __m256d d1 = _mm256_set1_pd(deltas[k + 1] * V::scale), d2 = _mm256_set1_pd(deltas[k + 2] * V::scale),
                    d3 = _mm256_set1_pd(deltas[k + 3] * V::scale);
      for (; i + 16 <= length; i += 16) {
        __m256d r0 = _mm256_loadu_pd(e + i), r1 = _mm256_loadu_pd(e + i + 4), r2 = _mm256_loadu_pd(e + i + 8),
                r3 = _mm256_loadu_pd(e + i + 12);
        add_column<V>(d0, V::at(x0, i), r0, r1, r2, r3);
        add_column<V>(d1, V::at(x1, i), r0, r1, r2, r3);
        add_column<V>(d2, V::at(x2, i), r0, r1, r2, r3);
        add_column<V>(d3, V::at(x3, i), r0, r1, r2, r3);
        _mm256_storeu_pd(e + i, r0);
        _mm256_storeu_pd(e + i + 4, r1);
        _mm256_storeu_pd(e + i + 8, r2);
        _mm256_storeu_pd(e + i + 12, r3);
      }
      for (; i < length; ++i)
        e[i] += deltas[k] * V::value_at(x0, i) + deltas[k + 1] * V::value_at(x1, i) +
                deltas[k + 2] * V::value_at(x2, i) + deltas[k + 3] * V::value_at(x3, i);
    } else {
      for (; i + 16 <= length; i += 16) {
        __m256d r0 = _mm256_loadu_pd(e + i), r1 = _mm256_loadu_pd(e + i + 4), r2 = _mm256_loadu_pd(e + i + 8),
                r3 = _mm256_loadu_pd(e + i + 12);
        add_column<V>(d0, V::at(x0, i), r0, r1, r2, r3);
        _mm256_storeu_pd(e + i, r0);
        _mm256_storeu_pd(e + i + 4, r1);
        _mm256_storeu_pd(e + i + 8, r2);
        _mm256_storeu_pd(e + i + 12, r3);
      }
      for (; i < length; ++i) e[i] += deltas[k] * V::value_at(x0, i);
      k -= 3;
    }
  }
}

template <class V>
__attribute__((target("avx2,fma"))) void dot_avx2(const typename V::type* const* columns, std::int64_t count,
                                                  const double* e, std::int64_t length, double* dots) {
  std::int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const typename V::type *x0 = columns[j], *x1 = columns[j + 1], *x2 = columns[j + 2], *x3 = columns[j + 3];
    __m256d a0 = _mm256_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
    std::int64_t i = 0;
    for (; i + 16 <= length; i += 16) {
      V::prefetch(V::at(x0, i));
      V::prefetch(V::at(x1, i));
      V::prefetch(V::at(x2, i));
      V::prefetch(V::at(x3, i));
      const __m256d r0 = _mm256_loadu_pd(e + i), r1 = _mm256_loadu_pd(e + i + 4), r2 = _mm256_loadu_pd(e + i + 8),
                    r3 = _mm256_loadu_pd(e + i + 12);
      add_products<V>(V::at(x0, i), r0, r1, r2, r3, a0, b0);
      add_products<V>(V::at(x1, i), r0, r1, r2, r3, a1, b1);
      add_products<V>(V::at(x2, i), r0, r1, r2, r3, a2, b2);
      add_products<V>(V::at(x3, i), r0, r1, r2, r3, a3, b3);
    }
    double s0 = V::scale * horizontal_sum(_mm256_add_pd(a0, b0)), s1 = V::scale * horizontal_sum(_mm256_add_pd(a1, b1)),
           s2 = V::scale * horizontal_sum(_mm256_add_pd(a2, b2)), s3 = V::scale * horizontal_sum(_mm256_add_pd(a3, b3));
    for (; i < length; ++i) {
      s0 += V::value_at(x0, i) * e[i];
      s1 += V::value_at(x1, i) * e[i];
      s2 += V::value_at(x2, i) * e[i];
      s3 += V::value_at(x3, i) * e[i];
    }
    dots[j] += s0;
    dots[j + 1] += s1;
    dots[j + 2] += s2;
    dots[j + 3] += s3;
  }
  for (; j < count; ++j) {
    const typename V::type* x0 = columns[j];
    __m256d a0 = _mm256_setzero_pd(), b0 = a0;
    std::int64_t i = 0;
    for (; i + 16 <= length; i += 16) {
      V::prefetch(V::at(x0, i));
      add_products<V>(V::at(x0, i), _mm256_loadu_pd(e + i), _mm256_loadu_pd(e + i + 4), _mm256_loadu_pd(e + i + 8),
                      _mm256_loadu_pd(e + i + 12), a0, b0);
    }
    double s0 = V::scale * horizontal_sum(_mm256_add_pd(a0, b0));
    for (; i < length; ++i) s0 += V::value_at(x0, i) * e[i];
    dots[j] += s0;
  }
}

}  // namespace

block_kernels block_kernels_avx2() {
  return {{correct_avx2<double_values>, dot_avx2<double_values>},
          {correct_avx2<code_values>, dot_avx2<code_values>},
          {correct_avx2<unit_values>, dot_avx2<unit_values>},
          {correct_avx2<packed_values>, dot_avx2<packed_values>}};
}

}  // namespace lumbra

#endif
