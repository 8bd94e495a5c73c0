// AVX2 call kernels. Built with the package's ordinary flags; only the functions
// below carry the target attribute.
#include "plink/call_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>

#include "plink/call_words.h"

namespace lumbra {
namespace kernels {
namespace {

// Sums of `markers` (at most Markers) variants with Columns value columns. Each sum
// runs in Unroll accumulators of four lanes (bytes b with b % Unroll = u), added up
// in one fixed order; Unroll depends on Columns only, so a variant's sum is the same
// whichever group it is in.
// The loops over markers, columns and accumulators are unrolled so that the sums stay
// in registers.
#define LUMBRA_UNROLLED _Pragma("GCC unroll 8")

template <int Columns, int Markers>
__attribute__((target("avx2,fma"))) inline void sums_of_group(const unsigned char* codes, std::size_t stride,
                                                              int markers, std::size_t bytes, const double* values,
                                                              const double* decoded, double* out) {
  constexpr int unroll = Columns <= 2 ? 2 : 1;
  __m256d sum[Markers][Columns][unroll];
  LUMBRA_UNROLLED for (int m = 0; m < Markers; ++m)
    LUMBRA_UNROLLED for (int c = 0; c < Columns; ++c)
      LUMBRA_UNROLLED for (int u = 0; u < unroll; ++u) sum[m][c][u] = _mm256_setzero_pd();
  const unsigned char* variant[Markers];
  LUMBRA_UNROLLED for (int m = 0; m < Markers; ++m)
    variant[m] = codes + static_cast<std::size_t>(m < markers ? m : 0) * stride;
  const std::size_t whole = bytes - bytes % unroll;
  for (std::size_t b = 0; b < whole; b += unroll)
    LUMBRA_UNROLLED for (int u = 0; u < unroll; ++u) {
      const double* v = values + (b + u) * Columns * 4;
      __m256d column[Columns];
      LUMBRA_UNROLLED for (int c = 0; c < Columns; ++c) column[c] = _mm256_loadu_pd(v + 4 * c);
      LUMBRA_UNROLLED for (int m = 0; m < Markers; ++m) {
        const __m256d x = _mm256_loadu_pd(decoded + 4 * static_cast<std::size_t>(variant[m][b + u]));
        LUMBRA_UNROLLED for (int c = 0; c < Columns; ++c) sum[m][c][u] = _mm256_fmadd_pd(x, column[c], sum[m][c][u]);
      }
    }
  // At most one byte is left, and it goes to the first accumulator.
  if (whole < bytes) {
    const double* v = values + whole * Columns * 4;
    LUMBRA_UNROLLED for (int m = 0; m < Markers; ++m) {
      const __m256d x = _mm256_loadu_pd(decoded + 4 * static_cast<std::size_t>(variant[m][whole]));
      LUMBRA_UNROLLED for (int c = 0; c < Columns; ++c)
        sum[m][c][0] = _mm256_fmadd_pd(x, _mm256_loadu_pd(v + 4 * c), sum[m][c][0]);
    }
  }
  LUMBRA_UNROLLED for (int m = 0; m < Markers; ++m) {
    if (m >= markers) break;
    LUMBRA_UNROLLED for (int c = 0; c < Columns; ++c) {
      __m256d total = sum[m][c][0];
      LUMBRA_UNROLLED for (int u = 1; u < unroll; ++u) total = _mm256_add_pd(total, sum[m][c][u]);
      alignas(32) double lanes[4];
      _mm256_store_pd(lanes, total);
      out[m * Columns + c] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
  }
}

#undef LUMBRA_UNROLLED

template <int Columns>
__attribute__((target("avx2,fma"))) void sums_of(const unsigned char* codes, std::size_t stride,
                                                 std::ptrdiff_t markers, std::size_t bytes, const double* values,
                                                 const double* decoded, double* out) {
  // Enough independent sums (eight or more, with the accumulators of sums_of_group) to
  // keep both FMA pipes busy through their latency, few enough for the registers.
  constexpr int group = Columns == 1 ? 4 : Columns == 3 ? 3 : 2;
  std::ptrdiff_t j = 0;
  for (; j + group <= markers; j += group)
    sums_of_group<Columns, group>(codes + static_cast<std::size_t>(j) * stride, stride, group, bytes, values,
                                  decoded, out + j * Columns);
  if (j < markers)
    sums_of_group<Columns, group>(codes + static_cast<std::size_t>(j) * stride, stride, static_cast<int>(markers - j),
                                  bytes, values, decoded, out + j * Columns);
}

}  // namespace

namespace {

// Bits set in each byte, by a table lookup per half byte.
__attribute__((target("avx2"))) inline __m256i byte_bits(__m256i x) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, nibble)),
                         _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

__attribute__((target("avx2"))) inline std::uint64_t lane_total(__m256i sums) {
  return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
}

}  // namespace

__attribute__((target("avx2,popcnt"))) void call_counts_avx2(const unsigned char* codes, const unsigned char* mask,
                                                              std::size_t samples, std::int64_t* counts) {
  // 128 calls (32 bytes) at a time; a byte's count is at most 4 per round, so 63 rounds
  // fit the byte counters before they are summed into 64-bit lanes.
  const std::size_t vectors = samples / 128;
  const __m256i low = _mm256_set1_epi8(0x55);
  const __m256i zero = _mm256_setzero_si256();
  __m256i total_selected = zero, total1 = zero, total2 = zero, total3 = zero;
  // Every sample: the calls of each half byte (two calls) looked up by kind, and the
  // selected calls are all 128 of a vector.
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i kind1 = _mm256_setr_epi8(0, 1, 0, 0, 1, 2, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 2, 1, 1, 0, 1,
                                         0, 0, 0, 1, 0, 0);
  const __m256i kind2 = _mm256_setr_epi8(0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 2, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1,
                                         2, 1, 0, 0, 1, 0);
  const __m256i kind3 = _mm256_setr_epi8(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,
                                         0, 1, 1, 1, 1, 2);
  for (std::size_t start = 0; mask == nullptr && start < vectors; start += 63) {
    const std::size_t end = std::min(vectors, start + 63);
    __m256i bytes1 = zero, bytes2 = zero, bytes3 = zero;
    for (std::size_t v = start; v < end; ++v) {
      const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * v));
      const __m256i first = _mm256_and_si256(word, nibble);
      const __m256i second = _mm256_and_si256(_mm256_srli_epi16(word, 4), nibble);
      bytes1 = _mm256_add_epi8(bytes1, _mm256_add_epi8(_mm256_shuffle_epi8(kind1, first),
                                                       _mm256_shuffle_epi8(kind1, second)));
      bytes2 = _mm256_add_epi8(bytes2, _mm256_add_epi8(_mm256_shuffle_epi8(kind2, first),
                                                       _mm256_shuffle_epi8(kind2, second)));
      bytes3 = _mm256_add_epi8(bytes3, _mm256_add_epi8(_mm256_shuffle_epi8(kind3, first),
                                                       _mm256_shuffle_epi8(kind3, second)));
    }
    total1 = _mm256_add_epi64(total1, _mm256_sad_epu8(bytes1, zero));
    total2 = _mm256_add_epi64(total2, _mm256_sad_epu8(bytes2, zero));
    total3 = _mm256_add_epi64(total3, _mm256_sad_epu8(bytes3, zero));
  }
  if (mask == nullptr) total_selected = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(128 * vectors));
  for (std::size_t start = 0; mask != nullptr && start < vectors; start += 63) {
    const std::size_t end = std::min(vectors, start + 63);
    __m256i selected_bytes = zero, bytes1 = zero, bytes2 = zero, bytes3 = zero;
    for (std::size_t v = start; v < end; ++v) {
      const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * v));
      const __m256i selected =
          _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 32 * v)), low);
      const __m256i lo = _mm256_and_si256(word, selected);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(word, 1), selected);
      selected_bytes = _mm256_add_epi8(selected_bytes, byte_bits(selected));
      bytes1 = _mm256_add_epi8(bytes1, byte_bits(_mm256_andnot_si256(hi, lo)));
      bytes2 = _mm256_add_epi8(bytes2, byte_bits(_mm256_andnot_si256(lo, hi)));
      bytes3 = _mm256_add_epi8(bytes3, byte_bits(_mm256_and_si256(lo, hi)));
    }
    total_selected = _mm256_add_epi64(total_selected, _mm256_sad_epu8(selected_bytes, zero));
    total1 = _mm256_add_epi64(total1, _mm256_sad_epu8(bytes1, zero));
    total2 = _mm256_add_epi64(total2, _mm256_sad_epu8(bytes2, zero));
    total3 = _mm256_add_epi64(total3, _mm256_sad_epu8(bytes3, zero));
  }
  std::uint64_t selected = lane_total(total_selected), c1 = lane_total(total1), c2 = lane_total(total2),
                c3 = lane_total(total3);
  const std::size_t words = call_words(samples);
  for (std::size_t w = 4 * vectors; w < words; ++w) {
    const call_word x = load_call_word(codes, mask, samples, w);
    selected += _mm_popcnt_u64(x.selected);
    c1 += _mm_popcnt_u64(x.low & ~x.high & x.selected);
    c2 += _mm_popcnt_u64(x.high & ~x.low & x.selected);
    c3 += _mm_popcnt_u64(x.low & x.high & x.selected);
  }
  counts[0] = static_cast<std::int64_t>(selected - c1 - c2 - c3);
  counts[1] = static_cast<std::int64_t>(c1);
  counts[2] = static_cast<std::int64_t>(c2);
  counts[3] = static_cast<std::int64_t>(c3);
}

__attribute__((target("avx2,fma"))) void call_sums_avx2(const unsigned char* codes, std::size_t stride,
                                                        std::ptrdiff_t markers, std::size_t bytes,
                                                        const double* values, int columns, const double* decoded,
                                                        double* out) {
  switch (columns) {
    case 1: sums_of<1>(codes, stride, markers, bytes, values, decoded, out); break;
    case 2: sums_of<2>(codes, stride, markers, bytes, values, decoded, out); break;
    case 3: sums_of<3>(codes, stride, markers, bytes, values, decoded, out); break;
    default: sums_of<4>(codes, stride, markers, bytes, values, decoded, out); break;
  }
}

}  // namespace kernels
}  // namespace lumbra

#endif
